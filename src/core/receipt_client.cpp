/*
 * Talks HTTP to a note server: waits on receipts, burns notes, and creates, reads and withdraws
 * secret requests. A call builds one Request, runs its transfer and turns the status code into an
 * outcome; the bodies it reads go through parse functions that bound size and depth and check
 * types first. The long receipt wait runs on a multi handle, so that another thread can end it
 * through an atomic flag, while the short calls block in curl_easy_perform until they finish or
 * time out. Failures come back as Result errors with a text.
 */
#include "core/receipt_client.h"

#include <curl/curl.h>

#include <atomic>
#include <charconv>
#include <ctime>

#include "core/curl_handles.h"
#include "core/json_limits.h"
#include "core/upload.h"

namespace hushlet {
namespace {

using nlohmann::json;

// A wait answer is an object holding an array of objects, which is 3 levels, so 4 leaves one to
// spare.
constexpr std::size_t kMaxAnswerLevels = 4;
// The server holds a wait for at most a minute; past this it is not answering.
constexpr long kWaitTotalMs = 90'000;
// Also the limit for creating, reading and cancelling requests, not just for burns.
constexpr long kBurnTotalMs = 20'000;
constexpr long kConnectMs = 10'000;

// Reads one state entry. Entries of a wait answer need an id to tell the notes apart; the body of
// a 409 is about the note just asked for, so it is read without one. A missing or unknown state
// gives none rather than a guess.
std::optional<ReceiptAnswer> entry_from_json(const json& j, bool needs_id) {
  if (!j.is_object()) return std::nullopt;
  ReceiptAnswer answer;
  if (needs_id) {
    auto id = j.find("id");
    if (id == j.end() || !id->is_string() || !is_url_token(id->get_ref<const std::string&>())) return std::nullopt;
    answer.id = id->get<std::string>();
  }
  auto state = j.find("state");
  if (state == j.end() || !state->is_string()) return std::nullopt;
  auto kind = j.find("kind");
  answer.request = kind != j.end() && kind->is_string() && kind->get_ref<const std::string&>() == "request";
  // A request whose answer was already handed over is answered, as far as its requester goes.
  if (answer.request && state->get_ref<const std::string&>() == "fetched") {
    answer.state = NoteState::kAnswered;
    return answer;
  }
  auto parsed = state_from_name(state->get_ref<const std::string&>());
  // A server entry may not claim the untracked state; it is dropped like an unknown name.
  if (!parsed || *parsed == NoteState::kUntracked) return std::nullopt;
  answer.state = *parsed;
  if (answer.state == NoteState::kOpened) {
    // A missing or malformed time does not cost the entry: the note still counts as opened, just
    // without a time.
    if (auto at = j.find("openedAt"); at != j.end() && at->is_string()) answer.opened_at = parse_utc(at->get_ref<const std::string&>());
  }
  return answer;
}

// Receipt tokens ride only over https, or plain http to this machine: anyone on the path of a
// plain request could read a token and burn the note or watch it.
bool may_carry_token(std::string_view base) {
  if (base.starts_with("https://")) return true;
  if (!base.starts_with("http://")) return false;
  auto rest = base.substr(7);
  auto host = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  // A bracketed IPv6 address has colons of its own, so it is cut after the bracket: "[::1]:8080"
  // becomes "[::1]".
  if (host.starts_with('[')) host = host.substr(0, host.find(']') + 1);
  else host = host.substr(0, host.find(':'));
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

const char kPlainHttp[] = "Receipts need https: this note server is reached over plain http";

// What the write callback fills during a transfer. The flag lets Request::answer tell a body over
// the limit from a network failure, since curl reports both as a failed transfer.
struct Exchange {
  std::string body;
  bool too_large = false;
  std::size_t limit = kMaxReceiptAnswerBytes;
};

// Refuses the chunk that would pass the limit before storing it, so the buffer never holds more
// than the limit; a body of exactly that size is accepted. The error return makes curl abort the
// transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->body.size() + size * count > ex->limit) {
    ex->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  ex->body.append(data, size * count);
  return size * count;
}

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// One request with the receipt as bearer token. No redirects: the token is for this server only.
class Request {
 public:
  // `base` as recorded; the setting's user name and password go with it again on the wire.
  Request(const std::string& base, const std::string& path, const char* method, const std::string& bearer,
          long total_ms)
      : url_(with_current_userinfo(base) + path) {
    // Global set-up must come before the first easy handle. If that handle cannot be made, the
    // constructor stops here and callers have to test handle() before post() or a transfer.
    init_curl_once();
    handle_.reset(curl_easy_init());
    if (!handle_) return;
    CURL* h = handle_.get();
    // "Expect:" with no value removes the header curl may add to larger posts, which would hold
    // the body back for a 100 Continue reply.
    std::vector<std::string> lines{"content-type: application/json", "accept: application/json", "Expect:"};
    if (!bearer.empty()) lines.push_back("authorization: Bearer " + bearer);
    curl_slist* list = nullptr;
    // curl_slist_append returns null on failure and leaves the old list intact, so the head is
    // replaced only on success and is not leaked.
    for (const auto& line : lines)
      if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
    headers_.reset(list);
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectMs);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_ms);
    // Keeps curl from using signals for timeouts, which does not work well in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // From here on curl holds raw pointers into this object: the error buffer, the exchange, the
    // header list and, after post(), the body. The Request must stay in place until its transfer
    // has ended.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange_);
  }

