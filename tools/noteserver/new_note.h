#pragma once
// Reads the body of a create request. The body comes from anyone on the internet: it is checked in
// one streaming pass with a depth bound, before any JSON value is built, and the envelope is kept
// as the bytes that were sent rather than re-serialised.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "note_store.h"

namespace hushlet::noteserver {

// The envelope is three levels deep inside the body; 32 leaves room for it to grow while keeping
// anything that walks a document recursively far from the end of its stack.
inline constexpr int kMaxJsonDepth = 32;
// The app offers 5 minutes to 24 hours. A lifetime under a minute can't reach a reader, and a week
// bounds how long an unread note holds storage.
inline constexpr std::uint64_t kMinTtlSeconds = 60;
inline constexpr std::uint64_t kMaxTtlSeconds = 7 * 24 * 3600;

struct NewNote {
  Note note;
  std::chrono::seconds ttl;
};

// The note and its lifetime, or the sentence saying why the body was refused.
Result<NewNote> parse_new_note(std::string_view body);

}  // namespace hushlet::noteserver
