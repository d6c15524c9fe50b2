#pragma once
// Why a link could not be opened. Each kind has its own exit status so scripts can tell them apart.
#include "outcome.h"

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

using Failure = tools::Failure<Exit>;
template <class T>
using Outcome = tools::Outcome<T, Exit>;
using tools::failure;

}  // namespace hushlet::open
