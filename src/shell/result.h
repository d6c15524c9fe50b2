#pragma once
// Errors cross module boundaries as values: a Result holds the value or one English sentence.
#include <exception>
#include <expected>
#include <string>

namespace hushlet {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Runs `work` (which returns a Result) and turns anything it throws into a failure, so a task's
// reply is always sent and an exception never ends the program.
template <class Work>
auto failure_on_throw(Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& e) {
    return fail(std::string("Internal error: ") + e.what());
  } catch (...) {
    return fail("Internal error");
  }
}

}  // namespace hushlet
