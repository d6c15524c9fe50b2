#include "redis_store.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "receipt.h"
#include "redis_functions.h"
#include "redis_sentinel.h"

namespace hushlet::noteserver {
namespace {

// More idle connections than this are closed rather than pooled.
constexpr std::size_t kMaxIdle = 64;
constexpr std::chrono::milliseconds kRecheckInterval{1000};
// How long a write waits for a replica to hold it, at most (and never past the call's deadline).
constexpr std::chrono::milliseconds kReplicaWait{1000};

RedisDeadline call_deadline() { return std::chrono::steady_clock::now() + RedisStore::kCallTime; }

// A receipt record (redis_functions.cpp): its state, the token's 32-byte hash, and for an ended
// note the time it ended. "Expired" is never written: a waiting record whose note key is gone is a
// note that expired, which needs no keyspace events to learn.
constexpr std::size_t kHashBytes = 32;
const std::string kReceiptKeptSeconds = std::to_string(std::chrono::seconds(kReceiptKept).count());
// A watch mark's lifetime: longer than any wait is held (a minute at most), renewed by each look.
constexpr char kWatchSeconds[] = "120";

struct ReceiptRecord {
  char state;
  std::string_view hash;
  Receipt receipt;
};

// A record and its note's PTTL as the functions return them; nullopt when damaged.
std::optional<ReceiptRecord> parse_record(std::string_view record, long long note_pttl_ms) {
  if (record.size() < 1 + kHashBytes) return std::nullopt;
  ReceiptRecord r{record[0], record.substr(1, kHashBytes), {}};
  auto ended = record.substr(1 + kHashBytes);
  long long seconds = 0;
  if (r.state != 'w') {
    auto [end, ec] = std::from_chars(ended.data(), ended.data() + ended.size(), seconds);
    if (ec != std::errc{} || end != ended.data() + ended.size()) return std::nullopt;
  }
  switch (r.state) {
    case 'w':
      if (note_pttl_ms >= 0) {
        r.receipt = {Receipt::State::waiting, std::chrono::seconds(note_pttl_ms / 1000), {}};
      } else {
        r.receipt.state = Receipt::State::expired;
      }
      return r;
    case 'o':
      r.receipt = {Receipt::State::opened, {}, std::chrono::system_clock::time_point(std::chrono::seconds(seconds))};
      return r;
    case 'b':
      r.receipt.state = Receipt::State::burned;
      return r;
  }
  return std::nullopt;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RedisStore::RedisStore(RedisOptions options) : options_(std::move(options)) {
  if (!sentinel_mode()) master_ = options_.address;
}

std::string RedisStore::key(std::string_view id) { return "hushlet:note:" + std::string(id); }

// The braces make Redis Cluster hash only the note's own key name, so both keys share a slot and
// one function may touch both; the "hushlet:" prefix keeps it inside an ACL's "~hushlet:*".
std::string RedisStore::receipt_key(std::string_view id) { return "hushlet:receipt:{" + key(id) + "}"; }

std::string RedisStore::watch_key(std::string_view id) { return "hushlet:watch:{" + key(id) + "}"; }

RedisStore::~RedisStore() {
  if (subscriber_.joinable()) {
    std::uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    subscriber_.join();
  }
  if (stop_fd_ >= 0) close(stop_fd_);
}

std::unique_ptr<RedisStore> RedisStore::create(RedisOptions options) {
  return std::unique_ptr<RedisStore>(new RedisStore(std::move(options)));
}

Result<std::unique_ptr<RedisStore>> RedisStore::connect(RedisOptions options) {
  auto store = create(std::move(options));
  if (auto checked = store->check(); !checked) return fail(checked.error());
  return store;
}

Result<void> RedisStore::check() {
  auto connection = connect_to_master(call_deadline());
  if (!connection) return fail(connection.error());
  std::array<std::string_view, 1> ping{"PING"};
  auto reply = connection->run(ping);
  if (!reply) return fail(reply.error());
  if (is_error(**reply, "NOAUTH"))
    return fail("Redis at " + connection->address().text() +
                " asks for a password: give it in HUSHLET_REDIS_PASSWORD or a --redis-password-file");
  if ((*reply)->type == REDIS_REPLY_ERROR)
    return fail("Redis at " + connection->address().text() + " refused PING: " + std::string((*reply)->str, (*reply)->len));
  if (auto loaded = load_redis_functions(*connection); !loaded) return fail(loaded.error());
  checkin(std::move(*connection));
  return {};
}

Result<RedisConnection> RedisStore::connect_to_master(RedisDeadline deadline) {
  std::string why;
  for (int attempt = 0; attempt < (sentinel_mode() ? 2 : 1); ++attempt) {
    std::optional<RedisAddress> where;
    {
      std::lock_guard lock(mu_);
      where = master_;
    }
    if (!where) {
      auto asked = ask_sentinels_for_master(options_.sentinels, options_.master_name, options_.sentinel_credentials, deadline);
      if (!asked) return fail(asked.error());
      where = *asked;
      std::lock_guard lock(mu_);
      master_ = where;
    }
    auto connection = RedisConnection::open(*where, options_.credentials, deadline);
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

void RedisStore::recheck_master(std::optional<RedisConnection>& pooled, RedisDeadline deadline) {
  auto due = next_recheck_ms_.load();
  auto now = now_ms();
  if (now < due || !next_recheck_ms_.compare_exchange_strong(due, now + kRecheckInterval.count())) return;
  auto asked = ask_sentinels_for_master(options_.sentinels, options_.master_name, options_.sentinel_credentials, deadline);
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

Result<RedisConnection> RedisStore::checkout(bool fresh, RedisDeadline deadline) {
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
  if (pooled) pooled->set_deadline(deadline);
  if (sentinel_mode()) recheck_master(pooled, deadline);
  if (pooled) return std::move(*pooled);
  return connect_to_master(deadline);
}

Result<void> RedisStore::confirm_on_replica(RedisConnection& connection) {
  if (replicas_ == 0) return {};
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connection.deadline() - std::chrono::steady_clock::now());
  // WAIT's own timeout ends a little before the call's, so its answer still arrives in time.
  auto wait_ms = std::to_string(std::clamp(left - std::chrono::milliseconds(50), std::chrono::milliseconds(1), kReplicaWait).count());
  std::array<std::string_view, 3> wait{"WAIT", "1", wait_ms};
  auto reply = connection.run(wait);
  if (!reply) return fail(reply.error());
  if ((*reply)->type != REDIS_REPLY_INTEGER || (*reply)->integer < 1)
    return fail("no replica of Redis at " + connection.address().text() + " confirmed the write");
  return {};
}

Result<RedisReply> RedisStore::command(std::span<const std::string_view> args, Retry retry, Confirm confirm) {
  std::string why;
  auto deadline = call_deadline();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto connection = checkout(attempt > 0, deadline);
    if (!connection) return fail(connection.error());
    auto reply = connection->run(args);
    // Functions are loaded at start, and replicate, but a Redis may lack them all the same (restarted
    // empty, a replica promoted before they reached it, flushed): load them, and call again, once.
    if (reply && is_missing_function(**reply) && load_redis_functions(*connection)) reply = connection->run(args);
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
      // At its maxmemory, Redis (with a noeviction policy) refuses writes: the store is full.
      if (is_error(**reply, "OOM")) return fail(kStoreFull);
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

Result<bool> RedisStore::put(const std::string& id, const Note& note, std::chrono::seconds ttl,
                             const ReceiptHash& receipt) {
  auto stored = put_with_token(id, note, ttl, receipt, nullptr);
  if (!stored) return fail(stored.error());
  return stored->stored;
}

Result<RedisStore::TokenAndStored> RedisStore::put_with_token(const std::string& id, const Note& note,
                                                              std::chrono::seconds ttl, const ReceiptHash& receipt,
                                                              const RateToken* token) {
  auto k = key(id);
  auto rk = receipt_key(id);
  std::string value;
  value.reserve(note.envelope.size() + 1);
  // First byte: the password flag, so the metadata read needs no parsing.
  value += note.has_password ? '1' : '0';
  value += note.envelope;
  auto secs = std::to_string(ttl.count());
  // The receipt outlives an unread note by the keeping time, so it can say "expired".
  auto receipt_secs = std::to_string((ttl + kReceiptKept).count());
  std::vector<std::string_view> args{"FCALL", redis_functions().put, token ? "3" : "2", k, rk};
  if (token) args.push_back(token->key);
  args.insert(args.end(), {value, secs, receipt, receipt_secs});
  if (token) args.push_back(token->per_minute);
  // Sent again, the same call cannot store a second note: at worst it finds the first one and
  // the caller draws another id, leaving an unreachable copy to expire. A token sent again only
  // counts once more.
  auto reply = command(args, Retry::once, Confirm::replica);
  if (!reply) return fail(reply.error());
  const redisReply& r = **reply;
  if (r.type == REDIS_REPLY_INTEGER) return TokenAndStored{{}, r.integer == 1};
  if (token && r.type == REDIS_REPLY_ARRAY && r.elements == 1 && r.element[0]->type == REDIS_REPLY_INTEGER)
    return TokenAndStored{r.element[0]->integer, false};
  return fail("Redis gave an unexpected answer to the store call");
}

Result<std::optional<NoteInfo>> RedisStore::peek(const std::string& id) {
  // The password flag and the lifetime left in one round trip and one consistent view. The
  // function only reads, so it is as safe to send again as a plain read.
  auto k = key(id);
  std::array<std::string_view, 4> args{"FCALL", redis_functions().peek, "1", k};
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

Result<RedisReply> RedisStore::take_token(std::string_view rate_key, std::string_view per_minute) {
  std::array<std::string_view, 5> args{"FCALL", redis_functions().take_token, "1", rate_key, per_minute};
  return command(args, Retry::once, Confirm::no);
}

Result<void> RedisStore::ping() {
  std::array<std::string_view, 1> args{"PING"};
  auto reply = command(args, Retry::once, Confirm::no);
  if (!reply) return fail(reply.error());
  return {};
}

Result<RedisReply> RedisStore::end_note(const std::string& function, const std::string& id, const RateToken* token) {
  auto k = key(id);
  auto rk = receipt_key(id);
  auto wk = watch_key(id);
  auto now = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options_.wall_clock().time_since_epoch()).count());
  std::vector<std::string_view> args{"FCALL", function, token ? "4" : "3", k, rk, wk};
  if (token) args.push_back(token->key);
  args.insert(args.end(), {now, kReceiptKeptSeconds, kChangesChannel, id});
  if (token) args.push_back(token->per_minute);
  // Never sent twice: the note may be gone with the lost answer; a resent open would answer
  // "gone" for a note nobody read, a resent burn "burned" as if someone else had.
  auto reply = command(args, Retry::never, Confirm::replica);
  // This server's own waits are woken directly, not only through the subscription, which may be
  // down. A failure may still have changed the note, so it wakes them too (they look, and see).
  if (!reply || (*reply)->type != REDIS_REPLY_NIL) changes_.announce(id);
  return reply;
}

Result<std::optional<std::string>> RedisStore::take(const std::string& id) {
  auto taken = take_with_token(id, nullptr);
  if (!taken) return fail(taken.error());
  return std::move(taken->envelope);
}

Result<RedisStore::TokenAndNote> RedisStore::take_with_token(const std::string& id, const RateToken* token) {
  auto reply = end_note(redis_functions().take, id, token);
  if (!reply) return fail(reply.error());
  TokenAndNote result;
  if ((*reply)->type == REDIS_REPLY_NIL) return result;
  if (token && (*reply)->type == REDIS_REPLY_INTEGER) {
    result.wait_ms = (*reply)->integer;
    return result;
  }
  auto text = reply_text(**reply);
  if (!text || text->empty()) return fail("Redis gave an unexpected answer to the burning read");
  result.envelope = std::string(text->substr(1));
  return result;
}

Result<std::optional<std::pair<std::string, long long>>> RedisStore::read_receipt(const std::string& function,
                                                                                  const std::string& id) {
  auto k = key(id);
  auto rk = receipt_key(id);
  auto wk = watch_key(id);
  std::array<std::string_view, 7> args{"FCALL", function, "3", k, rk, wk, kWatchSeconds};
  // Both only read, or mark: as safe to send again as a plain read.
  auto reply = command(args, Retry::once, Confirm::no);
  if (!reply) return fail(reply.error());
  const redisReply& r = **reply;
  if (r.type == REDIS_REPLY_NIL) return std::optional<std::pair<std::string, long long>>{};
  std::optional<std::string_view> record;
  if (r.type == REDIS_REPLY_ARRAY && r.elements == 2 && r.element[1]->type == REDIS_REPLY_INTEGER)
    record = reply_text(*r.element[0]);
  if (!record) return fail("Redis gave an unexpected answer to the receipt read");
  return std::optional<std::pair<std::string, long long>>{std::pair{std::string(*record), r.element[1]->integer}};
}

Result<std::optional<Receipt>> RedisStore::checked_receipt(const std::string& function, const std::string& id,
                                                           const ReceiptHash& receipt) {
  auto read = read_receipt(function, id);
  if (!read) return fail(read.error());
  if (!*read) return std::optional<Receipt>{};
  auto record = parse_record((*read)->first, (*read)->second);
  if (!record) return fail("Redis holds a damaged receipt");
  // Compared here rather than in Redis: Lua's string comparison is not constant-time.
  if (!same_receipt(record->hash, receipt)) return std::optional<Receipt>{};
  return std::optional<Receipt>{record->receipt};
}

Result<std::optional<Receipt>> RedisStore::receipt(const std::string& id, const ReceiptHash& receipt) {
  return checked_receipt(redis_functions().read_receipt, id, receipt);
}

Result<std::optional<Receipt>> RedisStore::watch_receipt(const std::string& id, const ReceiptHash& receipt) {
  return checked_receipt(redis_functions().watch, id, receipt);
}

Result<std::optional<BurnOutcome>> RedisStore::burn(const std::string& id, const ReceiptHash& receipt) {
  // The token is checked first, here, for the same reason; a record's hash never changes.
  auto known = this->receipt(id, receipt);
  if (!known) return fail(known.error());
  if (!*known) return std::optional<BurnOutcome>{};
  auto reply = end_note(redis_functions().burn, id, nullptr);
  if (!reply) return fail(reply.error());
  const redisReply& r = **reply;
  if (r.type == REDIS_REPLY_NIL) return std::optional<BurnOutcome>{};  // forgotten meanwhile
  std::optional<ReceiptRecord> record;
  if (r.type == REDIS_REPLY_ARRAY && r.elements == 3 && r.element[1]->type == REDIS_REPLY_INTEGER &&
      r.element[2]->type == REDIS_REPLY_INTEGER)
    if (auto text = reply_text(*r.element[0])) record = parse_record(*text, r.element[1]->integer);
  if (!record) return fail("Redis gave an unexpected answer to the burn");
  return std::optional<BurnOutcome>{BurnOutcome{r.element[2]->integer == 1, record->receipt}};
}

void RedisStore::on_change(ChangeListener listener) {
  bool start = listener && !subscriber_.joinable();
  changes_.set(std::move(listener));
  if (!start) return;
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  subscriber_ = std::thread([this] { listen_for_changes(); });
}

void RedisStore::listen_for_changes() {
  auto stopped = [this](std::chrono::milliseconds pause) {
    pollfd fd{stop_fd_, POLLIN, 0};
    return poll(&fd, 1, static_cast<int>(pause.count())) > 0;
  };
  while (!stopped(std::chrono::milliseconds(0))) {
    // A connection of its own: a subscribed connection can do nothing else.
    auto connection = connect_to_master(call_deadline());
    if (!connection) {
      if (stopped(std::chrono::seconds(1))) return;
      continue;
    }
    std::array<std::string_view, 2> subscribe{"SUBSCRIBE", kChangesChannel};
    auto confirmed = connection->run(subscribe);
    if (!confirmed || (**confirmed).type != REDIS_REPLY_ARRAY) {
      if (stopped(std::chrono::seconds(1))) return;
      continue;
    }
    // Announcements sent while no subscription stood are lost: whoever waits looks again.
    changes_.announce("");
    // A connection frozen on the way (a relay, a dead peer) says nothing and never closes: after a
    // quiet spell it must answer a PING in time, or it is dropped and the subscription made again.
    bool pinged = false;
    for (;;) {
      auto message = connection->receive(stop_fd_, pinged ? kCallTime : options_.subscriber_quiet);
      if (!message) break;  // broken: connect again
      if (!*message) {
        if (stopped(std::chrono::milliseconds(0))) return;
        if (pinged) break;
        connection->set_deadline(call_deadline());
        std::array<std::string_view, 1> ping{"PING"};
        if (!connection->send(ping)) break;
        pinged = true;
        continue;
      }
      pinged = false;  // anything from Redis shows the connection alive, the PING's answer too
      const redisReply& m = ***message;
      if (m.type != REDIS_REPLY_ARRAY || m.elements != 3) continue;
      auto kind = reply_text(*m.element[0]);
      auto id = reply_text(*m.element[2]);
      if (kind == "message" && id && !id->empty()) changes_.announce(*id);
    }
    if (stopped(std::chrono::milliseconds(100))) return;
  }
}

}  // namespace hushlet::noteserver
