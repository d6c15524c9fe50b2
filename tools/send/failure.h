#pragma once
// Why no note was made, or what became of it. Each kind has its own exit status so scripts can
// tell them apart; --help lists them.
#include "outcome.h"

namespace hushlet::send {

enum class Exit : int {
  ok = 0,            // the note was made (with --wait: and opened)
  input = 1,         // the secret's file or standard input could not be read (or OpenSSL failed)
  usage = 2,         // bad arguments, or no password could be asked for
  empty = 3,         // nothing to send
  too_long = 4,      // past the most a note holds
  not_utf8 = 5,      // the secret or the password is not UTF-8 text
  refused = 6,       // the note server answered with a refusal (or a redirect)
  network = 7,       // no connection, or no answer in time
  odd_answer = 8,    // the note server's answer is not one a note server gives
  output = 9,        // the link could not be written to standard output
  expired = 10,      // --wait: the note expired unread
  burned = 11,       // --wait: the note was burned unread
};

using Failure = tools::Failure<Exit>;
template <class T>
using Outcome = tools::Outcome<T, Exit>;
using tools::failure;

}  // namespace hushlet::send
