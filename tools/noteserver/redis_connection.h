#pragma once
// One connection to a Redis server (or a Sentinel), with every reply read under a size bound.
// The note store pools these; the Sentinel lookup opens its own.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/result.h"

struct redisContext;
struct redisReply;

namespace hushlet::noteserver {

struct RedisAddress {
  std::string host{};
  int port = 0;
  bool operator==(const RedisAddress&) const = default;
  std::string text() const { return host + ":" + std::to_string(port); }
};

// "HOST:PORT" with a port from 1 to 65535.
std::optional<RedisAddress> parse_redis_address(std::string_view text);

// For AUTH. An empty password sends no AUTH; an empty username means Redis's default user.
struct RedisCredentials {
  std::string username{};
  std::string password{};
};

// Every exchange with Redis finishes by one of these, however the server answers: a Redis that
// stops, or drips a byte at a time, costs a request this long and no more.
using RedisDeadline = std::chrono::steady_clock::time_point;

struct RedisReplyDeleter {
  void operator()(redisReply* r) const;
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyDeleter>;

class RedisConnection {
 public:
  // Connects and, with a password, authenticates, by `deadline`, which also bounds the commands run
  // until the next set_deadline(). Fails with a sentence naming the address, never the credentials.
  static Result<RedisConnection> open(const RedisAddress& address, const RedisCredentials& credentials,
                                      RedisDeadline deadline);
  RedisConnection(RedisConnection&& other) noexcept;
  RedisConnection& operator=(RedisConnection&& other) noexcept;
  ~RedisConnection();

  void set_deadline(RedisDeadline deadline) { deadline_ = deadline; }
  RedisDeadline deadline() const { return deadline_; }

  // Sends one command and reads its reply by the deadline. An error reply is a reply. A failure means the
  // connection is broken (drop it) and the command may or may not have run.
  Result<RedisReply> run(std::span<const std::string_view> args);

  // On a subscribed connection: the next message Redis pushes. Waits until one arrives, `stop_fd`
  // becomes readable or `quiet` passes without a byte (then nullopt: the caller tells which).
  Result<std::optional<RedisReply>> receive(int stop_fd, std::chrono::milliseconds quiet);

  // Sends one command without reading its reply (on a subscribed connection, where replies come
  // among the messages), by the deadline.
  Result<void> send(std::span<const std::string_view> args);

  // False when the server has closed the connection while it sat in the pool (a restart, an idle
  // timeout) or has sent something nobody asked for: such a connection must not be used.
  bool usable() const;

  const RedisAddress& address() const { return address_; }

 private:
  RedisConnection(redisContext* context, RedisAddress address, RedisDeadline deadline);
  // Waits until the socket is ready for `events` (poll's) or the deadline passes.
  bool ready_for(short events) const;
  // The next reply from what was read so far, reading more until one is complete; `wait` runs
  // before each read and may refuse it (a stop asked for, or the deadline passed).
  Result<std::optional<RedisReply>> read_reply(const std::function<bool()>& wait);
  redisContext* context_;
  RedisAddress address_;
  RedisDeadline deadline_;
};

// A reply's text when it is a bulk or status string.
std::optional<std::string_view> reply_text(const redisReply& reply);
// Whether the reply is an error whose code (its first word) is `code`, such as "READONLY".
bool is_error(const redisReply& reply, std::string_view code);

}  // namespace hushlet::noteserver
