#pragma once
// The default store: notes live in this process and vanish with it.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

#include "note_store.h"

namespace hushlet::noteserver {

// Bounds on what it holds: a week-long lifetime times a steady flood would otherwise take all memory.
struct MemoryStoreLimits {
  std::size_t max_notes = 100'000;
  std::size_t max_bytes = 256 * 1024 * 1024;  // envelopes and ids
};

class MemoryStore final : public NoteStore {
 public:
  explicit MemoryStore(Clock clock = std::chrono::steady_clock::now, WallClock wall = std::chrono::system_clock::now,
                       MemoryStoreLimits limits = {});

  Result<bool> put(const std::string& id, const Note& note, std::chrono::seconds ttl, const ReceiptHash& receipt) override;
  Result<std::optional<NoteInfo>> peek(const std::string& id) override;
  Result<std::optional<std::string>> take(const std::string& id) override;
  Result<std::optional<Receipt>> receipt(const std::string& id, const ReceiptHash& receipt) override;
  Result<std::optional<BurnOutcome>> burn(const std::string& id, const ReceiptHash& receipt) override;
  void on_change(ChangeListener listener) override { changes_.set(std::move(listener)); }
  Result<void> ping() override { return {}; }
  std::optional<std::uint64_t> expired_notes() const override { return expired_.load(); }

  std::size_t size();
  std::size_t receipts();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Deadline -> the note's (or receipt's) id, the key inside its map, whose address is stable.
  using ExpiryIndex = std::multimap<TimePoint, const std::string*>;
  struct Entry {
    Note note;
    ExpiryIndex::iterator expiry;
  };
  struct ReceiptEntry {
    ReceiptHash hash;
    Receipt::State state = Receipt::State::waiting;
    TimePoint note_deadline;
    std::chrono::system_clock::time_point ended_at;  // opened or burned
    ExpiryIndex::iterator forget;
  };

  // Drops notes whose lifetime is over, so unread notes don't pile up, and receipts past their
  // keeping time. Caller holds mu_.
  void sweep(TimePoint now);
  // Marks a waiting receipt opened or burned now; it is forgotten a day later. Caller holds mu_.
  void end_receipt(const std::string& id, Receipt::State state, TimePoint now);
  Receipt view(const ReceiptEntry& entry, TimePoint now) const;
  // Removes a live note and its place in the expiry index. Caller holds mu_.
  void erase_note(std::unordered_map<std::string, Entry>::iterator it);

  Clock clock_;
  WallClock wall_;
  ChangeAnnouncer changes_;
  const MemoryStoreLimits limits_;
  std::mutex mu_;
  std::size_t bytes_ = 0;  // under mu_
  std::unordered_map<std::string, Entry> notes_;
  // Taken notes leave it at once, so it never holds more than the live notes.
  ExpiryIndex by_expiry_;
  std::unordered_map<std::string, ReceiptEntry> receipts_;
  ExpiryIndex receipts_by_forget_;
  std::atomic<std::uint64_t> expired_{0};
};

}  // namespace hushlet::noteserver
