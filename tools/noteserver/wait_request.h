#pragma once
// Reads the body of a receipt wait: {"notes": [{"id": …, "receipt": …}, …]}, where an item with
// "kind": "request" names a request for a secret instead of a note. It comes from anyone
// on the internet, so it is parsed under a size and a depth bound.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace hushlet::noteserver {

// The app waits on its recent notes at once; 50 bounds what one request makes the server check.
inline constexpr std::size_t kMaxWaitedNotes = 50;
// Fifty ids and tokens of 22 characters fit in a few KiB; the rest is room for white space.
inline constexpr std::size_t kMaxWaitBodyBytes = 16 * 1024;

struct WaitedNote {
  std::string id;
  std::string receipt;  // the token as sent; its form is not checked here
  bool request = false;
};

// The notes in the order given, or the sentence saying why the body was refused.
Result<std::vector<WaitedNote>> parse_wait_request(std::string_view body);

}  // namespace hushlet::noteserver
