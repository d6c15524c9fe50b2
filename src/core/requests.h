#pragma once
// The requester's side of secret requests: making one on the note server, keeping its private
// key (the desktop's keyring, or memory), watching for its answer in the receipt watcher's wait,
// handing the sealed answer to the page once, and cancelling.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/receipt_client.h"
#include "core/receipts.h"
#include "core/request_list.h"
#include "shell/services.h"

namespace hushlet {

struct RequestHooks {
  std::function<std::int64_t()> now;  // Unix seconds
  // An answer arrived for the request (server, id); `text` is what the user asked for.
  std::function<void(const std::string& server, const std::string& id, const std::string& text)> answered;
  std::function<void(const nlohmann::json& list)> changed;  // the page's list, after every change
  std::function<void()> rewatch;                             // a new request waits
};

// The title and body of the notification for an answered request.
std::pair<std::string, std::string> answered_notice(const std::string& text);

class Requests : public WaitParticipant {
 public:
  // Reads `file` now. `secrets` may be null: keys are then kept in memory only. Waiting requests
  // whose key was kept in memory ended with the run that made them.
  Requests(std::filesystem::path file, std::unique_ptr<RequestServer> server, shell::SecretStore* secrets,
           RequestHooks hooks);

  // Registers a request on `base` and keeps its private key (base64url PKCS#8).
  // {"id","server","keptIn","expiresAt"}, or why not.
  Result<nlohmann::json> create(const std::string& base, const std::string& text, std::uint64_t ttl_seconds,
                                const std::string& private_key);
  nlohmann::json list();
  // The page's list afterwards, or why it was not cancelled.
  Result<nlohmann::json> cancel(const std::string& server, const std::string& id);
  // {"blob","privateKeyPkcs8"}: the sealed answer and the key that opens it. The server gives the
  // answer once; this run keeps it (sealed, in memory) so the page can show it again.
  Result<nlohmann::json> fetch_answer(const std::string& server, const std::string& id);
  // Withdraws, on their servers, the requests that ended when an earlier run quit. Blocking.
  void cancel_orphans();

  std::vector<std::string> waiting_servers(std::int64_t now) override;
  std::vector<NoteRef> waiting_refs(const std::string& server, std::int64_t now, std::size_t max) override;
  bool apply(const std::string& server, const std::vector<ReceiptAnswer>& answers) override;

 private:
  using Key = std::pair<std::string, std::string>;  // server, id
  void save_locked();
  nlohmann::json page_list_locked() const;
  RequestEntry* find_locked(const std::string& server, const std::string& id);
  // Ends a request's key: the keyring's copy and this run's copy.
  void forget_key(const RequestEntry& entry);

  const std::filesystem::path file_;
  const std::unique_ptr<RequestServer> server_;
  shell::SecretStore* const secrets_;
  const RequestHooks hooks_;

  std::mutex lock_;
  std::vector<RequestEntry> requests_;
  std::map<Key, std::string> memory_keys_;  // keys kept in memory, and keys of fetched answers
  std::map<Key, std::string> answers_;      // sealed answers fetched in this run
  std::vector<RequestEntry> orphans_;
};

}  // namespace hushlet
