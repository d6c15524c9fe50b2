#pragma once
// Notes kept in Redis: Redis enforces the lifetime (SET … EX) and the single read (GETDEL), so
// several server processes may share one Redis. With Sentinel the store follows the master
// through failovers. Each note's receipt is a second key in the note's hash slot, changed by the
// same function call that removes the note; the call then publishes the id, so every server
// sharing the Redis hears of it. Every operation is one call of a Redis function
// (redis_functions.h): one round trip.
#include <atomic>
#include <memory>
#include <thread>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "note_store.h"
#include "redis_connection.h"

namespace hushlet::noteserver {

struct RedisOptions {
  RedisAddress address{};  // the Redis, when no sentinels are given
  std::vector<RedisAddress> sentinels{};  // otherwise: ask these where the master `master_name` is
  std::string master_name{};
  RedisCredentials credentials{};           // for the Redis servers
  RedisCredentials sentinel_credentials{};  // for the sentinels (their own requirepass)
  WallClock wall_clock = std::chrono::system_clock::now;  // for "openedAt"
  // How long the subscription may stay silent before a PING checks it is still alive.
  std::chrono::milliseconds subscriber_quiet{5000};
};

class RedisStore final : public NoteStore {
 public:
  // Without talking to Redis yet: each operation connects when it needs a connection, so a store
  // made before Redis is up starts working once it is.
  static std::unique_ptr<RedisStore> create(RedisOptions options);
  // Connects once to check that Redis answers (and is the master); fails with a sentence when not.
  Result<void> check();
  // create() and check(): fails when Redis does not answer now.
  static Result<std::unique_ptr<RedisStore>> connect(RedisOptions options);
  ~RedisStore() override;

  Result<bool> put(const std::string& id, const Note& note, std::chrono::seconds ttl, const ReceiptHash& receipt) override;
  Result<std::optional<NoteInfo>> peek(const std::string& id) override;
  Result<std::optional<std::string>> take(const std::string& id) override;
  Result<std::optional<Receipt>> receipt(const std::string& id, const ReceiptHash& receipt) override;
  Result<std::optional<Receipt>> watch_receipt(const std::string& id, const ReceiptHash& receipt) override;
  Result<std::optional<BurnOutcome>> burn(const std::string& id, const ReceiptHash& receipt) override;
  // Requests (redis_requests.cpp).
  Result<bool> put_request(const std::string& id, std::chrono::seconds ttl, const ReceiptHash& receipt) override;
  Result<AnswerOutcome> answer_request(const std::string& id, const std::string& answer) override;
  Result<std::optional<Receipt>> request_receipt(const std::string& id, const ReceiptHash& receipt) override;
  Result<std::optional<FetchOutcome>> fetch_answer(const std::string& id, const ReceiptHash& receipt) override;
  Result<std::optional<BurnOutcome>> cancel_request(const std::string& id, const ReceiptHash& receipt) override;
  // Subscribes to the changes channel on a connection of its own, from a thread of its own.
  void on_change(ChangeListener listener) override;
  Result<void> ping() override;

  // Redis's own keys for a note id, for tests that inspect Redis directly.
  static std::string key(std::string_view id);
  static std::string receipt_key(std::string_view id);
  // Set while a wait somewhere may be held on the note: only then do its open and burn publish.
  static std::string watch_key(std::string_view id);
  static std::string request_key(std::string_view id);
  static std::string request_receipt_key(std::string_view id);
  // Where the functions announce the ids of notes opened or burned while watched.
  static constexpr char kChangesChannel[] = "hushlet:receipts";

  // Takes a token from the rate limit's bucket at `rate_key` (a limit of `per_minute`), under the
  // same deadline, pooling and failover as the note operations; it may be sent twice when its
  // answer is lost (it only counts). -1 when allowed, else the milliseconds until a token.
  Result<RedisReply> take_token(std::string_view rate_key, std::string_view per_minute);

  // A client's token to take in the same call as a note.
  struct RateToken {
    std::string key;  // its bucket
    std::string per_minute;
  };
  struct TokenAndNote {
    std::optional<long long> wait_ms;      // refused: no note was taken
    std::optional<std::string> envelope;  // allowed: the note, nullopt when gone
  };
  // take() after the client's token, in one round trip; the note stays when the token is refused.
  Result<TokenAndNote> take_with_token(const std::string& id, const RateToken* token);
  struct TokenAndStored {
    std::optional<long long> wait_ms;  // refused: nothing was stored
    bool stored = false;               // as put()'s answer
  };
  // put() after the client's token, in one round trip.
  Result<TokenAndStored> put_with_token(const std::string& id, const Note& note, std::chrono::seconds ttl,
                                        const ReceiptHash& receipt, const RateToken* token);

  // How long one store operation may take in all, whatever Redis does.
  static constexpr std::chrono::milliseconds kCallTime{2000};

 private:
  // Whether a command may be sent again after its connection broke without an answer.
  enum class Retry { once, never };
  // Whether a write must reach a replica before it counts (only when the master has replicas).
  enum class Confirm { no, replica };

  explicit RedisStore(RedisOptions options);
  bool sentinel_mode() const { return !options_.sentinels.empty(); }

  Result<RedisReply> command(std::span<const std::string_view> args, Retry retry, Confirm confirm);
  // A pooled connection that is still open, or a new one to the master; `fresh` skips the pool.
  Result<RedisConnection> checkout(bool fresh, RedisDeadline deadline);
  Result<RedisConnection> connect_to_master(RedisDeadline deadline);
  void checkin(RedisConnection connection);
  // After a failure: drop the pool and, with Sentinel, ask where the master is on the next use.
  void forget_master();
  // With Sentinel, at most once a second: has the master moved, is it still a master?
  void recheck_master(std::optional<RedisConnection>& pooled, RedisDeadline deadline);
  Result<void> confirm_on_replica(RedisConnection& connection);
  // Calls the open or burn function, which ends the note and its receipt's waiting together.
  Result<RedisReply> end_note(const std::string& function, const std::string& id, const RateToken* token);
  // The receipt record and the note's PTTL, read together (by `function`: read_receipt or watch).
  Result<std::optional<std::pair<std::string, long long>>> read_receipt(const std::string& function, const std::string& id);
  Result<std::optional<Receipt>> checked_receipt(const std::string& function, const std::string& id, const ReceiptHash& receipt);
  // Calls a request function that changes a request and announces it: its two keys, then
  // the time now, the receipt's keeping time, the channel and the id, then `extra`.
  Result<RedisReply> change_request(const std::string& function, const std::string& id, std::string_view extra = {});
  // Keeps a subscription to kChangesChannel until stopped, connecting again after failures.
  void listen_for_changes();

  const RedisOptions options_;
  std::mutex mu_;
  std::optional<RedisAddress> master_;  // under mu_; empty with Sentinel until asked
  std::vector<RedisConnection> idle_;   // under mu_; hiredis contexts are one request at a time
  std::atomic<int> replicas_{0};        // replicas the master last said it has
  std::atomic<std::int64_t> next_recheck_ms_{0};

  ChangeAnnouncer changes_;
  int stop_fd_ = -1;  // an eventfd that ends the subscriber
  std::thread subscriber_;
};

}  // namespace hushlet::noteserver
