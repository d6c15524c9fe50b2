#pragma once
// A per-client limit on creates, opens, burns and receipt waits, so one client can neither fill
// the store nor try ids fast. A token bucket per client: `per_minute` requests a minute, in bursts of as many.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "note_store.h"
#include "shell/result.h"

namespace hushlet::noteserver {

// An open counted against its client: refused (and the note left alone), or the note taken.
struct LimitedTake {
  std::optional<long long> retry_after;  // refused: whole seconds until the client may try again
  std::optional<std::string> envelope;   // allowed: the note, nullopt when gone
};

// A create counted against its client: refused (nothing stored), or the store's answer.
struct LimitedPut {
  std::optional<long long> retry_after;  // refused: whole seconds until the client may try again
  bool stored = false;                   // allowed: as NoteStore::put()
};

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // Takes one request from the client's bucket: nullopt when allowed, otherwise the whole seconds
  // until it may try again (for Retry-After). Fails when the count can't be reached (Redis down).
  virtual Result<std::optional<long long>> acquire(std::string_view client) = 0;
  // acquire(), then the note's take from `store` when allowed. A limiter kept beside the store
  // does both in one step.
  virtual Result<LimitedTake> take_note(NoteStore& store, std::string_view client, const std::string& id);
  // acquire(), then the note's put into `store` when allowed.
  virtual Result<LimitedPut> put_note(NoteStore& store, std::string_view client, const std::string& id,
                                      const Note& note, std::chrono::seconds ttl, const ReceiptHash& receipt);
  // Whether put_note() and take_note() cost `store` no more than the store call alone (the limiter
  // is kept beside it): then a create is best counted with its put rather than before its body.
  virtual bool counts_with(const NoteStore& /*store*/) const { return false; }
  // As NoteStore::remote().
  virtual bool remote() const { return false; }
};

// The whole seconds until a bucket holding `tokens` has one again, at `per_second`.
long long seconds_until_token(double tokens, double per_second);

// The buckets in this process: a fixed table, hashed by client, so memory and the cost of a
// request stay the same however many clients come. Each client has one of four places in its set;
// a new client takes the bucket there that is fullest (a refilled bucket forgets nothing), so a new
// client is never refused because the table is full. A client pushed out by a flood of new ones
// starts again with a full bucket: the price of a bounded table.
class MemoryRateLimiter final : public RateLimiter {
 public:
  explicit MemoryRateLimiter(unsigned per_minute, Clock clock = std::chrono::steady_clock::now,
                             std::size_t buckets = 1 << 16);
  Result<std::optional<long long>> acquire(std::string_view client) override;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kWays = 4;
  static constexpr std::size_t kLocks = 64;
  struct Bucket {
    std::uint64_t tag = 0;  // 0: unused
    double tokens = 0;
    TimePoint at{};
  };
  double refill(Bucket& bucket, TimePoint now) const;

  const double capacity_;
  const double per_second_;
  Clock clock_;
  const std::uint64_t seed_;  // per process, so nobody can aim a flood at one set
  std::vector<Bucket> buckets_;
  std::unique_ptr<std::mutex[]> locks_;  // by set
};

}  // namespace hushlet::noteserver
