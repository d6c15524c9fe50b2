#pragma once
// The rate limit kept in Redis beside the notes, so every server on one Redis counts a client once.
// One function call per decision: the bucket is read, refilled and taken from atomically, on
// Redis's clock; for a create or an open, the same call stores or takes the note.
#include <string>

#include "rate_limiter.h"
#include "redis_store.h"

namespace hushlet::noteserver {

class RedisRateLimiter final : public RateLimiter {
 public:
  // `store` must outlive the limiter.
  // `prefix` names the budget: another prefix counts a client apart.
  RedisRateLimiter(RedisStore& store, unsigned per_minute, std::string prefix = "hushlet:rate:")
      : store_(store), per_minute_(per_minute), prefix_(std::move(prefix)) {}
  Result<std::optional<long long>> acquire(std::string_view client) override;
  Result<LimitedTake> take_note(NoteStore& store, std::string_view client, const std::string& id) override;
  Result<LimitedPut> put_note(NoteStore& store, std::string_view client, const std::string& id, const Note& note,
                              std::chrono::seconds ttl, const ReceiptHash& receipt) override;
  bool counts_with(const NoteStore& store) const override { return &store == &store_; }
  bool remote() const override { return true; }

  // Redis's own key for a client's bucket.
  static std::string key(std::string_view client, std::string_view prefix = "hushlet:rate:");

 private:
  RedisStore& store_;
  const unsigned per_minute_;
  const std::string prefix_;
};

}  // namespace hushlet::noteserver
