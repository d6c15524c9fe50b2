#pragma once
// Parsing JSON that comes from outside: nesting past a bound is refused before any value that
// deep is built, because nlohmann copies and dumps values recursively and a deep enough document
// overflows the stack.
#include <cstddef>
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hushlet::tools {

// number_out_of_range: a number past what a double holds (1e400).
enum class JsonRefusal { not_json, too_large, too_deep, number_out_of_range };

// The document, unless it is not JSON, is longer than `max_bytes`, nests objects and arrays more
// than `max_depth` levels deep, or holds a number too large to represent.
std::expected<nlohmann::json, JsonRefusal> parse_bounded_json(std::string_view text, int max_depth,
                                                              std::size_t max_bytes);

}  // namespace hushlet::tools
