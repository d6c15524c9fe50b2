#pragma once
// The default store: notes live in this process and vanish with it.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

#include "note_store.h"

namespace hushlet::noteserver {

class MemoryStore final : public NoteStore {
 public:
  explicit MemoryStore(Clock clock = std::chrono::steady_clock::now);

  Result<bool> put(const std::string& id, const Note& note, std::chrono::seconds ttl) override;
  Result<std::optional<NoteInfo>> peek(const std::string& id) override;
  Result<std::optional<std::string>> take(const std::string& id) override;
  Result<void> ping() override { return {}; }
  std::optional<std::uint64_t> expired_notes() const override { return expired_.load(); }

  std::size_t size();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Deadline -> the note's id (the key inside notes_, whose address is stable).
  using ExpiryIndex = std::multimap<TimePoint, const std::string*>;
  struct Entry {
    Note note;
    ExpiryIndex::iterator expiry;
  };

  // Drops notes whose lifetime is over, so unread notes don't pile up. Caller holds mu_.
  void sweep(TimePoint now);

  Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> notes_;
  // Taken notes leave it at once, so it never holds more than the live notes.
  ExpiryIndex by_expiry_;
  std::atomic<std::uint64_t> expired_{0};
};

}  // namespace hushlet::noteserver
