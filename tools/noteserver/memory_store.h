#pragma once
// The default store: notes and requests live in this process and vanish with it.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

#include "note_store.h"

namespace hushlet::noteserver {

// Bounds on what it holds: a week-long lifetime times a steady flood would otherwise take all memory.
struct MemoryStoreLimits {
  std::size_t max_notes = 100'000;            // and requests waiting or answered
  std::size_t max_bytes = 256 * 1024 * 1024;  // envelopes, answers and ids
  // Receipts, live notes' and ended ones' together: an ended note's receipt is kept a day, so
  // create-and-open pairs would otherwise grow memory by a day's traffic (about 280 bytes each).
  std::size_t max_receipts = 400'000;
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
  bool remote() const override { return false; }
  std::optional<std::uint64_t> expired_notes() const override { return expired_.load(); }

  // Requests (memory_requests.cpp).
  Result<bool> put_request(const std::string& id, std::chrono::seconds ttl, const ReceiptHash& receipt) override;
  Result<AnswerOutcome> answer_request(const std::string& id, const std::string& answer) override;
  Result<std::optional<Receipt>> request_receipt(const std::string& id, const ReceiptHash& receipt) override;
  Result<std::optional<FetchOutcome>> fetch_answer(const std::string& id, const ReceiptHash& receipt) override;
  Result<std::optional<BurnOutcome>> cancel_request(const std::string& id, const ReceiptHash& receipt) override;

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

  struct RequestEntry {
    ReceiptHash hash;
    Receipt::State state = Receipt::State::waiting;
    TimePoint deadline{};
    std::string answer{};  // while answered
    std::chrono::system_clock::time_point answered_at{};
    ExpiryIndex::iterator next{};  // in requests_by_time_: its lifetime's end, then when it is forgotten
  };
  using RequestMap = std::unordered_map<std::string, RequestEntry>;

  // Drops notes whose lifetime is over, so unread notes don't pile up, and receipts past their
  // keeping time; ends and forgets requests the same way. Caller holds mu_.
  void sweep(TimePoint now);
  void sweep_requests(TimePoint now);
  // Ends a waiting or answered request (dropping its answer); it is forgotten a day later.
  void end_request(RequestMap::iterator it, Receipt::State state, TimePoint now);
  static bool live(const RequestEntry& entry);
  Receipt view(const RequestEntry& entry, TimePoint now) const;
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
  RequestMap requests_;
  ExpiryIndex requests_by_time_;
  std::size_t live_requests_ = 0;  // waiting or answered: they count against max_notes
  std::atomic<std::uint64_t> expired_{0};
};

}  // namespace hushlet::noteserver
