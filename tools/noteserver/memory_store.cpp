/*
 * Keeps sealed notes and their receipts in two maps, each with a time index that yields the next
 * entry to drop. Operations on an id take mu_, read the clock and sweep before they look anything
 * up, so none sees a note past its deadline. A note leaves by being taken, burned or swept, and
 * its receipt outlives it to tell which. Changes made by take() and burn() are announced after mu_
 * is released.
 */
#include "memory_store.h"

#include "receipt.h"

namespace hushlet::noteserver {

namespace {

// What a note adds to bytes_. It is computed again on removal, so an envelope changed in between
// has to be accounted for by whoever changes it, as take() does.
std::size_t cost(const std::string& id, const Note& note) { return id.size() + note.envelope.size(); }

}  // namespace

MemoryStore::MemoryStore(Clock clock, WallClock wall, MemoryStoreLimits limits)
    : clock_(std::move(clock)), wall_(std::move(wall)), limits_(limits) {}

void MemoryStore::erase_note(std::unordered_map<std::string, Entry>::iterator it) {
  bytes_ -= cost(it->first, it->second.note);
  // Erased before the note, because the iterator is stored in the note's entry and the index
  // points at that entry's key.
  by_expiry_.erase(it->second.expiry);
  notes_.erase(it);
}

void MemoryStore::sweep(TimePoint now) {
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
    const std::string& id = *by_expiry_.begin()->second;
    // Done before erase_note(), which destroys the key that id refers to. The receipt's place in
    // its own index stays: put() already set it to the deadline plus kReceiptKept.
    if (auto r = receipts_.find(id); r != receipts_.end()) r->second.state = Receipt::State::expired;
    erase_note(notes_.find(id));
    // Counts notes that ran out unread; taken and burned ones do not pass here.
    ++expired_;
  }
  while (!receipts_by_forget_.empty() && receipts_by_forget_.begin()->first <= now) {
    receipts_.erase(*receipts_by_forget_.begin()->second);
    receipts_by_forget_.erase(receipts_by_forget_.begin());
  }
  sweep_requests(now);
}

// Returns false for a taken id and fails when a limit is reached; neither stores anything. The
// note and its receipt are added under one lock, so no other call sees one without the other.
Result<bool> MemoryStore::put(const std::string& id, const Note& note, std::chrono::seconds ttl,
                              const ReceiptHash& receipt) {
  std::lock_guard lock(mu_);
  auto now = clock_();
  sweep(now);
  // An id stays taken while its receipt is kept, so a receipt always speaks of one note.
  if (notes_.contains(id) || receipts_.contains(id)) return false;
  if (notes_.size() + live_requests_ >= limits_.max_notes || receipts_.size() >= limits_.max_receipts ||
      cost(id, note) > limits_.max_bytes - bytes_)
    return fail(kStoreFull);
  auto deadline = now + ttl;
  auto it = notes_.try_emplace(id, Entry{note, {}}).first;
  bytes_ += cost(id, note);
  // Filled in after the insert, since the index must point at the key inside the map and not at
  // the caller's string.
  it->second.expiry = by_expiry_.emplace(deadline, &it->first);
  auto r = receipts_.try_emplace(id, ReceiptEntry{receipt, Receipt::State::waiting, deadline, {}, {}}).first;
  r->second.forget = receipts_by_forget_.emplace(deadline + kReceiptKept, &r->first);
  return true;
}

// Looks without consuming: the note, its deadline and its receipt stay as they were.
Result<std::optional<NoteInfo>> MemoryStore::peek(const std::string& id) {
  std::lock_guard lock(mu_);
  auto now = clock_();
  sweep(now);
  auto it = notes_.find(id);
  if (it == notes_.end()) return std::optional<NoteInfo>{};
  // Live notes' deadlines lie ahead of now, so the cast rounds down.
  auto left = std::chrono::duration_cast<std::chrono::seconds>(it->second.expiry->first - now);
  return std::optional<NoteInfo>{NoteInfo{it->second.note.has_password, left}};
}

