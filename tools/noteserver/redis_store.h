#pragma once
// Notes kept in Redis: Redis enforces the lifetime (SET … EX) and the single read (GETDEL), so
// several server processes may share one Redis.
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "note_store.h"

struct redisContext;
struct redisReply;

namespace hushlet::noteserver {

class RedisStore final : public NoteStore {
 public:
  // Connects once to check that Redis answers; fails with a sentence when it doesn't.
  static Result<std::unique_ptr<RedisStore>> connect(std::string host, int port);
  ~RedisStore() override;

  Result<bool> put(const std::string& id, const Note& note, std::chrono::seconds ttl) override;
  Result<std::optional<bool>> has_password(const std::string& id) override;
  Result<std::optional<std::string>> take(const std::string& id) override;

  // Redis's own key for a note id, for tests that inspect Redis directly.
  static std::string key(std::string_view id);

 private:
  struct ReplyDeleter {
    void operator()(redisReply* r) const;
  };
  using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

  RedisStore(std::string host, int port);
  Result<redisContext*> open_connection();
  // One command on a pooled connection; a connection that failed is dropped, not reused.
  Result<Reply> command(std::span<const std::string_view> args);

  std::string host_;
  int port_;
  std::mutex mu_;
  std::vector<redisContext*> idle_;  // hiredis contexts are single-threaded: one per request at a time
};

}  // namespace hushlet::noteserver
