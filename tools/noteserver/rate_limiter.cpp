#include "rate_limiter.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace hushlet::noteserver {

RateLimiter::RateLimiter(unsigned per_minute, Clock clock, std::size_t max_clients)
    : capacity_(per_minute), per_second_(per_minute / 60.0), max_clients_(max_clients), clock_(std::move(clock)) {}

double RateLimiter::refill(Bucket& bucket, TimePoint now) const {
  std::chrono::duration<double> passed = now - bucket.at;
  bucket.tokens = std::min(capacity_, bucket.tokens + passed.count() * per_second_);
  bucket.at = now;
  return bucket.tokens;
}

void RateLimiter::forget_full_buckets(TimePoint now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    it = refill(it->second, now) >= capacity_ ? buckets_.erase(it) : std::next(it);
  }
}

std::optional<long long> RateLimiter::acquire(std::string_view client) {
  std::lock_guard lock(mu_);
  auto now = clock_();
  auto it = buckets_.find(std::string(client));
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_clients_) forget_full_buckets(now);
    if (buckets_.size() >= max_clients_) return static_cast<long long>(std::ceil(1 / per_second_));
    it = buckets_.emplace(std::string(client), Bucket{capacity_, now}).first;
  }
  if (refill(it->second, now) >= 1) {
    it->second.tokens -= 1;
    return std::nullopt;
  }
  return static_cast<long long>(std::ceil((1 - it->second.tokens) / per_second_));
}

}  // namespace hushlet::noteserver
