#pragma once
// Why a link could not be opened. Each kind has its own exit status so scripts can tell them apart.
#include <expected>
#include <string>

namespace hushlet::open {

enum class Exit : int {
  ok = 0,
  usage = 2,           // bad arguments, or no password given
  gone = 3,            // no such note: already opened, or expired
  wrong_key = 4,       // the link's key does not open the note
  wrong_password = 5,  // the password does not open the note
  malformed = 6,       // the link or the envelope is not well formed
  network = 7,         // the server could not be reached or answered strangely
};

struct Failure {
  Exit exit;
  std::string message;
};

template <class T>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> failure(Exit exit, std::string message) {
  return std::unexpected(Failure{exit, std::move(message)});
}

}  // namespace hushlet::open
