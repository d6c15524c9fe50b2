/*
 * Measures JSON nesting with an explicit stack and parses text under size and depth limits. The
 * length is checked before parsing and the depth straight after, before the value is handed on.
 */
#include "core/json_limits.h"

#include <string>
#include <vector>

namespace hushlet {

bool nested_deeper_than(const nlohmann::json& value, std::size_t levels) {
  struct Level {
    const nlohmann::json* value;
    std::size_t depth;
  };
  std::vector<Level> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    // An array or object at depth d makes level d + 1. For [[1]] with a limit of 1, the outer
    // array gives 1 and passes, the inner one gives 2 and ends the walk.
    if (depth + 1 > levels) return true;
    for (const auto& child : *v)
      if (child.is_structured()) pending.push_back({&child, depth + 1});
  }
  return false;
}

Result<nlohmann::json> parse_bounded(std::string_view text, std::size_t max_bytes, std::size_t max_levels) {
  if (text.size() > max_bytes) return fail("larger than " + std::to_string(max_bytes) + " bytes");
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Without the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != what.npos) what.remove_prefix(pos + 2);
    return fail(std::string(what));
  }
  if (nested_deeper_than(value, max_levels)) return fail("nested deeper than " + std::to_string(max_levels) + " levels");
  return value;
}

}  // namespace hushlet
