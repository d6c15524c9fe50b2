#pragma once
// Bounds for JSON from outside this process. nlohmann parses iteratively but recurses once per
// level when it copies, compares or writes a value, so depth is checked before any of those.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/result.h"

namespace hushlet {

// Whether `value` has arrays or objects nested more than `levels` deep (a scalar is level 0,
// [1] is level 1). Walks without recursion, so any depth is safe to ask about.
bool nested_deeper_than(const nlohmann::json& value, std::size_t levels);

// Parses `text` when it is at most `max_bytes` long and nests at most `max_levels` deep; otherwise,
// or when it is not JSON, one line that says why (no library tag).
Result<nlohmann::json> parse_bounded(std::string_view text, std::size_t max_bytes, std::size_t max_levels);

}  // namespace hushlet
