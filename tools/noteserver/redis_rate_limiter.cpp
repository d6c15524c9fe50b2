#include "redis_rate_limiter.h"

#include <hiredis/hiredis.h>

#include <string>

namespace hushlet::noteserver {
namespace {

// Whole seconds as the memory limiter gives them: tokens short, divided by the rate, rounded up.
long long whole_seconds(long long wait_ms) { return (wait_ms + 999) / 1000; }

}  // namespace

std::string RedisRateLimiter::key(std::string_view client, std::string_view prefix) {
  return std::string(prefix) + std::string(client);
}

Result<std::optional<long long>> RedisRateLimiter::acquire(std::string_view client) {
  auto reply = store_.take_token(key(client, prefix_), std::to_string(per_minute_));
  if (!reply) return fail(reply.error());
  if ((*reply)->type != REDIS_REPLY_INTEGER) return fail("Redis gave an unexpected answer to the rate limit");
  long long wait_ms = (*reply)->integer;
  if (wait_ms < 0) return std::optional<long long>{};
  return std::optional<long long>{whole_seconds(wait_ms)};
}

Result<LimitedTake> RedisRateLimiter::take_note(NoteStore& store, std::string_view client, const std::string& id) {
  // The bucket's key lies in another hash slot than the note's: one call over both works on one
  // Redis (with or without Sentinel), not across a cluster's shards.
  if (&store != &store_) return RateLimiter::take_note(store, client, id);
  RedisStore::RateToken token{key(client), std::to_string(per_minute_)};
  auto taken = store_.take_with_token(id, &token);
  if (!taken) return fail(taken.error());
  if (taken->wait_ms) return LimitedTake{whole_seconds(*taken->wait_ms), {}};
  return LimitedTake{{}, std::move(taken->envelope)};
}

Result<LimitedPut> RedisRateLimiter::put_note(NoteStore& store, std::string_view client, const std::string& id,
                                              const Note& note, std::chrono::seconds ttl, const ReceiptHash& receipt) {
  if (&store != &store_) return RateLimiter::put_note(store, client, id, note, ttl, receipt);
  RedisStore::RateToken token{key(client, prefix_), std::to_string(per_minute_)};
  auto put = store_.put_with_token(id, note, ttl, receipt, &token);
  if (!put) return fail(put.error());
  if (put->wait_ms) return LimitedPut{whole_seconds(*put->wait_ms), false};
  return LimitedPut{{}, put->stored};
}

}  // namespace hushlet::noteserver