  CURL* handle() const { return handle_.get(); }
  // Takes effect only for data still to arrive, so it is called before the transfer starts.
  void limit_body(std::size_t bytes) { exchange_.limit = bytes; }

  void post(const std::string& body) {
    // CURLOPT_POSTFIELDS does not copy the data. The text is kept in a member because callers pass
    // a temporary that is gone before the transfer runs.
    body_ = body;
    curl_easy_setopt(handle_.get(), CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(handle_.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  }

  // Takes the result code of the finished transfer. Any HTTP status counts as an answer here, 500
  // included; judging it is left to the caller. The body is moved out, so this is called once per
  // request.
  Result<HttpAnswer> answer(CURLcode rc) {
    if (rc != CURLE_OK) {
      if (exchange_.too_large) return fail("Unexpected server response: the body is larger than " + std::to_string(exchange_.limit) + " bytes");
      // The error buffer is empty unless curl had details to add; then the general text for the
      // code is used.
      return fail(std::string("Network error: ") + (*errbuf_ ? errbuf_ : curl_easy_strerror(rc)));
    }
    HttpAnswer out;
    curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &out.status);
    out.body = std::move(exchange_.body);
    return out;
  }

 private:
  std::string url_;
  CurlPtr<CURL> handle_;
  CurlPtr<curl_slist> headers_;
  std::string body_;
  Exchange exchange_;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

// The multi handle and the flag serve wait() and interrupt() alone. A multi handle must not be
// driven by two threads at once, so waits have to run one at a time. burn() has its own easy
// handle and touches neither member, so it can run beside a wait.
class HttpReceiptServer : public ReceiptServer {
 public:
  HttpReceiptServer() {
    init_curl_once();
    multi_.reset(curl_multi_init());
  }

  Result<std::vector<ReceiptAnswer>> wait(const std::string& base, const std::vector<NoteRef>& notes) override {
    if (!multi_) return fail("Network error: could not create the HTTP client");
    if (!may_carry_token(base)) return fail(kPlainHttp);
    json list = json::array();
    for (const auto& n : notes) {
      json item{{"id", n.id}, {"receipt", n.receipt}};
      if (n.request) item["kind"] = "request";
      list.push_back(std::move(item));
    }
    // The tokens travel in the body here: one request asks about several notes.
    Request request(base, "/api/receipts/wait", "POST", "", kWaitTotalMs);
    if (!request.handle()) return fail("Network error: could not create the HTTP client");
    request.post(json{{"notes", std::move(list)}}.dump());
    auto answer = perform(request);
    if (!answer) return fail(answer.error());
    if (answer->status != 200) return fail("Receipt wait failed (" + std::to_string(answer->status) + ")");
    return parse_wait_answer(answer->body);
  }

  void interrupt() override {
    // The flag is set before the wake-up, so the waiting thread finds it when curl_multi_poll
    // returns. In the other order it could wake, see nothing and go back to sleep.
    interrupted_ = true;
    if (multi_) curl_multi_wakeup(multi_.get());
  }

  Result<BurnAnswer> burn(const std::string& base, const NoteRef& note) override {
    if (!may_carry_token(base)) return fail(kPlainHttp);
    Request request(base, "/api/notes/" + note.id, "DELETE", note.receipt, kBurnTotalMs);
    if (!request.handle()) return fail("Network error: could not create the HTTP client");
    auto answer = request.answer(curl_easy_perform(request.handle()));
    if (!answer) return fail(answer.error());
    switch (answer->status) {
      // Only an explicit success counts as burned. A 409 means too late, and the state in its body
      // is passed on when it can be read; without one the outcome still stands.
      case 200:
      case 204: return BurnAnswer{BurnOutcome::kBurned, std::nullopt};
      case 409: return BurnAnswer{BurnOutcome::kTooLate, parse_receipt_state(answer->body)};
      case 404:
      case 410: return BurnAnswer{BurnOutcome::kUnknown, std::nullopt};
      // Anything else (503 from a busy or failing-over server, a redirect) may not have burned it.
      default: return fail("Burn failed (" + std::to_string(answer->status) + ")");
    }
  }

 private:
  // Runs the transfer on the multi handle, so interrupt() can end it from another thread.
  Result<HttpAnswer> perform(Request& request) {
    CURLM* m = multi_.get();
    // An interrupt that came before the transfer began, or just as the last one finished, is still
    // pending here. It ends this wait at once and is used up by the exchange, so the next wait
    // runs normally.
    if (interrupted_.exchange(false)) return fail(std::string(kInterrupted));
    curl_multi_add_handle(m, request.handle());
    CURLcode done = CURLE_OK;
    bool finished = false;
    while (!finished) {
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        done = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      // Messages are drained before the running count is tested: when the only transfer ends, the
      // count drops to 0 in the same round, and leaving first would lose its result code.
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      // Sleeps on the sockets and curl's own deadline; no periodic wake-up.
      if (curl_multi_poll(m, nullptr, 0, 60'000, nullptr) != CURLM_OK) break;
      if (interrupted_.exchange(false)) {
        // curl wants an easy handle taken off the multi handle before it is cleaned up, and the
        // caller's Request is destroyed soon after this return. The normal way out below does the
        // same.
        curl_multi_remove_handle(m, request.handle());
        return fail(std::string(kInterrupted));
      }
    }
    curl_multi_remove_handle(m, request.handle());
    // If the loop ended without a completion message, no result code exists, so a receive error
    // stands in and the caller gets a network error rather than an empty success.
    return request.answer(finished ? done : CURLE_RECV_ERROR);
  }

  struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::atomic<bool> interrupted_{false};
};

class HttpRequestServer : public RequestServer {
 public:
  Result<CreatedRequest> create(const std::string& base, std::uint64_t ttl_seconds) override {
    Request request(base, "/api/requests", "POST", "", kBurnTotalMs);
    if (!request.handle()) return fail("Network error: could not create the HTTP client");
    request.post(json{{"ttlSeconds", ttl_seconds}}.dump());
    auto answer = request.answer(curl_easy_perform(request.handle()));
    if (!answer) return fail(answer.error());
    // A server without the requests endpoint answers 404 or 405 here; no id has been sent, so it
    // cannot mean an unknown request.
    if (answer->status == 404 || answer->status == 405) return fail("This note server does not take secret requests.");
    if (answer->status == 429) return fail("The note server is busy. Try again in a minute.");
    if (answer->status != 200 && answer->status != 201) return fail("Server error (" + std::to_string(answer->status) + ")");
    return parse_created_request(answer->body);
  }

  Result<FetchedAnswer> fetch_answer(const std::string& base, const NoteRef& ref) override {
    Request request(base, "/api/requests/" + ref.id + "/answer", "GET", ref.receipt, kBurnTotalMs);
    if (!request.handle()) return fail("Network error: could not create the HTTP client");
    // A sealed answer has its own size limit, set in place of the default for state answers.
    request.limit_body(kMaxSealedAnswerBytes);
    auto answer = request.answer(curl_easy_perform(request.handle()));
    if (!answer) return fail(answer.error());
    switch (answer->status) {
      case 200: {
        auto blob = parse_fetched_answer(answer->body);
        if (!blob) return fail(blob.error());
        return FetchedAnswer{FetchOutcome::kAnswer, std::move(*blob)};
      }
      case 409: {
        // The body says why: not answered yet, or its answer already handed over.
        auto j = parse_bounded(answer->body, kMaxReceiptAnswerBytes, kMaxAnswerLevels);
        // value() throws on anything but an object, hence the test before it. A missing "state"
        // yields null, which does not equal "waiting".
        const bool waiting = j && j->is_object() && j->value("state", json()) == "waiting";
        return FetchedAnswer{waiting ? FetchOutcome::kNotYet : FetchOutcome::kGone, ""};
      }
      case 404:
      case 410: return FetchedAnswer{FetchOutcome::kGone, ""};
      default: return fail("Server error (" + std::to_string(answer->status) + ")");
    }
  }

  Result<BurnAnswer> cancel(const std::string& base, const NoteRef& ref) override {
    Request request(base, "/api/requests/" + ref.id, "DELETE", ref.receipt, kBurnTotalMs);
    if (!request.handle()) return fail("Network error: could not create the HTTP client");
    auto answer = request.answer(curl_easy_perform(request.handle()));
    if (!answer) return fail(answer.error());
    switch (answer->status) {
      case 200:
      case 204: return BurnAnswer{BurnOutcome::kBurned, std::nullopt};
      case 409: return BurnAnswer{BurnOutcome::kTooLate, parse_receipt_state(answer->body)};
      // The server no longer has it: expired and swept, or withdrawn. A proxy may say 410.
      case 404:
      case 410: return BurnAnswer{BurnOutcome::kUnknown, std::nullopt};
      default: return fail("Server error (" + std::to_string(answer->status) + ")");
    }
  }
};

}  // namespace

std::unique_ptr<ReceiptServer> make_http_receipt_server() { return std::make_unique<HttpReceiptServer>(); }
std::unique_ptr<RequestServer> make_http_request_server() { return std::make_unique<HttpRequestServer>(); }

Result<CreatedRequest> parse_created_request(std::string_view body) {
  auto j = parse_bounded(body, kMaxReceiptAnswerBytes, kMaxAnswerLevels);
  if (!j) return fail("Unexpected server response: " + j.error());
  if (!j->is_object()) return fail("Unexpected server response: not an object");
  auto id = j->find("id");
  auto receipt = j->find("receipt");
  // Both must be URL tokens: an id is put into request paths and a receipt into a header line as
  // they are, with no escaping.
  if (id == j->end() || !id->is_string() || !is_url_token(id->get_ref<const std::string&>()) || receipt == j->end() ||
      !receipt->is_string() || !is_url_token(receipt->get_ref<const std::string&>()))
    return fail("Server response missing request id");
  CreatedRequest out{id->get<std::string>(), receipt->get<std::string>(), std::nullopt};
  // The expiry is optional; without a readable one the request is still accepted and the field
  // stays unset.
  if (auto at = j->find("expiresAt"); at != j->end() && at->is_string()) out.expires_at = parse_utc(at->get_ref<const std::string&>());
  return out;
}

Result<std::string> parse_fetched_answer(std::string_view body) {
  // The same limit as the transfer in fetch_answer, so a body that got through there is not
  // refused for its size here.
  auto j = parse_bounded(body, kMaxSealedAnswerBytes, kMaxAnswerLevels);
  if (!j) return fail("Unexpected server response: " + j.error());
  auto blob = j->is_object() ? j->find("blob") : j->end();
  if (!j->is_object() || blob == j->end() || !blob->is_string()) return fail("Unexpected server response: no answer");
  return blob->get<std::string>();
}

Result<std::vector<ReceiptAnswer>> parse_wait_answer(std::string_view body) {
  auto j = parse_bounded(body, kMaxReceiptAnswerBytes, kMaxAnswerLevels);
  if (!j) return fail("Unexpected server response: " + j.error());
  auto notes = j->is_object() ? j->find("notes") : j->end();
  if (!j->is_object() || notes == j->end() || !notes->is_array()) return fail("Unexpected server response: no notes");
  std::vector<ReceiptAnswer> out;
  // A bad entry is skipped and the others are kept. The result can thus be shorter than the list
  // asked about, or empty, and must be matched by id, not by position.
  for (const auto& entry : *notes)
    if (auto answer = entry_from_json(entry, true)) out.push_back(std::move(*answer));
  return out;
}

std::optional<ReceiptAnswer> parse_receipt_state(std::string_view body) {
  auto j = parse_bounded(body, kMaxReceiptAnswerBytes, kMaxAnswerLevels);
  if (!j) return std::nullopt;
  return entry_from_json(*j, false);
}

std::optional<std::int64_t> parse_utc(std::string_view text) {
  // 2026-12-16T18:40:05Z
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z')
    return std::nullopt;
  // Reads a fixed-width field and insists that all its characters are used: "1x" stops after one
  // digit and is refused.
  auto number = [&](std::size_t at, std::size_t len, int lo, int hi) -> std::optional<int> {
    int v = 0;
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + len, v);
    if (ec != std::errc() || end != text.data() + at + len || v < lo || v > hi) return std::nullopt;
    return v;
  };
  auto y = number(0, 4, 1970, 2999), mo = number(5, 2, 1, 12), d = number(8, 2, 1, 31);
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  auto h = number(11, 2, 0, 23), mi = number(14, 2, 0, 59), s = number(17, 2, 0, 60);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  std::tm tm{};
  // tm counts years from 1900 and months from 0. 1970-01-01T00:01:40Z becomes year 70, month 0,
  // day 1, and gives 100.
  tm.tm_year = *y - 1900;
  tm.tm_mon = *mo - 1;
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  tm.tm_sec = *s;
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace hushlet
