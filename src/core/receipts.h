#pragma once
// The sender's side of read receipts: the sent list in memory and in sent.json, the watcher that
// holds one receipt wait at a time while a note waits, and the sender's burn.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/receipt_client.h"
#include "core/sent_list.h"

namespace hushlet {

struct ReceiptHooks {
  std::function<std::int64_t()> now;  // Unix seconds
  std::function<void(const std::string& title, const std::string& body)> notify;
  std::function<void(const nlohmann::json& list)> changed;  // the page's list, after every change
};

// The notification for a note that was opened, and for one that ran out unread: title and body.
std::pair<std::string, std::string> opened_notice(std::int64_t created_at, std::int64_t opened_at);
std::pair<std::string, std::string> expired_notice(std::uint64_t ttl_seconds);

// The pause after the n-th failure in a row (n ≥ 1): one minute, doubling, at most fifteen.
std::chrono::seconds backoff_after(unsigned failures);

// Another list whose items ride in the watcher's one wait (the secret requests the user asked
// for). Called from the watcher with its own lock held: it must not call back into Receipts.
class WaitParticipant {
 public:
  virtual ~WaitParticipant() = default;
  virtual std::vector<std::string> waiting_servers(std::int64_t now) = 0;
  virtual std::vector<NoteRef> waiting_refs(const std::string& server, std::int64_t now, std::size_t max) = 0;
  // The server's answer about those items; whether anything changed.
  virtual bool apply(const std::string& server, const std::vector<ReceiptAnswer>& answers) = 0;
};

class Receipts {
 public:
  // Reads `file` now; a missing or damaged one starts an empty list.
  Receipts(std::filesystem::path file, std::unique_ptr<ReceiptServer> server, ReceiptHooks hooks);
  ~Receipts();
  Receipts(const Receipts&) = delete;
  Receipts& operator=(const Receipts&) = delete;

  // Before start(): the participant's waiting items join every wait.
  void join(WaitParticipant* participant);
  // The participant has a new waiting item: the wait under way asks again with it.
  void rewatch();

  // The watcher's thread; it sleeps without a timer while nothing waits. stop() ends a wait under
  // way and joins it.
  void start();
  void stop();

  // After a share: remembers the note, untracked when the server gave no receipt.
  void record(const std::string& server, const std::string& id, const std::optional<std::string>& receipt,
              std::uint64_t ttl_seconds, std::string_view source);
  nlohmann::json list();
  // Burns a waiting note on its server (the number the page's list gives that server); the page's
  // list afterwards, or the reason it was not burned.
  Result<nlohmann::json> burn(std::uint64_t server, const std::string& id);
  bool notify_opened();
  Result<bool> set_notify_opened(bool on);

  // One round of the watcher: one wait on one server's waiting notes, its answer applied. How
  // long to pause before the next round, or none when nothing waits.
  std::optional<std::chrono::seconds> watch_once();

 private:
  void run();
  bool any_waiting_locked(std::int64_t now) const;
  void save_locked();
  // Applies the server's states; the notices to show and whether anything changed.
  bool apply(const std::string& server, const std::vector<ReceiptAnswer>& answers);
  void announce(const nlohmann::json& list);

  const std::filesystem::path file_;
  const std::unique_ptr<ReceiptServer> server_;
  const ReceiptHooks hooks_;
  WaitParticipant* participant_ = nullptr;

  std::mutex lock_;
  std::condition_variable wake_;
  SentFile sent_;
  ServerTags tags_;
  bool stopping_ = false;
  bool in_wait_ = false;  // from the moment a round chose its notes until its wait returned
  // Per server, so one that is down delays only its own notes: failures in a row, and the time
  // (hooks_.now()) before which it is not asked again.
  std::map<std::string, unsigned> failures_;
  std::map<std::string, std::int64_t> retry_at_;
  // Per server, where the next round's notes start when more than one wait's worth are waiting.
  std::map<std::string, std::size_t> next_from_;
  std::size_t turn_ = 0;  // which server's notes the next round asks about
  std::thread thread_;
};

}  // namespace hushlet
