/*
 * Holds the Lua that Redis runs for notes, their receipts, requests for a secret and the rate
 * limit, and loads it as one function library. Redis runs a function with no other command in
 * between, so a value and its receipt change together even when several servers share one Redis.
 * The library's name carries a hash of the Lua text and its functions' names start with that name,
 * so servers with different Lua can use the same Redis side by side. A call answered by an error
 * that is_missing_function() recognises needs load_redis_functions() before it can work.
 */
#include "redis_functions.h"

#include <hiredis/hiredis.h>

#include <array>
#include <cstdint>
#include <cstdio>

namespace hushlet::noteserver {
namespace {

// Every function below. A receipt record is its state ('w'aiting, 'o'pened, 'b'urned), the
// token's 32-byte hash and, for an ended note, the time it ended in Unix seconds.
constexpr char kBody[] = R"lua(
-- The token bucket of the rate limit, on Redis's own clock (TIME), so the servers' clocks need not
-- agree. A bucket is one number: the moment, in microseconds, at which it would be full again, so
-- a decision is one read and one write. -1 when a token was taken, else the milliseconds until
-- there is one. The bucket is forgotten once it would be full again.
local function take_token(key, per_minute)
  local capacity = tonumber(per_minute)
  local step = 60000000 / capacity
  local t = redis.call('TIME')
  local now = tonumber(t[1]) * 1000000 + tonumber(t[2])
  local full_at = math.max(now, tonumber(redis.call('GET', key)) or now)
  local after = full_at + step
  local short = after - now - capacity * step
  if short > 0 then return math.ceil(short / 1000) end
  -- Rounded down: the client gains under a microsecond a token, never loses one.
  redis.call('SET', key, string.format('%.0f', math.floor(after)), 'PX', math.ceil((after - now) / 1000) + 1000)
  return -1
end

-- Wakes the waits held on other servers, only when one of them marked the note watched (watch):
-- most notes are never waited on, and a publish costs every subscribed server a message. The
-- mark goes with the change it was waiting for. A pcall: a Redis user that may not publish loses
-- the wake-ups, not the change.
local function announce(watch_key, channel, id)
  if redis.call('DEL', watch_key) == 1 then redis.pcall('PUBLISH', channel, id) end
end

local function register(name, callback, flags)
  redis.register_function{function_name = PREFIX .. name, callback = callback, flags = flags}
end

-- The note and its receipt in one step, so no note is ever without one, after the client's token
-- when a rate key is given (a refused token answers {milliseconds until one}). A receipt still
-- kept for an earlier note of the same id refuses the id.
register('put', function(keys, args)
  if keys[3] then
    local wait = take_token(keys[3], args[5])
    if wait >= 0 then return {wait} end
  end
  if not redis.call('SET', keys[2], 'w' .. args[3], 'EX', args[4], 'NX') then return 0 end
  if not redis.call('SET', keys[1], args[1], 'EX', args[2], 'NX') then
    redis.call('DEL', keys[2])
    return 0
  end
  return 1
end)

register('peek', function(keys, args)
  return {redis.call('GETRANGE', keys[1], 0, 0), redis.call('PTTL', keys[1])}
end, {'no-writes'})

-- The burning read, after the client's token when a rate key is given: the note goes and its
-- receipt says opened in the same step, so a receipt can never say waiting for a note that was
-- served. Allowed past maxmemory: a full Redis still hands notes out, which frees it.
register('take', function(keys, args)
  if keys[4] then
    local wait = take_token(keys[4], args[5])
    if wait >= 0 then return wait end
  end
  local v = redis.call('GETDEL', keys[1])
  if not v then return false end
  local r = redis.call('GET', keys[2])
  if r and string.sub(r, 1, 1) == 'w' then
    redis.call('SET', keys[2], 'o' .. string.sub(r, 2, 33) .. args[1], 'EX', args[2])
    announce(keys[3], args[3], args[4])
  end
  return v
end, {'allow-oom'})

register('read_receipt', function(keys, args)
  local r = redis.call('GET', keys[2])
  if not r then return false end
  return {r, redis.call('PTTL', keys[1])}
end, {'no-writes'})

-- read_receipt for a wait: a waiting note is marked watched, in the same step, so an open or burn
-- on any server from now on announces it. The mark outlives the longest wait. Allowed past
-- maxmemory: a full Redis must not leave waits asleep.
register('watch', function(keys, args)
  local r = redis.call('GET', keys[2])
  if not r then return false end
  if string.sub(r, 1, 1) == 'w' then redis.call('SET', keys[3], '1', 'EX', args[1]) end
  return {r, redis.call('PTTL', keys[1])}
end, {'allow-oom'})

-- Run only once the token was checked.
register('burn', function(keys, args)
  local r = redis.call('GET', keys[2])
  if not r then return false end
  if string.sub(r, 1, 1) == 'w' and redis.call('DEL', keys[1]) == 1 then
    r = 'b' .. string.sub(r, 2, 33) .. args[1]
    redis.call('SET', keys[2], r, 'EX', args[2])
    announce(keys[3], args[3], args[4])
    return {r, -2, 1}
  end
  return {r, redis.call('PTTL', keys[1]), 0}
end, {'allow-oom'})

register('take_token', function(keys, args)
  return take_token(keys[1], args[1])
end)

-- Requests for a secret (redis_requests.cpp). Keys: the request, its receipt. A receipt still kept
-- for an earlier request of the same id refuses the id.
register('put_request', function(keys, args)
  if redis.call('EXISTS', keys[2]) == 1 then return 0 end
  if not redis.call('SET', keys[1], 'w', 'EX', args[2], 'NX') then return 0 end
  redis.call('SET', keys[2], 'w' .. args[1], 'EX', args[3])
  return 1
end)

-- 2: stored; 1: answered before; 0: gone (never there, expired, cancelled).
register('answer_request', function(keys, args)
  local r = redis.call('GET', keys[2])
  if not r then return 0 end
  local s = string.sub(r, 1, 1)
  if s == 'a' or s == 'f' then return 1 end
  if s ~= 'w' or not redis.call('SET', keys[1], args[5], 'XX', 'KEEPTTL') then return 0 end
  redis.call('SET', keys[2], 'a' .. string.sub(r, 2, 33) .. args[1], 'KEEPTTL')
  redis.pcall('PUBLISH', args[3], args[4])
  return 2
end)

register('read_request', function(keys, args)
  local r = redis.call('GET', keys[2])
  if not r then return false end
  return {r, redis.call('PTTL', keys[1])}
end, {'no-writes'})

-- Run once the token was checked: the record and the answer taken now, or the record and the
-- request's PTTL. Allowed past maxmemory, as the note's take.
register('fetch_answer', function(keys, args)
  local r = redis.call('GET', keys[2])
  if not r then return false end
  if string.sub(r, 1, 1) == 'a' then
    local answer = redis.call('GETDEL', keys[1])
    if answer then
      redis.call('SET', keys[2], 'f' .. string.sub(r, 2, 33) .. args[1], 'EX', args[2])
      redis.pcall('PUBLISH', args[3], args[4])
      return {r, answer}
    end
  end
  return {r, redis.call('PTTL', keys[1])}
end, {'allow-oom'})

-- Run once the token was checked; as the note's burn.
register('cancel_request', function(keys, args)
  local r = redis.call('GET', keys[2])
  if not r then return false end
  local s = string.sub(r, 1, 1)
  if (s == 'w' or s == 'a') and redis.call('DEL', keys[1]) == 1 then
    r = 'c' .. string.sub(r, 2, 33) .. args[1]
    redis.call('SET', keys[2], r, 'EX', args[2])
    redis.pcall('PUBLISH', args[3], args[4])
    return {r, -2, 1}
  end
  return {r, redis.call('PTTL', keys[1]), 0}
end, {'allow-oom'})
)lua";

// The result is always 16 lowercase hex digits, which are allowed in Redis library and function
// names. Any edit to the hashed text, even to a Lua comment, gives another library name.
std::string digest(std::string_view text) {  // FNV-1a: tells versions apart, not a secret
  std::uint64_t h = 14695981039346656037ULL;
  // Unsigned bytes matter: a signed char above 127 would be sign-extended and flip the upper bits,
  // giving different names on different platforms. The product is meant to wrap at 64 bits, which
  // unsigned arithmetic defines.
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  // Sixteen digits and the terminating zero.
  char hex[17];
  // Padded with zeros to keep the width fixed. The cast is there because uint64_t is unsigned long
  // on some platforms, which %llx does not accept.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

// Builds the text to load and the full function names together, so that both use the same prefix.
// A function added to the Lua needs its name here as well, spelled as in its register call.
RedisFunctions build() {
  // Only kBody is hashed, since the header below contains the name itself. A change to that header
  // alone keeps the name, and a Redis that already holds the library would go on using the old
  // text.
  std::string name = "hushlet_" + digest(kBody);
  std::string prefix = name + "_";
  // FUNCTION LOAD reads the engine and the library name from the "#!lua" line, which must come
  // first. PREFIX is defined ahead of the body because register() there puts it before each name:
  // 'put' becomes "hushlet_", the 16 digits, then "_put". Redis keeps function names unique across
  // all libraries, so without the prefix a second version could not be loaded beside the first.
  return RedisFunctions{
      .library = "#!lua name=" + name + "\nlocal PREFIX = '" + prefix + "'\n" + kBody,
      .put = prefix + "put",
      .peek = prefix + "peek",
      .take = prefix + "take",
      .read_receipt = prefix + "read_receipt",
      .watch = prefix + "watch",
      .burn = prefix + "burn",
      .take_token = prefix + "take_token",
      .put_request = prefix + "put_request",
      .answer_request = prefix + "answer_request",
      .read_request = prefix + "read_request",
      .fetch_answer = prefix + "fetch_answer",
      .cancel_request = prefix + "cancel_request",
  };
}

// Searches the whole message, where is_error() compares only the first word: the errors looked for
// here share Redis's general ERR code and differ in their wording. The type is tested first, so a
// stored value that happens to contain the same words is not taken for an error.
bool error_says(const redisReply& reply, std::string_view text) {
  return reply.type == REDIS_REPLY_ERROR && std::string_view(reply.str, reply.len).find(text) != std::string_view::npos;
}

}  // namespace

// Built on the first call, which C++ makes safe when several threads arrive at once. The object
// then stays unchanged until the program exits, so views into its strings can be kept.
const RedisFunctions& redis_functions() {
  static const RedisFunctions functions = build();
  return functions;
}

// Redis answers this way when it does not hold the library, for instance after a restart without
// saved data. The called function has not run, so repeating the call after a load cannot do its
// work twice.
bool is_missing_function(const redisReply& reply) { return error_says(reply, "Function not found"); }

// Can be repeated freely, also by several servers at once: one load succeeds and the others hear
// that the library exists. It runs under whatever deadline the connection has at that moment.
Result<void> load_redis_functions(RedisConnection& connection) {
  std::array<std::string_view, 3> load{"FUNCTION", "LOAD", redis_functions().library};
  auto reply = connection.run(load);
  // The exchange itself broke, so the library may or may not have been stored; loading again over
  // a new connection settles it.
  if (!reply) return fail(reply.error());
  // Without REPLACE, Redis refuses a name it already holds. That counts as success because the
  // name follows from the text, so the library there is the one wanted.
  if ((*reply)->type != REDIS_REPLY_ERROR || error_says(**reply, "already exists")) return {};
  // Reached when Redis did answer but would not load, such as for a user without permission to run
  // FUNCTION. Redis's own message is passed on with the address, as it gives the reason.
  return fail("Redis at " + connection.address().text() + " refused the server's functions: " +
              std::string((*reply)->str, (*reply)->len));
}

}  // namespace hushlet::noteserver
