#pragma once
// Asking a note server what became of notes: the held receipt wait and the sender's burn.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sent_list.h"
#include "shell/result.h"

namespace hushlet {

struct NoteRef {
  std::string id;
  std::string receipt;
  bool request = false;  // a secret request the user asked for, not a note they sent
};

// One note's state in a server's answer; opened_at is set for an opened note.
struct ReceiptAnswer {
  std::string id;
  NoteState state = NoteState::kWaiting;
  std::optional<std::int64_t> opened_at;
  bool request = false;  // the server named it a request ("kind":"request")
  bool operator==(const ReceiptAnswer&) const = default;
};

// kTooLate: the note had already ended; `state` says how, when the server said. kUnknown: the
// server does not know it (404, or 410 from a server that says "gone").
enum class BurnOutcome { kBurned, kTooLate, kUnknown };
struct BurnAnswer {
  BurnOutcome outcome = BurnOutcome::kBurned;
  std::optional<ReceiptAnswer> state;
};

// A request registered on a server: its id, the token that asks about it, and when it ends.
struct CreatedRequest {
  std::string id;
  std::string receipt;
  std::optional<std::int64_t> expires_at;
};

// kAnswer: the sealed answer (the server has deleted it); kNotYet: nothing answered it yet;
// kGone: the server does not know it (unknown, expired, cancelled or already fetched).
enum class FetchOutcome { kAnswer, kNotYet, kGone };
struct FetchedAnswer {
  FetchOutcome outcome = FetchOutcome::kGone;
  std::string blob;
};

// The failure text of a wait that interrupt() cut short.
inline constexpr std::string_view kInterrupted = "interrupted";

class ReceiptServer {
 public:
  virtual ~ReceiptServer() = default;
  // POST {base}/api/receipts/wait: returns when one of `notes` is no longer waiting, or after the
  // server's bound with all still waiting. Only one wait at a time, from one thread.
  virtual Result<std::vector<ReceiptAnswer>> wait(const std::string& base, const std::vector<NoteRef>& notes) = 0;
  // Makes a wait under way (or the next one) end at once with kInterrupted. Any thread.
  virtual void interrupt() = 0;
  // DELETE {base}/api/notes/{id} with the receipt as bearer token. Any thread.
  virtual Result<BurnAnswer> burn(const std::string& base, const NoteRef& note) = 0;
};

// The requester's calls for a secret request, each with the request's token as bearer.
class RequestServer {
 public:
  virtual ~RequestServer() = default;
  // POST {base}/api/requests.
  virtual Result<CreatedRequest> create(const std::string& base, std::uint64_t ttl_seconds) = 0;
  // GET {base}/api/requests/{id}/answer: the server deletes the answer as it hands it over.
  virtual Result<FetchedAnswer> fetch_answer(const std::string& base, const NoteRef& request) = 0;
  // DELETE {base}/api/requests/{id}.
  virtual Result<BurnAnswer> cancel(const std::string& base, const NoteRef& request) = 0;
};

std::unique_ptr<ReceiptServer> make_http_receipt_server();
std::unique_ptr<RequestServer> make_http_request_server();

inline constexpr std::size_t kMaxReceiptAnswerBytes = 64 * 1024;
inline constexpr std::size_t kMaxWaitNotes = 50;
// A sealed answer: a note's worth of text, sealed and base64url-encoded, with room to spare.
inline constexpr std::size_t kMaxSealedAnswerBytes = 1024 * 1024;

// {"notes":[{"id","state",…},…]}: the entries this program understands; unknown states and
// malformed entries are left out. Fails when the answer as a whole is not such an object.
Result<std::vector<ReceiptAnswer>> parse_wait_answer(std::string_view body);
// {"id","receipt","expiresAt"} from a request's create answer.
Result<CreatedRequest> parse_created_request(std::string_view body);
// {"blob":"…"} from an answer fetch: the blob's text, or why it is not one.
Result<std::string> parse_fetched_answer(std::string_view body);
// One {"state",…} object, as a wait entry or a 409 burn answer carries it.
std::optional<ReceiptAnswer> parse_receipt_state(std::string_view body);

// "YYYY-MM-DDTHH:MM:SSZ" as Unix seconds.
std::optional<std::int64_t> parse_utc(std::string_view text);

}  // namespace hushlet
