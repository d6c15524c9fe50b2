#include "redis_store.h"

#include <hiredis/hiredis.h>

#include <array>

#include "redis_sentinel.h"

namespace hushlet::noteserver {
namespace {

// More idle connections than this are closed rather than pooled.
constexpr std::size_t kMaxIdle = 64;
constexpr std::chrono::milliseconds kRecheckInterval{1000};
// How long a write waits for a replica to hold it.
constexpr char kReplicaWaitMs[] = "1000";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RedisStore::RedisStore(RedisOptions options) : options_(std::move(options)) {
  if (!sentinel_mode()) master_ = options_.address;
}

std::string RedisStore::key(std::string_view id) { return "hushlet:note:" + std::string(id); }

Result<std::unique_ptr<RedisStore>> RedisStore::connect(RedisOptions options) {
  std::unique_ptr<RedisStore> store(new RedisStore(std::move(options)));
  auto connection = store->connect_to_master();
  if (!connection) return fail(connection.error());
  std::array<std::string_view, 1> ping{"PING"};
  auto reply = connection->run(ping);
  if (!reply) return fail(reply.error());
  if (is_error(**reply, "NOAUTH"))
    return fail("Redis at " + connection->address().text() +
                " asks for a password: give it in HUSHLET_REDIS_PASSWORD or a --redis-password-file");
  if ((*reply)->type == REDIS_REPLY_ERROR)
    return fail("Redis at " + connection->address().text() + " refused PING: " + std::string((*reply)->str, (*reply)->len));
  store->checkin(std::move(*connection));
  return store;
}

Result<RedisConnection> RedisStore::connect_to_master() {
  std::string why;
  for (int attempt = 0; attempt < (sentinel_mode() ? 2 : 1); ++attempt) {
    std::optional<RedisAddress> where;
    {
      std::lock_guard lock(mu_);
      where = master_;
    }
    if (!where) {
      auto asked = ask_sentinels_for_master(options_.sentinels, options_.master_name);
      if (!asked) return fail(asked.error());
      where = *asked;
      std::lock_guard lock(mu_);
      master_ = where;
    }
    auto connection = RedisConnection::open(*where, options_.credentials);
    if (!connection) {
      why = connection.error();
      forget_master();
      continue;
    }
    if (!sentinel_mode()) return connection;
    // Sentinel may still name a master that has just been demoted, or not yet promoted one.
    auto role = master_role(*connection);
    if (!role) {
      why = role.error();
    } else if (!*role) {
      why = "Redis at " + where->text() + " is not the master of " + options_.master_name;
    } else {
      replicas_ = **role;
      return connection;
    }
    forget_master();
  }
  return fail(why);
}

void RedisStore::forget_master() {
  std::vector<RedisConnection> dropped;
  std::lock_guard lock(mu_);
  dropped.swap(idle_);
  if (sentinel_mode()) master_.reset();
}

void RedisStore::checkin(RedisConnection connection) {
  std::lock_guard lock(mu_);
  // A connection to a master we have since left behind is closed, not pooled.
  if (master_ == connection.address() && idle_.size() < kMaxIdle) idle_.push_back(std::move(connection));
}

void RedisStore::recheck_master(std::optional<RedisConnection>& pooled) {
  auto due = next_recheck_ms_.load();
  auto now = now_ms();
  if (now < due || !next_recheck_ms_.compare_exchange_strong(due, now + kRecheckInterval.count())) return;
  auto asked = ask_sentinels_for_master(options_.sentinels, options_.master_name);
  if (asked && (!pooled || pooled->address() != *asked)) {
    pooled.reset();
    std::vector<RedisConnection> dropped;
    std::lock_guard lock(mu_);
    dropped.swap(idle_);
    master_ = *asked;
    return;
  }
  if (!pooled) return;
  auto role = master_role(*pooled);
  if (role && *role) {
    replicas_ = **role;
  } else {
    pooled.reset();
    forget_master();
  }
}

Result<RedisConnection> RedisStore::checkout(bool fresh) {
  std::optional<RedisConnection> pooled;
  if (!fresh) {
    std::lock_guard lock(mu_);
    while (!idle_.empty() && !pooled) {
      // A pooled connection may have been closed by the server meanwhile (a restart): skip those
      // rather than fail one request per stale connection.
      if (idle_.back().usable()) pooled.emplace(std::move(idle_.back()));
      idle_.pop_back();
    }
  }
  if (sentinel_mode()) recheck_master(pooled);
  if (pooled) return std::move(*pooled);
  return connect_to_master();
}

Result<void> RedisStore::confirm_on_replica(RedisConnection& connection) {
  if (replicas_ == 0) return {};
  std::array<std::string_view, 3> wait{"WAIT", "1", kReplicaWaitMs};
  auto reply = connection.run(wait);
  if (!reply) return fail(reply.error());
  if ((*reply)->type != REDIS_REPLY_INTEGER || (*reply)->integer < 1)
    return fail("no replica of Redis at " + connection.address().text() + " confirmed the write");
  return {};
}

Result<RedisReply> RedisStore::command(std::span<const std::string_view> args, Retry retry, Confirm confirm) {
  std::string why;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto connection = checkout(attempt > 0);
    if (!connection) return fail(connection.error());
    auto reply = connection->run(args);
    if (!reply) {
      forget_master();
      // The command may have run and its answer been lost: a GETDEL must not be sent twice.
      if (retry == Retry::never) return fail(reply.error());
      why = reply.error();
      continue;
    }
    if (is_error(**reply, "READONLY")) {  // a master demoted under us; the command did not run
      forget_master();
      why = "Redis at " + connection->address().text() + " is no longer the master";
      continue;
    }
    if ((*reply)->type == REDIS_REPLY_ERROR) {
      checkin(std::move(*connection));
      return fail("Redis refused the command: " + std::string((*reply)->str, (*reply)->len));
    }
    // Acknowledged by a master whose replica never saw it, a write could be undone by a failover:
    // a note opened twice, or a stored one missing. Such a write fails instead.
    if (confirm == Confirm::replica && (*reply)->type != REDIS_REPLY_NIL) {
      if (auto confirmed = confirm_on_replica(*connection); !confirmed) {
        forget_master();
        return fail(confirmed.error());
      }
    }
    checkin(std::move(*connection));
    return reply;
  }
  return fail(why);
}

Result<bool> RedisStore::put(const std::string& id, const Note& note, std::chrono::seconds ttl) {
  auto k = key(id);
  std::string value;
  value.reserve(note.envelope.size() + 1);
  // First byte: the password flag, so the metadata read needs no parsing.
  value += note.has_password ? '1' : '0';
  value += note.envelope;
  auto secs = std::to_string(ttl.count());
  std::array<std::string_view, 6> args{"SET", k, value, "EX", secs, "NX"};
  // Sent again, the same SET NX cannot store a second note: at worst it finds the first one and
  // the caller draws another id, leaving an unreachable copy to expire.
  auto reply = command(args, Retry::once, Confirm::replica);
  if (!reply) return fail(reply.error());
  if ((*reply)->type == REDIS_REPLY_STATUS) return true;
  if ((*reply)->type == REDIS_REPLY_NIL) return false;  // the id exists
  return fail("Redis gave an unexpected answer to SET");
}

Result<std::optional<NoteInfo>> RedisStore::peek(const std::string& id) {
  // The password flag and the lifetime left in one round trip and one consistent view. The
  // script only reads, so it is as safe to send again as a plain read.
  static constexpr char kPeek[] =
      "return {redis.call('GETRANGE', KEYS[1], 0, 0), redis.call('PTTL', KEYS[1])}";
  auto k = key(id);
  std::array<std::string_view, 4> args{"EVAL", kPeek, "1", k};
  auto reply = command(args, Retry::once, Confirm::no);
  if (!reply) return fail(reply.error());
  const redisReply& r = **reply;
  std::optional<std::string_view> flag;
  if (r.type == REDIS_REPLY_ARRAY && r.elements == 2 && r.element[1]->type == REDIS_REPLY_INTEGER)
    flag = reply_text(*r.element[0]);
  if (!flag) return fail("Redis gave an unexpected answer to the metadata read");
  // Stored values are never empty, so an empty range means there is no such key.
  if (flag->empty()) return std::optional<NoteInfo>{};
  NoteInfo info{.has_password = flag->front() == '1'};
  // Below zero: no lifetime (-1), which this server never stores, so nothing is said.
  if (auto ms = r.element[1]->integer; ms >= 0) info.expires_in = std::chrono::seconds(ms / 1000);
  return std::optional<NoteInfo>{info};
}

Result<void> RedisStore::ping() {
  std::array<std::string_view, 1> args{"PING"};
  auto reply = command(args, Retry::once, Confirm::no);
  if (!reply) return fail(reply.error());
  return {};
}

Result<std::optional<std::string>> RedisStore::take(const std::string& id) {
  auto k = key(id);
  std::array<std::string_view, 2> args{"GETDEL", k};
  auto reply = command(args, Retry::never, Confirm::replica);
  if (!reply) return fail(reply.error());
  if ((*reply)->type == REDIS_REPLY_NIL) return std::optional<std::string>{};
  auto text = reply_text(**reply);
  if (!text || text->empty()) return fail("Redis gave an unexpected answer to GETDEL");
  return std::optional<std::string>{std::string(text->substr(1))};
}

}  // namespace hushlet::noteserver
