#pragma once
// How the tools report failure: a kind that is also the process's exit status, and one line for a
// person. Each tool names its own kinds; scripts tell them apart by the status alone.
#include <expected>
#include <string>

namespace hushlet::tools {

template <class Exit>
struct Failure {
  Exit exit;
  std::string message;
};

template <class T, class Exit>
using Outcome = std::expected<T, Failure<Exit>>;

template <class Exit>
std::unexpected<Failure<Exit>> failure(Exit exit, std::string message) {
  return std::unexpected(Failure<Exit>{exit, std::move(message)});
}

}  // namespace hushlet::tools
