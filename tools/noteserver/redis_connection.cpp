#include "redis_connection.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <algorithm>
#include <utility>
#include <vector>

namespace hushlet::noteserver {
namespace {

// A connect never takes longer than this, whatever deadline is left.
constexpr std::chrono::milliseconds kMaxConnectTime{2000};
// The largest stored value is a note of at most 1 MiB plus its flag byte; nothing we ask for is longer.
constexpr std::size_t kMaxReplyBytes = 2 * 1024 * 1024;
// ROLE lists the replicas; no deployment has this many.
constexpr int kMaxArrayElements = 1024;

std::string describe(const redisContext* c) {
  return c && c->err ? std::string(c->errstr) : std::string("out of memory");
}

// hiredis allocates an array's slots as soon as it reads the count, before any element arrives;
// refusing a huge count keeps a damaged or hostile peer from making us allocate gigabytes.
#if HIREDIS_MAJOR >= 1
// hiredis 1.x (Debian 13) bounds the count itself.
void bound_reader(redisContext* c) { c->reader->maxelements = kMaxArrayElements; }
#else
// hiredis 0.14 (Debian 12) does not: its array constructor is wrapped.
void* (*default_create_array)(const redisReadTask*, int) = nullptr;
redisReplyObjectFunctions bounded_functions{};

void* create_bounded_array(const redisReadTask* task, int elements) {
  if (elements < 0 || elements > kMaxArrayElements) return nullptr;  // the reader reports an error
  return default_create_array(task, elements);
}

void bound_reader(redisContext* c) {
  static std::once_flag once;
  std::call_once(once, [c] {
    bounded_functions = *c->reader->fn;
    default_create_array = bounded_functions.createArray;
    bounded_functions.createArray = create_bounded_array;
  });
  c->reader->fn = &bounded_functions;
}
#endif

}  // namespace

void RedisReplyDeleter::operator()(redisReply* r) const { freeReplyObject(r); }

std::optional<RedisAddress> parse_redis_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  int port = 0;
  auto digits = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc{} || end != digits.data() + digits.size() || port < 1 || port > 65535) return std::nullopt;
  return RedisAddress{std::string(text.substr(0, colon)), port};
}

std::optional<std::string_view> reply_text(const redisReply& reply) {
  if (reply.type != REDIS_REPLY_STRING && reply.type != REDIS_REPLY_STATUS) return std::nullopt;
  return std::string_view(reply.str, reply.len);
}

bool is_error(const redisReply& reply, std::string_view code) {
  if (reply.type != REDIS_REPLY_ERROR) return false;
  std::string_view text(reply.str, reply.len);
  return text.starts_with(code) && (text.size() == code.size() || text[code.size()] == ' ');
}

RedisConnection::RedisConnection(redisContext* context, RedisAddress address, RedisDeadline deadline)
    : context_(context), address_(std::move(address)), deadline_(deadline) {}

RedisConnection::RedisConnection(RedisConnection&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), address_(std::move(other.address_)), deadline_(other.deadline_) {}

RedisConnection& RedisConnection::operator=(RedisConnection&& other) noexcept {
  if (this != &other) {
    if (context_) redisFree(context_);
    context_ = std::exchange(other.context_, nullptr);
    address_ = std::move(other.address_);
    deadline_ = other.deadline_;
  }
  return *this;
}

RedisConnection::~RedisConnection() {
  if (context_) redisFree(context_);
}

Result<RedisConnection> RedisConnection::open(const RedisAddress& address, const RedisCredentials& credentials,
                                              RedisDeadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  left = std::clamp(left, std::chrono::milliseconds(1), kMaxConnectTime);
  timeval timeout{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>(left.count() % 1000 * 1000)};
  redisContext* c = redisConnectWithTimeout(address.host.c_str(), address.port, timeout);
  if (!c || c->err) {
    auto why = describe(c);
    if (c) redisFree(c);
    return fail("Cannot reach Redis at " + address.text() + ": " + why);
  }
  // From here on the socket never blocks: run() waits in poll() for what is left of the deadline,
  // where a blocking read would restart its timeout with every byte that trickles in. Without
  // REDIS_BLOCK, hiredis takes "would block" as "nothing yet" rather than as an error.
  fcntl(c->fd, F_SETFL, fcntl(c->fd, F_GETFL) | O_NONBLOCK);
  c->flags &= ~REDIS_BLOCK;
  bound_reader(c);
  RedisConnection connection(c, address, deadline);
  if (credentials.password.empty()) return connection;

  std::vector<std::string_view> auth{"AUTH"};
  if (!credentials.username.empty()) auth.push_back(credentials.username);
  auth.push_back(credentials.password);
  auto reply = connection.run(auth);
  if (!reply) return fail(reply.error());
  if ((*reply)->type == REDIS_REPLY_ERROR)
    return fail("Redis at " + address.text() + " refused the credentials: " + std::string((*reply)->str, (*reply)->len));
  return connection;
}

Result<void> RedisConnection::send(std::span<const std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (auto a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  if (redisAppendCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data()) != REDIS_OK)
    return fail("Redis connection to " + address_.text() + " failed: " + describe(context_));
  for (int done = 0; !done;) {
    if (redisBufferWrite(context_, &done) != REDIS_OK)
      return fail("Redis connection to " + address_.text() + " failed: " + describe(context_));
    if (!done && !ready_for(POLLOUT)) return fail("Redis at " + address_.text() + " did not answer in time");
  }
  return {};
}

Result<RedisReply> RedisConnection::run(std::span<const std::string_view> args) {
  auto late = [this] { return fail("Redis at " + address_.text() + " did not answer in time"); };
  if (auto sent = send(args); !sent) return fail(sent.error());
  auto reply = read_reply([this] { return ready_for(POLLIN); });
  if (!reply) return fail(reply.error());
  if (!*reply) return late();
  return std::move(**reply);
}

Result<std::optional<RedisReply>> RedisConnection::read_reply(const std::function<bool()>& wait) {
  // Our own read loop rather than redisGetReply, so a reply can never grow past the bound.
  void* reply = nullptr;
  for (;;) {
    if (redisReaderGetReply(context_->reader, &reply) != REDIS_OK)
      return fail("Redis at " + address_.text() + " sent a reply that cannot be read: " + context_->reader->errstr);
    if (reply) return std::optional<RedisReply>(RedisReply(static_cast<redisReply*>(reply)));
    if (context_->reader->len - context_->reader->pos > kMaxReplyBytes)
      return fail("Redis at " + address_.text() + " sent a reply over " + std::to_string(kMaxReplyBytes) + " bytes");
    if (!wait()) return std::optional<RedisReply>{};
    if (redisBufferRead(context_) != REDIS_OK)
      return fail("Redis connection to " + address_.text() + " failed: " + describe(context_));
  }
}

Result<std::optional<RedisReply>> RedisConnection::receive(int stop_fd, std::chrono::milliseconds quiet) {
  return read_reply([this, stop_fd, quiet] {
    pollfd fds[2] = {{context_->fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n;
    while ((n = poll(fds, 2, static_cast<int>(quiet.count()))) < 0 && errno == EINTR) {
    }
    return n > 0 && !(fds[1].revents & POLLIN);
  });
}

bool RedisConnection::ready_for(short events) const {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{context_->fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool RedisConnection::usable() const {
  if (!context_ || context_->err) return false;
  char byte;
  ssize_t n = recv(context_->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Nothing to read is the one healthy state: 0 is the server's close, data is unasked for.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace hushlet::noteserver
