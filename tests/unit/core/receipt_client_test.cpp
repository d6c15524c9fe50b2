/*
 * Checks the HTTP client for receipts against a real server on the loopback interface: what it
 * sends, how it reads answers and what it refuses to do. A test sets `LoopbackServer::handle`,
 * calls `wait` or `burn` on the client and looks at the result, and at `last` for the request that
 * arrived. The handler runs on the server's threads while the test's thread sits in the call, so
 * answers are prepared before the call. The last test covers the time parser alone.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/receipt_client.h"

namespace hushlet {
namespace {

using namespace std::chrono_literals;

// A loopback server whose one handler the test writes; it records the last request.
class LoopbackServer {
 public:
  // Has to be set before the first request, since calling an empty `std::function` throws. It
  // isn't locked, so replace it only between requests.
  std::function<void(const httplib::Request&, httplib::Response&)> handle;

  LoopbackServer() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock covers the copy alone and not the handler, so `last` doesn't have to wait for a
        // handler that is holding its answer back.
        std::lock_guard guard(lock_);
        last_ = req;
      }
      handle(req, res);
    };
    server_.Post(".*", record);
    server_.Delete(".*", record);
    // Binding comes before the thread starts, so the port is known and `base` is valid as soon as
    // the constructor is done. The system picks a free port, so tests running side by side don't
    // collide.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LoopbackServer() {
    // `stop` makes the listening call return, which lets the join end. Destroying a thread that
    // was not joined would terminate the program.
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Request last() {
    std::lock_guard guard(lock_);
    return last_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  httplib::Request last_;
};

// Eight entries go out and six come back. `e` is dropped for a state that doesn't exist and `f/..`
// for its id, while `g` stays opened and merely loses a time that can't be read. One bad entry
// doesn't spoil the others.
TEST(ReceiptClient, WaitsOnTheListedNotesAndReadsTheirStates) {
  LoopbackServer server;
  server.handle = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"notes":[{"id":"a","state":"opened","openedAt":"2026-12-16T18:40:05Z"},
                                 {"id":"b","state":"waiting","expiresIn":120},{"id":"c","state":"expired"},
                                 {"id":"d","state":"burned"},{"id":"e","state":"eaten"},{"id":"f/..","state":"burned"},
                                 {"id":"g","state":"opened","openedAt":"yesterday"},{"id":"h","state":"unknown"}]})",
                    "application/json");
  };
  auto client = make_http_receipt_server();
  auto answer = client->wait(server.base(), {{"a", "tok-a"}, {"b", "tok_b"}});
  ASSERT_TRUE(answer) << answer.error();
  // The client was asked about `a` and `b` alone but passes on `c`, `d`, `g` and `h` as well, so
  // matching answers to notes is up to its caller.
  EXPECT_EQ(*answer, (std::vector<ReceiptAnswer>{{"a", NoteState::kOpened, 1797446405},
                                                 {"b", NoteState::kWaiting, {}},
                                                 {"c", NoteState::kExpired, {}},
                                                 {"d", NoteState::kBurned, {}},
                                                 {"g", NoteState::kOpened, {}},
                                                 {"h", NoteState::kUnknown, {}}}));
  const auto req = server.last();
  EXPECT_EQ(req.path, "/api/receipts/wait");
  // Both sides are parsed, so the order of keys and the spacing don't matter.
  EXPECT_EQ(nlohmann::json::parse(req.body),
            nlohmann::json::parse(R"({"notes":[{"id":"a","receipt":"tok-a"},{"id":"b","receipt":"tok_b"}]})"));
  // A wait covers several notes, each with its own token, so the tokens travel in the body; `burn`
  // uses the header for its single one.
  EXPECT_FALSE(req.has_header("Authorization"));
}

TEST(ReceiptClient, ReportsAServerThatDoesNotHoldWaitsAsAFailure) {
  LoopbackServer server;
  for (auto [status, body, error] : std::vector<std::tuple<int, std::string, std::string>>{
           {404, R"({"error":"not found"})", "Receipt wait failed (404)"},
           {200, "<html>", "Unexpected server response: "},
           {200, R"({"notes":{}})", "Unexpected server response: no notes"},
           {200, std::string(100, '[') + std::string(100, ']'), "Unexpected server response: nested deeper"},
           {200, "\"" + std::string(kMaxReceiptAnswerBytes, 'x') + "\"", "Unexpected server response: the body is larger"},
       }) {
    // The cases are a wrong status, a body that isn't JSON, a `notes` that isn't an array, 100
    // nested arrays, and a string whose two quotes bring it 2 bytes over the limit.
    server.handle = [&](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    };
    auto answer = make_http_receipt_server()->wait(server.base(), {{"a", "t"}});
    ASSERT_FALSE(answer) << body;
    EXPECT_TRUE(answer.error().starts_with(error)) << answer.error();
  }
}

TEST(ReceiptClient, SendsNoTokenOverPlainHttpExceptToThisMachine) {
  auto client = make_http_receipt_server();
  // Refused before anything is sent: these addresses are never reached (192.0.2.0/24 is for documentation).
  for (std::string base : {"http://192.0.2.1:9", "http://notes.example", "http://127.0.0.1@192.0.2.1", "ftp://192.0.2.1"}) {
    // In the third address the loopback address stands before the `@`, where it is user
    // information; the host is what follows. A check that only looked at how the address begins
    // would let the token out.
    SCOPED_TRACE(base);
    auto waited = client->wait(base, {{"a", "t"}});
    ASSERT_FALSE(waited);
    EXPECT_TRUE(waited.error().starts_with("Receipts need https")) << waited.error();
    auto burned = client->burn(base, {"a", "t"});
    ASSERT_FALSE(burned);
    EXPECT_TRUE(burned.error().starts_with("Receipts need https")) << burned.error();
  }
  // Loopback over plain http is this machine: asked as usual.
  LoopbackServer server;
  server.handle = [](const httplib::Request&, httplib::Response& res) { res.set_content(R"({"notes":[]})", "application/json"); };
  EXPECT_TRUE(client->wait(server.base(), {{"a", "t"}}));
}

TEST(ReceiptClient, ConcurrentInterruptEndsAHeldWaitAtOnce) {
  LoopbackServer server;
  std::atomic<bool> release{false};
  server.handle = [&](const httplib::Request&, httplib::Response& res) {
    // Holds the answer for up to 500 × 10 ms = 5 s, well over the 2 s allowed below, so a wait
    // that ignored the interrupt would fail the test.
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
    res.set_content(R"({"notes":[]})", "application/json");
  };
  auto client = make_http_receipt_server();
  std::thread stopper([&] {
    // Gives the wait time to reach the server, since the interrupt is meant to hit a request under
    // way.
    std::this_thread::sleep_for(200ms);
    client->interrupt();
  });
  const auto start = std::chrono::steady_clock::now();
  auto answer = client->wait(server.base(), {{"a", "t"}});
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  // Lets the handler leave its loop now instead of running out its 5 seconds.
  release = true;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kInterrupted);
  EXPECT_LT(took, 2s);
}

TEST(ReceiptClient, BurnsWithTheReceiptAsBearerTokenAndReadsEachAnswer) {
  LoopbackServer server;
  int status = 204;
  std::string body;
  // Reads `status` and `body` by reference, so the test scripts the next answer just by assigning
  // to them.
  server.handle = [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    if (status == 302) res.set_header("Location", "/elsewhere");
    if (!body.empty()) res.set_content(body, "application/json");
  };
  auto client = make_http_receipt_server();
  auto burned = client->burn(server.base(), {"abc", "tok"});
  ASSERT_TRUE(burned) << burned.error();
  EXPECT_EQ(burned->outcome, BurnOutcome::kBurned);
  const auto req = server.last();
  EXPECT_EQ(req.method, "DELETE");
  EXPECT_EQ(req.path, "/api/notes/abc");
  EXPECT_EQ(req.get_header_value("Authorization"), "Bearer tok");

  status = 409;
  body = R"({"state":"opened","openedAt":"2026-12-16T18:40:05Z"})";
  burned = client->burn(server.base(), {"abc", "tok"});
  ASSERT_TRUE(burned);
  EXPECT_EQ(burned->outcome, BurnOutcome::kTooLate);
  // The id is empty because the answer to a burn doesn't name the note; the caller knows which one
  // it asked about.
  EXPECT_EQ(burned->state, (ReceiptAnswer{"", NoteState::kOpened, 1797446405}));

  // With no body, the status alone has to be enough: 404 and 410 are a successful answer with the
  // outcome unknown, not an error.
  body.clear();
  for (int gone : {404, 410}) {
    status = gone;
    auto answer = client->burn(server.base(), {"abc", "tok"});
    ASSERT_TRUE(answer) << gone << ": " << answer.error();
    EXPECT_EQ(answer->outcome, BurnOutcome::kUnknown) << gone;
  }
  // The token is for this server: a redirect is not followed.
  for (int refused : {302, 500, 503}) {
    status = refused;
    EXPECT_EQ(client->burn(server.base(), {"abc", "tok"}).error(), "Burn failed (" + std::to_string(refused) + ")");
  }
  // Nothing is expected to listen on port 1. The address is loopback, so it passes the https rule
  // and the failure comes from connecting.
  EXPECT_TRUE(client->burn("http://127.0.0.1:1", {"abc", "tok"}).error().starts_with("Network error: "));
}

TEST(ReceiptClient, ReadsOnlyWellFormedUtcTimes) {
  EXPECT_EQ(parse_utc("1970-01-01T00:00:00Z"), 0);
  // 20803 whole days × 86400 s plus 67205 s for 18:40:05 give 1797446405.
  EXPECT_EQ(parse_utc("2026-12-16T18:40:05Z"), 1797446405);
  // In order: no `Z`, a space for the `T`, month 13, hour 24, a sign in the year, a letter in the
  // seconds, nothing at all, and one second before the epoch, which would be negative.
  for (const char* bad : {"2026-12-16T18:40:05", "2026-12-16 18:40:05Z", "2026-13-16T18:40:05Z", "2026-12-16T24:00:00Z",
                          "+026-12-16T18:40:05Z", "2026-12-16T18:40:5xZ", "", "1969-12-31T23:59:59Z"})
    EXPECT_EQ(parse_utc(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace hushlet
