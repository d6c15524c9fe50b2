#pragma once
// Finding the master of a Sentinel-managed Redis, and telling a master from a replica.
#include <optional>
#include <span>
#include <string>

#include "redis_connection.h"

namespace hushlet::noteserver {

// Asks the sentinels in turn (SENTINEL get-master-addr-by-name), authenticating with `credentials`
// when they hold a password; the first that knows the master answers. Fails with a sentence when
// none does.
Result<RedisAddress> ask_sentinels_for_master(std::span<const RedisAddress> sentinels, const std::string& master_name,
                                              const RedisCredentials& credentials, RedisDeadline deadline);

// ROLE on `connection`: the number of replicas attached when the server is a master, nullopt when
// it is not one (a replica, or a sentinel).
Result<std::optional<int>> master_role(RedisConnection& connection);

}  // namespace hushlet::noteserver
