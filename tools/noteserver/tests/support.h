#pragma once
// What the note server's and the link opener's tests share: an in-process server on a free loopback
// port, a Redis of their own, and running a program with input.
#include <httplib.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "memory_store.h"
#include "metrics.h"
#include "note_api.h"
#include "note_store.h"
#include "pages.h"

namespace hushlet::noteserver::testing {

const Pages& pages();

// The note server's routes on 127.0.0.1, port chosen by the system.
class RunningServer {
 public:
  explicit RunningServer(NoteStore& store, HttpServerOptions options = {}, RateLimiter* limiter = nullptr,
                         WaitOptions waits = {}, RateLimiter* read_limiter = nullptr);
  int port() const { return server_->port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
  Metrics& metrics() { return metrics_; }
  HttpServer& http() { return *server_; }

 private:
  Metrics metrics_;
  NoteApi api_;
  std::unique_ptr<HttpServer> server_;
};

// A memory store behind every NoteStore call, for tests that watch or hold some of those calls.
class ForwardingStore : public NoteStore {
 public:
  Result<bool> put(const std::string& id, const Note& n, std::chrono::seconds t, const ReceiptHash& r) override {
    return inner_.put(id, n, t, r);
  }
  Result<std::optional<NoteInfo>> peek(const std::string& id) override { return inner_.peek(id); }
  Result<std::optional<std::string>> take(const std::string& id) override { return inner_.take(id); }
  Result<std::optional<Receipt>> receipt(const std::string& id, const ReceiptHash& r) override { return inner_.receipt(id, r); }
  Result<std::optional<BurnOutcome>> burn(const std::string& id, const ReceiptHash& r) override { return inner_.burn(id, r); }
  void on_change(ChangeListener listener) override { inner_.on_change(std::move(listener)); }
  Result<void> ping() override { return inner_.ping(); }
  Result<bool> put_request(const std::string& id, std::chrono::seconds t, const ReceiptHash& r) override {
    return inner_.put_request(id, t, r);
  }
  Result<AnswerOutcome> answer_request(const std::string& id, const std::string& a) override {
    return inner_.answer_request(id, a);
  }
  Result<std::optional<Receipt>> request_receipt(const std::string& id, const ReceiptHash& r) override {
    return inner_.request_receipt(id, r);
  }
  Result<std::optional<FetchOutcome>> fetch_answer(const std::string& id, const ReceiptHash& r) override {
    return inner_.fetch_answer(id, r);
  }
  Result<std::optional<BurnOutcome>> cancel_request(const std::string& id, const ReceiptHash& r) override {
    return inner_.cancel_request(id, r);
  }

 private:
  MemoryStore inner_;
};

// A plain TCP client on 127.0.0.1, for what an HTTP library would never send.
class RawClient {
 public:
  // From 127.0.0.1, or from `from` (any 127.x.y.z is this machine), to stand for another client.
  explicit RawClient(int port, const char* from = nullptr);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool connected() const { return connected_; }
  bool send(std::string_view bytes);
  // True once the server has closed (or reset) the connection; keeps what arrived meanwhile.
  bool closed_by_server();
  // Everything the server sent, read until it closes or `limit` passes.
  std::string reply(std::chrono::milliseconds limit = std::chrono::seconds(2));

 private:
  int fd_;
  bool connected_ = false;
  std::string reply_;
};

class FakeClock {
 public:
  std::chrono::steady_clock::time_point now() const { return start_ + std::chrono::milliseconds(offset_ms_.load()); }
  void advance(std::chrono::seconds by) { offset_ms_ += std::chrono::milliseconds(by).count(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<long long> offset_ms_{0};
};

// redis-server on a free loopback port, without persistence; stopped by the destructor. `options`
// are appended to the command line; with a `config_file` first (which Sentinel needs: it rewrites it).
class RedisProcess {
 public:
  explicit RedisProcess(std::vector<std::string> options = {}, std::string config_file = "");
  ~RedisProcess();
  int port() const { return port_; }
  // Runs one command and returns the reply as text (integers in decimal); for test set-up only.
  std::string command(const std::vector<std::string>& args);
  // Shortens every note's and receipt's remaining lifetime, as if `by` had passed.
  void age_notes(std::chrono::seconds by);
  // Stops the server (SIGTERM, or SIGKILL when `hard`) and waits for it to exit.
  void stop(bool hard = false);
  // Starts it again on the same port, with the same options.
  void start();
  pid_t pid() const { return pid_; }

 private:
  std::vector<std::string> args_;
  int port_;
  pid_t pid_ = -1;
};

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs argv[0] with `input` on standard input and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input);

int free_port();

}  // namespace hushlet::noteserver::testing
