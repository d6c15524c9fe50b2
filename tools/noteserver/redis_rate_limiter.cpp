#include "redis_rate_limiter.h"

#include <hiredis/hiredis.h>

#include <array>
#include <string>

namespace hushlet::noteserver {
namespace {

// The same token bucket as MemoryRateLimiter, in milliseconds of Redis's own clock (TIME), so the
// servers' clocks need not agree. Answers -1 when allowed, else the milliseconds until a token; the
// bucket is forgotten once it would be full again.
constexpr char kTakeToken[] = R"lua(
local capacity = tonumber(ARGV[1])
local per_ms = capacity / 60000
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local saved = redis.call('HMGET', KEYS[1], 'tokens', 'at')
local tokens, at = tonumber(saved[1]), tonumber(saved[2])
if tokens == nil or at == nil then tokens, at = capacity, now end
tokens = math.min(capacity, tokens + math.max(0, now - at) * per_ms)
if tokens < 1 then return math.ceil((1 - tokens) / per_ms) end
tokens = tokens - 1
redis.call('HSET', KEYS[1], 'tokens', tostring(tokens), 'at', tostring(now))
redis.call('PEXPIRE', KEYS[1], math.ceil((capacity - tokens) / per_ms) + 1000)
return -1
)lua";

}  // namespace

std::string RedisRateLimiter::key(std::string_view client) { return "hushlet:rate:" + std::string(client); }

Result<std::optional<long long>> RedisRateLimiter::acquire(std::string_view client) {
  auto k = key(client);
  auto capacity = std::to_string(per_minute_);
  std::array<std::string_view, 1> args{capacity};
  auto reply = store_.script(kTakeToken, k, args);
  if (!reply) return fail(reply.error());
  if ((*reply)->type != REDIS_REPLY_INTEGER) return fail("Redis gave an unexpected answer to the rate limit");
  long long wait_ms = (*reply)->integer;
  if (wait_ms < 0) return std::optional<long long>{};
  // Whole seconds as the memory limiter gives them: tokens short, divided by the rate, rounded up.
  return std::optional<long long>{(wait_ms + 999) / 1000};
}

}  // namespace hushlet::noteserver
