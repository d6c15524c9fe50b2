#pragma once
// A per-client limit on creates and opens, so one client can neither fill the store nor try ids
// fast. A token bucket per client: `per_minute` requests a minute, in bursts of as many.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "note_store.h"

namespace hushlet::noteserver {

class RateLimiter {
 public:
  // `max_clients` bounds the memory a flood of addresses can take: past it, clients whose bucket
  // has refilled are forgotten, and if none has, new clients wait like limited ones.
  explicit RateLimiter(unsigned per_minute, Clock clock = std::chrono::steady_clock::now,
                       std::size_t max_clients = 100000);

  // Takes one request from the client's bucket: nullopt when allowed, otherwise the whole seconds
  // until it may try again (for Retry-After).
  std::optional<long long> acquire(std::string_view client);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Bucket {
    double tokens;
    TimePoint at;
  };
  double refill(Bucket& bucket, TimePoint now) const;
  void forget_full_buckets(TimePoint now);

  const double capacity_;
  const double per_second_;
  const std::size_t max_clients_;
  Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;  // under mu_
};

}  // namespace hushlet::noteserver
