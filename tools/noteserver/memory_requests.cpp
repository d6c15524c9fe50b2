// The memory store's requests: one map, and one time index holding each request's next event (its
// lifetime's end while it waits or holds an answer, then the day after which it is forgotten).
#include "memory_store.h"
#include "receipt.h"

namespace hushlet::noteserver {

// Live requests are the ones counted in live_requests_ and in bytes_. Ended ones keep only their
// state and hash until they are forgotten.
bool MemoryStore::live(const RequestEntry& entry) {
  return entry.state == Receipt::State::waiting || entry.state == Receipt::State::answered;
}

// Caller holds mu_ and passes a live request: ending one twice would take its id's bytes and its
// place in live_requests_ off a second time.
void MemoryStore::end_request(RequestMap::iterator it, Receipt::State state, TimePoint now) {
  auto& entry = it->second;
  bytes_ -= it->first.size() + entry.answer.size();
  // Swapping with an empty string gives the buffer back; clear() could keep its capacity for as
  // long as the ended entry stays.
  std::string().swap(entry.answer);
  entry.state = state;
  --live_requests_;
  requests_by_time_.erase(entry.next);
  entry.next = requests_by_time_.emplace(now + kReceiptKept, &it->first);
}

// A late sweep can handle one request twice. The first turn expires it with the deadline as its
// end, not the sweep's time, so if deadline + kReceiptKept has passed too, a later turn of the
// same loop forgets it.
void MemoryStore::sweep_requests(TimePoint now) {
  while (!requests_by_time_.empty() && requests_by_time_.begin()->first <= now) {
    auto it = requests_.find(*requests_by_time_.begin()->second);
    if (live(it->second)) {
      // An answer nobody fetched in the request's lifetime goes with it.
      end_request(it, Receipt::State::expired, it->second.deadline);
    } else {
      // The index entry goes first: its iterator is stored in the map entry, and it points at that
      // entry's key.
      requests_by_time_.erase(it->second.next);
      requests_.erase(it);
    }
  }
}

// Callers sweep first, so a waiting request's deadline is still ahead and the cast rounds down:
// 59.9 seconds left reads as 59.
Receipt MemoryStore::view(const RequestEntry& entry, TimePoint now) const {
  Receipt r{.state = entry.state};
  if (entry.state == Receipt::State::waiting)
    r.expires_in = std::chrono::duration_cast<std::chrono::seconds>(entry.deadline - now);
  if (entry.state == Receipt::State::answered) r.opened_at = entry.answered_at;
  return r;
}

// Returns false for an id still in the map, even one whose request has ended, and checks this
// before the limits, so a duplicate is reported as such when the store is full.
Result<bool> MemoryStore::put_request(const std::string& id, std::chrono::seconds ttl, const ReceiptHash& receipt) {
  std::lock_guard lock(mu_);
  auto now = clock_();
  sweep(now);
  if (requests_.contains(id)) return false;
  // bytes_ never exceeds max_bytes, so the subtraction cannot wrap. With 100 allowed and 90 used,
  // an id of 10 bytes fits and one of 11 fails.
  if (notes_.size() + live_requests_ >= limits_.max_notes || id.size() > limits_.max_bytes - bytes_)
    return fail(kStoreFull);
  auto it = requests_.try_emplace(id, RequestEntry{.hash = receipt, .deadline = now + ttl}).first;
  it->second.next = requests_by_time_.emplace(now + ttl, &it->first);
  bytes_ += id.size();
  ++live_requests_;
  return true;
}

// Only the first answer is kept. Expired and cancelled requests read as gone, like unknown ids.
// Answering leaves the deadline and the index entry alone, so the answer must be fetched within
// the request's first lifetime.
Result<AnswerOutcome> MemoryStore::answer_request(const std::string& id, const std::string& answer) {
  {
    std::lock_guard lock(mu_);
    sweep(clock_());
    auto it = requests_.find(id);
    if (it == requests_.end()) return AnswerOutcome::gone;
    auto& entry = it->second;
    if (entry.state == Receipt::State::answered || entry.state == Receipt::State::fetched)
      return AnswerOutcome::already_answered;
    if (entry.state != Receipt::State::waiting) return AnswerOutcome::gone;
    // Checked before anything changes, so a request refused here is still waiting and can be
    // answered later.
    if (answer.size() > limits_.max_bytes - bytes_) return fail(kStoreFull);
    entry.answer = answer;
    bytes_ += answer.size();
    entry.state = Receipt::State::answered;
    entry.answered_at = wall_();
  }
  changes_.announce(id);
  return AnswerOutcome::stored;
}

Result<std::optional<Receipt>> MemoryStore::request_receipt(const std::string& id, const ReceiptHash& receipt) {
  std::lock_guard lock(mu_);
  auto now = clock_();
  sweep(now);
  auto it = requests_.find(id);
  if (it == requests_.end() || !same_receipt(it->second.hash, receipt)) return std::optional<Receipt>{};
  return std::optional<Receipt>{view(it->second, now)};
}

// Hands the answer out once: a later fetch with the right receipt gets the state without an
// answer. An unknown id and a wrong receipt give the same empty result.
Result<std::optional<FetchOutcome>> MemoryStore::fetch_answer(const std::string& id, const ReceiptHash& receipt) {
  FetchOutcome outcome;
  {
    std::lock_guard lock(mu_);
    auto now = clock_();
    sweep(now);
    auto it = requests_.find(id);
    if (it == requests_.end() || !same_receipt(it->second.hash, receipt)) return std::optional<FetchOutcome>{};
    if (it->second.state != Receipt::State::answered) {
      outcome.receipt = view(it->second, now);
      return std::optional<FetchOutcome>{outcome};
    }
    outcome.answer = std::move(it->second.answer);
    // A moved-from string has no promised content, so it is emptied here. For a 20-byte id and a
    // 500-byte answer, the next line takes off 500 and end_request() the other 20.
    it->second.answer.clear();
    bytes_ -= outcome.answer->size();
    end_request(it, Receipt::State::fetched, now);
    outcome.receipt.state = Receipt::State::fetched;
  }
  changes_.announce(id);
  return std::optional<FetchOutcome>{std::move(outcome)};
}

// Also cancels a request already answered but not fetched, and the answer is dropped with it. One
// that has ended is left as it is and its receipt returned.
Result<std::optional<BurnOutcome>> MemoryStore::cancel_request(const std::string& id, const ReceiptHash& receipt) {
  BurnOutcome outcome;
  {
    std::lock_guard lock(mu_);
    auto now = clock_();
    sweep(now);
    auto it = requests_.find(id);
    if (it == requests_.end() || !same_receipt(it->second.hash, receipt)) return std::optional<BurnOutcome>{};
    if (!live(it->second)) {
      outcome.receipt = view(it->second, now);
      return std::optional<BurnOutcome>{outcome};
    }
    end_request(it, Receipt::State::cancelled, now);
    outcome.burned = true;
    outcome.receipt.state = Receipt::State::cancelled;
  }
  changes_.announce(id);
  return std::optional<BurnOutcome>{outcome};
}

}  // namespace hushlet::noteserver
