/*
 * Turns a Sentinel master name into an address, and checks on an open connection that the server
 * there really is a master. RedisStore's connect_to_master runs the two in that order, because a
 * sentinel's answer can lag behind a failover.
 */
#include "redis_sentinel.h"

#include <hiredis/hiredis.h>

#include <array>

namespace hushlet::noteserver {

Result<RedisAddress> ask_sentinels_for_master(std::span<const RedisAddress> sentinels, const std::string& master_name,
                                              const RedisCredentials& credentials, RedisDeadline deadline) {
  // Holds the latest failure only, so the final error explains the last sentinel tried; an empty
  // list keeps this text.
  std::string why = "no sentinel given";
  for (const auto& sentinel : sentinels) {
    // The deadline is one point in time shared by the whole loop, so a slow sentinel leaves less
    // for those after it.
    auto connection = RedisConnection::open(sentinel, credentials, deadline);
    if (!connection) {
      why = connection.error();
      continue;
    }
    std::array<std::string_view, 3> ask{"SENTINEL", "get-master-addr-by-name", master_name};
    auto reply = connection->run(ask);
    if (!reply) {
      why = reply.error();
      continue;
    }
    const redisReply& r = **reply;
    // An error reply still counts as a successful run, so it must be caught before the array check
    // below reports an unknown master.
    if (is_error(r, "NOAUTH")) {
      why = "sentinel " + sentinel.text() + " asks for a password: give it in a --redis-sentinel-password-file";
      continue;
    }
    if (r.type != REDIS_REPLY_ARRAY || r.elements != 2) {
      why = "sentinel " + sentinel.text() + " knows no master named " + master_name;
      continue;
    }
    auto host = reply_text(*r.element[0]);
    auto port = reply_text(*r.element[1]);
    auto address = host && port ? parse_redis_address(std::string(*host) + ":" + std::string(*port)) : std::nullopt;
    if (!address) {
      why = "sentinel " + sentinel.text() + " gave an unusable master address";
      continue;
    }
    return *address;
  }
  return fail("No sentinel named the Redis master " + master_name + ": " + why);
}

Result<std::optional<int>> master_role(RedisConnection& connection) {
  std::array<std::string_view, 1> role{"ROLE"};
  auto reply = connection.run(role);
  if (!reply) return fail(reply.error());
  const redisReply& r = **reply;
  if (r.type != REDIS_REPLY_ARRAY || r.elements < 1)
    return fail("Redis at " + connection.address().text() + " gave an unreadable ROLE answer");
  // A first element without text compares unequal too, and so counts as not a master.
  if (reply_text(*r.element[0]) != "master") return std::optional<int>{};
  // ["master", replication offset, [[host, port, offset], ...]]
  if (r.elements < 3 || r.element[2]->type != REDIS_REPLY_ARRAY)
    return fail("Redis at " + connection.address().text() + " gave an unreadable ROLE answer");
  // Zero differs from nullopt: a master without replicas, for which confirm_on_replica skips WAIT.
  return std::optional<int>{static_cast<int>(r.element[2]->elements)};
}

}  // namespace hushlet::noteserver
