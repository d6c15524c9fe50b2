#pragma once
// Where sealed notes wait for their one reader. Every store hands a note out at most once, even to
// concurrent takers, and never after its lifetime.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "shell/result.h"

namespace hushlet::noteserver {

// Time as the stores and limits see it; tests pass a fake one.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct Note {
  std::string envelope;  // compact JSON, opaque to the store
  bool has_password = false;
};

// What may be said about a live note without consuming it.
struct NoteInfo {
  bool has_password = false;
  // Lifetime left, in whole seconds rounded down; unknown when the store can't tell.
  std::optional<std::chrono::seconds> expires_in;
};

class NoteStore {
 public:
  virtual ~NoteStore() = default;

  // False when the id is already taken (the caller draws another one).
  virtual Result<bool> put(const std::string& id, const Note& note, std::chrono::seconds ttl) = 0;

  // What a live note's reader is told before reading it; nullopt when it is gone. Does not consume
  // the note.
  virtual Result<std::optional<NoteInfo>> peek(const std::string& id) = 0;

  // The envelope, removed in the same step; nullopt when it is gone.
  virtual Result<std::optional<std::string>> take(const std::string& id) = 0;

  // Whether the store answers now (for readiness checks); the failure says why not.
  virtual Result<void> ping() = 0;

  // Notes dropped unread at the end of their lifetime since start, when the store can tell (Redis
  // expires keys by itself and doesn't say).
  virtual std::optional<std::uint64_t> expired_notes() const { return std::nullopt; }
};

}  // namespace hushlet::noteserver
