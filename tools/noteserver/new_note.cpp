#include "new_note.h"

#include <iterator>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

namespace hushlet::noteserver {
namespace {

using nlohmann::json;

// Hands the body to nlohmann's lexer one byte at a time and remembers how far it has read, so the
// handler can cut the envelope's bytes out of the body. When the lexer reports '{' or '}', that
// byte is the last one read: it only reads ahead after numbers and literals, never past a bracket.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char** read_to) : at_(at), read_to_(read_to) {}
  const char& operator*() const { return *at_; }
  CountingIterator& operator++() {
    *read_to_ = ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** read_to_;
};

enum class Kind { kMissing, kObject, kOther, kBoolean, kUnsigned, kNegative, kFloat };

// Finds the members the server reads (top-level "blob" and "ttlSeconds", the envelope's
// "hasPassword") without building the document. Duplicate members: the last one counts, as in
// JSON.parse, so the server and the reader page agree on what a body says.
class NoteReader final : public nlohmann::json_sax<json> {
 public:
  explicit NoteReader(const char** read_to) : read_to_(read_to) {}

  bool null() override { return scalar(Kind::kOther); }
  bool boolean(bool value) override {
    if (at_envelope_member("hasPassword")) has_password_ = value;
    return scalar(Kind::kBoolean);
  }
  bool number_integer(number_integer_t) override { return scalar(Kind::kNegative); }
  bool number_unsigned(number_unsigned_t value) override {
    if (at_top_member("ttlSeconds")) ttl_ = value;
    return scalar(Kind::kUnsigned);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::kFloat); }
  bool string(string_t&) override { return scalar(Kind::kOther); }
  bool binary(binary_t&) override { return scalar(Kind::kOther); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object_ = true;
    if (at_top_member("blob")) {
      in_envelope_ = true;
      has_password_.reset();
      envelope_begin_ = *read_to_ - 1;
    }
    return open(Kind::kObject);
  }
  bool end_object() override {
    if (in_envelope_ && depth_ == 2) {
      in_envelope_ = false;
      envelope_end_ = *read_to_;
    }
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return open(Kind::kOther); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) top_key_ = name;
    if (depth_ == 2 && in_envelope_) envelope_key_ = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool too_deep() const { return too_deep_; }

  Result<NewNote> note() const {
    if (!top_is_object_) return fail("Request body must be a JSON object");
    if (blob_ != Kind::kObject) return fail("\"blob\" must be a JSON object");
    if (!has_password_) return fail("\"blob\" must hold \"hasPassword\": true or false");
    if (ttl_kind_ != Kind::kUnsigned && ttl_kind_ != Kind::kNegative)
      return fail("\"ttlSeconds\" must be a whole number of seconds");
    if (ttl_kind_ != Kind::kUnsigned || ttl_ < kMinTtlSeconds || ttl_ > kMaxTtlSeconds)
      return fail("\"ttlSeconds\" must be between " + std::to_string(kMinTtlSeconds) + " and " +
                  std::to_string(kMaxTtlSeconds));
    return NewNote{Note{std::string(envelope_begin_, envelope_end_), *has_password_},
                   std::chrono::seconds(static_cast<std::int64_t>(ttl_))};
  }

 private:
  bool at_top_member(std::string_view name) const { return depth_ == 1 && top_key_ == name; }
  bool at_envelope_member(std::string_view name) const {
    return depth_ == 2 && in_envelope_ && envelope_key_ == name;
  }
  void record_top(Kind kind) {
    if (at_top_member("blob")) blob_ = kind;
    if (at_top_member("ttlSeconds")) ttl_kind_ = kind;
  }
  bool scalar(Kind kind) {
    record_top(kind);
    return true;
  }
  // Stops the parse at the first level past the bound: nothing deeper is ever looked at.
  bool open(Kind kind) {
    record_top(kind);
    if (++depth_ > kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  const char** read_to_;
  int depth_ = 0;
  bool too_deep_ = false;
  bool top_is_object_ = false;
  std::string top_key_, envelope_key_;
  bool in_envelope_ = false;
  Kind blob_ = Kind::kMissing;
  const char* envelope_begin_ = nullptr;
  const char* envelope_end_ = nullptr;
  std::optional<bool> has_password_;
  Kind ttl_kind_ = Kind::kMissing;
  std::uint64_t ttl_ = 0;
};

}  // namespace

Result<NewNote> parse_new_note(std::string_view body) {
  const char* read_to = body.data();
  NoteReader reader(&read_to);
  CountingIterator first(body.data(), &read_to), last(body.data() + body.size(), &read_to);
  if (json::sax_parse(first, last, &reader)) return reader.note();
  if (reader.too_deep())
    return fail("Request body is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  return fail("Request body is not valid JSON");
}

}  // namespace hushlet::noteserver
