#include "redis_store.h"

#include <hiredis/hiredis.h>

#include <array>

namespace hushlet::noteserver {
namespace {

constexpr timeval kTimeout{2, 0};

std::string describe(const redisContext* c) {
  return c && c->err ? std::string(c->errstr) : std::string("out of memory");
}

}  // namespace

void RedisStore::ReplyDeleter::operator()(redisReply* r) const { freeReplyObject(r); }

RedisStore::RedisStore(std::string host, int port) : host_(std::move(host)), port_(port) {}

RedisStore::~RedisStore() {
  for (auto* c : idle_) redisFree(c);
}

std::string RedisStore::key(std::string_view id) { return "hushlet:note:" + std::string(id); }

Result<std::unique_ptr<RedisStore>> RedisStore::connect(std::string host, int port) {
  std::unique_ptr<RedisStore> store(new RedisStore(std::move(host), port));
  std::array<std::string_view, 1> ping{"PING"};
  auto reply = store->command(ping);
  if (!reply) return fail(reply.error());
  return store;
}

Result<redisContext*> RedisStore::open_connection() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto* c = idle_.back();
      idle_.pop_back();
      return c;
    }
  }
  redisContext* c = redisConnectWithTimeout(host_.c_str(), port_, kTimeout);
  if (!c || c->err) {
    auto why = describe(c);
    if (c) redisFree(c);
    return fail("Cannot reach Redis at " + host_ + ":" + std::to_string(port_) + ": " + why);
  }
  redisSetTimeout(c, kTimeout);
  return c;
}

Result<RedisStore::Reply> RedisStore::command(std::span<const std::string_view> args) {
  auto c = open_connection();
  if (!c) return fail(c.error());
  std::vector<const char*> argv;
  std::vector<size_t> argvlen;
  for (auto a : args) {
    argv.push_back(a.data());
    argvlen.push_back(a.size());
  }
  Reply reply(static_cast<redisReply*>(redisCommandArgv(*c, static_cast<int>(args.size()), argv.data(), argvlen.data())));
  if (!reply) {
    auto why = describe(*c);
    redisFree(*c);
    return fail("Redis connection failed: " + why);
  }
  {
    std::lock_guard lock(mu_);
    idle_.push_back(*c);
  }
  if (reply->type == REDIS_REPLY_ERROR) return fail("Redis refused the command: " + std::string(reply->str, reply->len));
  return reply;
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
  auto reply = command(args);
  if (!reply) return fail(reply.error());
  return (*reply)->type == REDIS_REPLY_STATUS;  // nil: the id exists
}

Result<std::optional<bool>> RedisStore::has_password(const std::string& id) {
  auto k = key(id);
  std::array<std::string_view, 4> args{"GETRANGE", k, "0", "0"};
  auto reply = command(args);
  if (!reply) return fail(reply.error());
  // Stored values are never empty, so an empty range means there is no such key.
  if ((*reply)->type != REDIS_REPLY_STRING || (*reply)->len == 0) return std::optional<bool>{};
  return std::optional<bool>{(*reply)->str[0] == '1'};
}

Result<std::optional<std::string>> RedisStore::take(const std::string& id) {
  auto k = key(id);
  std::array<std::string_view, 2> args{"GETDEL", k};
  auto reply = command(args);
  if (!reply) return fail(reply.error());
  if ((*reply)->type != REDIS_REPLY_STRING || (*reply)->len == 0) return std::optional<std::string>{};
  return std::optional<std::string>{std::string((*reply)->str + 1, (*reply)->len - 1)};
}

}  // namespace hushlet::noteserver
