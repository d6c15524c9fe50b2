#pragma once
// Errors cross module boundaries as values: a Result holds the value or one English sentence.
#include <expected>
#include <string>

namespace hushlet {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace hushlet
