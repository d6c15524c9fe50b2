/*
 * Counts requests in token buckets, one per client, and refuses a client whose bucket holds less
 * than one token. take_note() and put_note() call acquire() before the store, so a refused request
 * leaves the note alone, while a store failure still costs a token. MemoryRateLimiter::acquire()
 * finds, refills and charges the bucket under the lock of the client's set.
 */
#include "rate_limiter.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace hushlet::noteserver {
namespace {

std::uint64_t mix(std::uint64_t x) {  // splitmix64's finaliser
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1)
    seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return seed;
}

}  // namespace

Result<LimitedTake> RateLimiter::take_note(NoteStore& store, std::string_view client, const std::string& id) {
  auto wait = acquire(client);
  if (!wait) return fail(wait.error());
  if (*wait) return LimitedTake{*wait, {}};
  auto envelope = store.take(id);
  if (!envelope) return fail(envelope.error());
  return LimitedTake{{}, std::move(*envelope)};
}

Result<LimitedPut> RateLimiter::put_note(NoteStore& store, std::string_view client, const std::string& id,
                                         const Note& note, std::chrono::seconds ttl, const ReceiptHash& receipt) {
  auto wait = acquire(client);
  if (!wait) return fail(wait.error());
  if (*wait) return LimitedPut{*wait, false};
  auto stored = store.put(id, note, ttl, receipt);
  if (!stored) return fail(stored.error());
  return LimitedPut{{}, *stored};
}

long long seconds_until_token(double tokens, double per_second) {
  // With 0.25 tokens at 0.5 a second the wait is 0.75 / 0.5 = 1.5 seconds, rounded up to 2;
  // rounded down, the client would return too early.
  return static_cast<long long>(std::ceil((1 - tokens) / per_second));
}

// The table is cut to whole sets of kWays, with at least one set: 10 buckets become 8, and 3
// become 4.
MemoryRateLimiter::MemoryRateLimiter(unsigned per_minute, Clock clock, std::size_t buckets)
    : capacity_(per_minute),
      per_second_(per_minute / 60.0),
      clock_(std::move(clock)),
      seed_(random_seed()),
      buckets_(std::max(kWays, buckets / kWays * kWays)),
      locks_(new std::mutex[kLocks]) {}

double MemoryRateLimiter::refill(Bucket& bucket, TimePoint now) const {
  std::chrono::duration<double> passed = now - bucket.at;
  bucket.tokens = std::min(capacity_, bucket.tokens + std::max(0.0, passed.count()) * per_second_);
  bucket.at = now;
  return bucket.tokens;
}

Result<std::optional<long long>> MemoryRateLimiter::acquire(std::string_view client) {
  std::uint64_t hash = mix(std::hash<std::string_view>{}(client) ^ seed_);
  // The low bit is forced on because tag 0 marks an unused bucket.
  std::uint64_t tag = mix(hash) | 1;
  std::size_t set = hash % (buckets_.size() / kWays);
  Bucket* ways = &buckets_[set * kWays];
  std::lock_guard lock(locks_[set % kLocks]);
  auto now = clock_();
  Bucket* bucket = nullptr;
  for (std::size_t i = 0; i < kWays && !bucket; ++i)
    if (ways[i].tag == tag) bucket = &ways[i];
  if (!bucket) {
    // A new client takes an unused bucket, else the fullest (most likely refilled) of its set.
    bucket = &ways[0];
    for (std::size_t i = 0; i < kWays; ++i) {
      // An unused bucket counts as capacity_ + 1, above even a full one, so it goes before a
      // client is pushed out. Used ones are refilled first, since their stored tokens date from
      // their last request.
      double tokens = ways[i].tag == 0 ? capacity_ + 1 : refill(ways[i], now);
      double best = bucket->tag == 0 ? capacity_ + 1 : bucket->tokens;
      if (tokens > best) bucket = &ways[i];
    }
    *bucket = Bucket{tag, capacity_, now};
  }
  if (refill(*bucket, now) >= 1) {
    bucket->tokens -= 1;
    return std::optional<long long>{};
  }
  return std::optional<long long>{seconds_until_token(bucket->tokens, per_second_)};
}

}  // namespace hushlet::noteserver
