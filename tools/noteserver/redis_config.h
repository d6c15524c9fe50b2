#pragma once
// The Redis settings from the command line and the environment. Credentials never come from the
// command line, where every local user could read them: the password from HUSHLET_REDIS_PASSWORD or
// a file, the user name from HUSHLET_REDIS_USERNAME; the sentinels' password (their own
// requirepass) from HUSHLET_SENTINEL_PASSWORD or a file of its own.
#include <string_view>

#include "redis_store.h"

namespace hushlet::noteserver {

struct RedisFlags {
  std::string_view redis{};          // --redis HOST:PORT
  std::string_view sentinels{};      // --redis-sentinel HOST:PORT,HOST:PORT,…
  std::string_view master{};         // --redis-master NAME
  std::string_view password_file{};  // --redis-password-file PATH
  std::string_view sentinel_password_file{};  // --redis-sentinel-password-file PATH
};

// Whether any flag asks for Redis; without one the server keeps notes in memory.
inline bool wants_redis(const RedisFlags& flags) {
  return !flags.redis.empty() || !flags.sentinels.empty() || !flags.master.empty() || !flags.password_file.empty() ||
         !flags.sentinel_password_file.empty();
}

// Fails with a sentence fit for the user (never holding the password).
Result<RedisOptions> redis_options(const RedisFlags& flags);

}  // namespace hushlet::noteserver
