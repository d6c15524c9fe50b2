#include "memory_store.h"

namespace hushlet::noteserver {

MemoryStore::MemoryStore(Clock clock) : clock_(std::move(clock)) {}

void MemoryStore::sweep(TimePoint now) {
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
    notes_.erase(*by_expiry_.begin()->second);
    by_expiry_.erase(by_expiry_.begin());
    ++expired_;
  }
}

Result<bool> MemoryStore::put(const std::string& id, const Note& note, std::chrono::seconds ttl) {
  std::lock_guard lock(mu_);
  auto now = clock_();
  sweep(now);
  auto [it, inserted] = notes_.try_emplace(id, Entry{note, {}});
  if (!inserted) return false;
  it->second.expiry = by_expiry_.emplace(now + ttl, &it->first);
  return true;
}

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

Result<std::optional<std::string>> MemoryStore::take(const std::string& id) {
  std::lock_guard lock(mu_);
  sweep(clock_());
  auto node = notes_.extract(id);
  if (node.empty()) return std::optional<std::string>{};
  by_expiry_.erase(node.mapped().expiry);
  return std::optional<std::string>{std::move(node.mapped().note.envelope)};
}

std::size_t MemoryStore::size() {
  std::lock_guard lock(mu_);
  return notes_.size();
}

}  // namespace hushlet::noteserver
