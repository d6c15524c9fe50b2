#pragma once
// One request and its answer as the HTTP layer (http_server.h) and the code that answers it share
// them: plain values, no sockets, so every route can be unit-tested and fuzzed on its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace hushlet::noteserver {

struct HttpRequest {
  std::string_view method;
  std::string_view path;  // without the query
  std::string_view content_type;
  std::string_view body;
  std::string_view client;  // the address the request counts against (client_address.h)
  std::string_view authorization;
  std::size_t length = 0;  // the Content-Length: all admit() knows of the body
};

class HeldAnswer;

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  // A body that outlives the server (the reader page's files), sent without a copy.
  const std::string* lasting_body = nullptr;
  std::optional<long long> retry_after_seconds;
  // Set instead of the rest when the answer comes later (a long wait): see HeldAnswer.
  std::shared_ptr<HeldAnswer> held;
  // For refusals (429, 503…): a short fixed label ("store_full") that logs and metrics carry, so an
  // operator can tell why without the body. A view of a string that lives as long as the program.
  std::string_view reason;

  std::string_view content() const { return lasting_body ? std::string_view(*lasting_body) : std::string_view(body); }
};

// Sent on every answer. The reader page's policy: nothing but this origin, nothing inline. The
// page's address holds the key after '#', which browsers never send; no referrer is sent at all.
inline constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
inline constexpr std::pair<const char*, const char*> kSecurityHeaders[] = {
    {"Content-Security-Policy", kContentSecurityPolicy},
    {"Referrer-Policy", "no-referrer"},
    {"X-Content-Type-Options", "nosniff"},
    {"Cache-Control", "no-store"},
};

// An answer that comes later. The HTTP layer suspends the connection meanwhile, so a held request
// takes no thread, and answer() resumes it from whichever thread learns the answer.
class HeldAnswer {
 public:
  // The handler promises an answer within `limit`; the HTTP layer cuts the connection after that.
  explicit HeldAnswer(std::chrono::milliseconds limit) : limit_(limit) {}

  // The first answer counts; later ones are dropped.
  void answer(HttpResponse response) {
    std::function<void()> resume;
    {
      std::lock_guard lock(mu_);
      if (response_) return;
      response_ = std::move(response);
      resume = std::move(resume_);
    }
    if (resume) resume();
  }

  // For the HTTP layer: `resume` runs once, when the answer is there (at once if it already is).
  void when_answered(std::function<void()> resume) {
    {
      std::lock_guard lock(mu_);
      if (!response_) {
        resume_ = std::move(resume);
        return;
      }
    }
    resume();
  }
  // For whoever answers, before handing the request out: `drop` runs once if the HTTP layer
  // abandons the request (its client hung up), so what it holds goes at once, not at its time.
  void when_abandoned(std::function<void()> drop) {
    std::lock_guard lock(mu_);
    drop_ = std::move(drop);
  }
  // For the HTTP layer: nobody will read the answer. Runs the drop hook once.
  void abandon() {
    std::function<void()> drop;
    {
      std::lock_guard lock(mu_);
      if (abandoned_) return;
      abandoned_ = true;
      drop = std::move(drop_);
    }
    if (drop) drop();
  }
  // For the HTTP layer, once resumed.
  HttpResponse take() {
    std::lock_guard lock(mu_);
    return std::move(*response_);
  }
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  const std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::optional<HttpResponse> response_;
  std::function<void()> resume_;
  std::function<void()> drop_;
  bool abandoned_ = false;
};

// Every refusal has this form: {"error": "<one sentence>"}.
HttpResponse error_response(int status, std::string_view text, std::string_view reason = {});

// What answers the requests of one listening address.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // The route's pattern ("/n/{id}"), never the path: logs and metrics name routes, not notes. A
  // view of a string that lives as long as the program.
  virtual std::string_view route(std::string_view method, std::string_view path) const = 0;
  // Whether answering `route` may wait on something slow (the store). Such requests are answered on
  // a worker thread, never on an HTTP thread, so health checks and static files never wait.
  virtual bool waits(std::string_view /*route*/) const { return false; }
  // The largest body `route` takes, judged from the Content-Length before a byte is read (and
  // within the HTTP layer's own cap); 0 for routes that take none.
  virtual std::size_t max_body(std::string_view /*route*/) const { return SIZE_MAX; }
  // Once the headers are in and before a byte of the body is read (the request's body is empty
  // here): a refusal ends the request, so a refused client never has a body buffered. Runs where
  // handle() runs. Never throws.
  virtual std::optional<HttpResponse> admit(const HttpRequest& /*request*/) { return std::nullopt; }
  // Whether a request on `route` with a body of `length` bytes is admitted by handle() itself,
  // after its body is read, so admit() is not called: where admitting costs a store call of its
  // own, the answer's call can admit too.
  virtual bool admits_late(std::string_view /*route*/, std::size_t /*length*/) const { return false; }
  // Never throws.
  virtual HttpResponse handle(const HttpRequest& request) = 0;
  // The server is stopping: answer every held request now, and hold no more.
  virtual void release_held() {}
};

}  // namespace hushlet::noteserver
