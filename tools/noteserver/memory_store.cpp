#include "memory_store.h"

namespace hushlet::noteserver {

MemoryStore::MemoryStore(Clock clock) : clock_(std::move(clock)) {}

void MemoryStore::sweep(TimePoint now) {
  while (!deadlines_.empty() && deadlines_.top().expires <= now) {
    auto it = notes_.find(deadlines_.top().id);
    // The id may have been taken already; only drop the entry this deadline belongs to.
    if (it != notes_.end() && it->second.expires <= now) notes_.erase(it);
    deadlines_.pop();
  }
}

Result<bool> MemoryStore::put(const std::string& id, const Note& note, std::chrono::seconds ttl) {
  std::lock_guard lock(mu_);
  auto now = clock_();
  sweep(now);
  auto expires = now + ttl;
  if (!notes_.try_emplace(id, Entry{note, expires}).second) return false;
  deadlines_.push({expires, id});
  return true;
}

Result<std::optional<bool>> MemoryStore::has_password(const std::string& id) {
  std::lock_guard lock(mu_);
  sweep(clock_());
  auto it = notes_.find(id);
  if (it == notes_.end()) return std::optional<bool>{};
  return std::optional<bool>{it->second.note.has_password};
}

Result<std::optional<std::string>> MemoryStore::take(const std::string& id) {
  std::lock_guard lock(mu_);
  sweep(clock_());
  auto node = notes_.extract(id);
  if (node.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(node.mapped().note.envelope)};
}

std::size_t MemoryStore::size() {
  std::lock_guard lock(mu_);
  return notes_.size();
}

}  // namespace hushlet::noteserver
