#include "bounded_json.h"

namespace hushlet::tools {
namespace {

using nlohmann::json;

// A first pass that builds nothing and stops at the first container past the bound, so a document
// nested a million deep costs no more than one nested just too deep.
class DepthCheck final : public nlohmann::json_sax<json> {
 public:
  explicit DepthCheck(int max_depth) : max_depth_(max_depth) {}
  bool too_deep() const { return too_deep_; }
  bool out_of_range() const { return out_of_range_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    out_of_range_ = e.id == 406;  // out_of_range.406: a number that overflows a double
    return false;
  }

 private:
  bool enter() {
    too_deep_ = ++depth_ > max_depth_;
    return !too_deep_;
  }
  bool leave() {
    --depth_;
    return true;
  }
  int max_depth_;
  int depth_ = 0;
  bool too_deep_ = false;
  bool out_of_range_ = false;
};

}  // namespace

std::expected<json, JsonRefusal> parse_bounded_json(std::string_view text, int max_depth, std::size_t max_bytes) {
  if (text.size() > max_bytes) return std::unexpected(JsonRefusal::too_large);
  DepthCheck check(max_depth);
  bool well_formed = json::sax_parse(text.begin(), text.end(), &check);
  if (check.too_deep()) return std::unexpected(JsonRefusal::too_deep);
  if (check.out_of_range()) return std::unexpected(JsonRefusal::number_out_of_range);
  if (!well_formed) return std::unexpected(JsonRefusal::not_json);
  return json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace hushlet::tools