// Does nothing unless the receipt is waiting, so the first ending stands. Forgetting moves forward
// with it: a note stored for seven days and opened after one hour has its receipt forgotten a day
// after the opening, not a day after the seventh day.
void MemoryStore::end_receipt(const std::string& id, Receipt::State state, TimePoint now) {
  auto r = receipts_.find(id);
  if (r == receipts_.end() || r->second.state != Receipt::State::waiting) return;
  r->second.state = state;
  r->second.ended_at = wall_();
  receipts_by_forget_.erase(r->second.forget);
  // Later than every entry but those of notes stored with long lifetimes: the end is the hint.
  r->second.forget = receipts_by_forget_.emplace_hint(receipts_by_forget_.end(), now + kReceiptKept, &r->first);
}

// Lookup and removal share one lock, so of two readers racing for a note one gets the envelope and
// the other an empty result.
Result<std::optional<std::string>> MemoryStore::take(const std::string& id) {
  std::optional<std::string> envelope;
  {
    std::lock_guard lock(mu_);
    auto now = clock_();
    sweep(now);
    auto it = notes_.find(id);
    if (it == notes_.end()) return envelope;
    envelope = std::move(it->second.note.envelope);
    it->second.note.envelope.clear();  // so erase_note() counts only what is left
    bytes_ -= envelope->size();
    erase_note(it);
    end_receipt(id, Receipt::State::opened, now);
  }
  changes_.announce(id);
  return envelope;
}

// Only an opened receipt carries its time. A burned one shows just its state, though end_receipt()
// stamps both.
Receipt MemoryStore::view(const ReceiptEntry& entry, TimePoint now) const {
  Receipt r{.state = entry.state};
  if (entry.state == Receipt::State::waiting)
    r.expires_in = std::chrono::duration_cast<std::chrono::seconds>(entry.note_deadline - now);
  if (entry.state == Receipt::State::opened) r.opened_at = entry.ended_at;
  return r;
}

Result<std::optional<Receipt>> MemoryStore::receipt(const std::string& id, const ReceiptHash& receipt) {
  std::lock_guard lock(mu_);
  auto now = clock_();
  sweep(now);
  auto r = receipts_.find(id);
  if (r == receipts_.end() || !same_receipt(r->second.hash, receipt)) return std::optional<Receipt>{};
  return std::optional<Receipt>{view(r->second, now)};
}

// Needs the matching receipt; a wrong one looks the same as an unknown id. If the note was already
// opened, burned or expired, the receipt says which, and nothing is announced.
Result<std::optional<BurnOutcome>> MemoryStore::burn(const std::string& id, const ReceiptHash& receipt) {
  BurnOutcome outcome;
  {
    std::lock_guard lock(mu_);
    auto now = clock_();
    sweep(now);
    auto r = receipts_.find(id);
    if (r == receipts_.end() || !same_receipt(r->second.hash, receipt)) return std::optional<BurnOutcome>{};
    if (r->second.state != Receipt::State::waiting) {
      outcome.receipt = view(r->second, now);
      return std::optional<BurnOutcome>{outcome};
    }
    // Waiting means the note is here: the sweep above ended every receipt whose note is gone.
    if (auto it = notes_.find(id); it != notes_.end()) erase_note(it);
    end_receipt(id, Receipt::State::burned, now);
    outcome.burned = true;
    outcome.receipt.state = Receipt::State::burned;
  }
  changes_.announce(id);
  return std::optional<BurnOutcome>{outcome};
}

// Does not sweep, so notes past their deadline count until another call drops them.
std::size_t MemoryStore::size() {
  std::lock_guard lock(mu_);
  return notes_.size();
}

std::size_t MemoryStore::receipts() {
  std::lock_guard lock(mu_);
  return receipts_.size();
}

}  // namespace hushlet::noteserver
