// Receipt waits: held without a thread until a note stops waiting, on one server or across servers
// sharing one Redis, and bounded in time and in number.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "memory_store.h"
#include "note_id.h"
#include "receipt.h"
#include "redis_store.h"
#include "support.h"

namespace hushlet::noteserver {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::RedisProcess;
using testing::RunningServer;
using SteadyClock = std::chrono::steady_clock;

struct Sent {
  std::string id, receipt;
};

// What a sender does, through one server.
class Sender {
 public:
  explicit Sender(int port) : client_("127.0.0.1", port) { client_.set_read_timeout(20s); }

  Sent create(int ttl = 300) {
    auto res = client_.Post("/api/notes", json{{"blob", {{"hasPassword", false}}}, {"ttlSeconds", ttl}}.dump(),
                            "application/json");
    if (!res || res->status != 201) throw std::runtime_error("create failed");
    auto body = json::parse(res->body);
    return {body.at("id"), body.at("receipt")};
  }
  int open(const Sent& note) {
    auto res = client_.Post(("/api/notes/" + note.id + "/open").c_str());
    return res ? res->status : -1;
  }
  int burn(const Sent& note) {
    auto res = client_.Delete(("/api/notes/" + note.id).c_str(), {{"Authorization", "Bearer " + note.receipt}});
    return res ? res->status : -1;
  }
  // The answer's status, body (null when not JSON) and when it came.
  struct Answer {
    int status = -1;
    json body;
    SteadyClock::time_point at;
    httplib::Headers headers;
  };
  Answer wait(const std::vector<Sent>& notes) { return wait_raw(body_of(notes)); }
  Answer wait_raw(const std::string& body, const char* type = "application/json") {
    auto res = client_.Post("/api/receipts/wait", body, type);
    Answer a{-1, nullptr, SteadyClock::now(), {}};
    if (!res) return a;
    a.status = res->status;
    a.body = json::parse(res->body, nullptr, false);
    a.headers = res->headers;
    return a;
  }
  static std::string body_of(const std::vector<Sent>& notes) {
    json list = json::array();
    for (const auto& n : notes) list.push_back({{"id", n.id}, {"receipt", n.receipt}});
    return json{{"notes", list}}.dump();
  }

 private:
  httplib::Client client_;
};

// A wait on a connection and thread of its own.
std::future<Sender::Answer> wait_in_background(int port, std::vector<Sent> notes) {
  return std::async(std::launch::async, [port, notes] { return Sender(port).wait(notes); });
}

// Until the server holds `n` waits (the gauge counts them once they are held).
bool held(Metrics& metrics, int n) {
  auto line = "hushlet_receipt_waits_held " + std::to_string(n) + "\n";
  for (auto until = SteadyClock::now() + 5s; SteadyClock::now() < until; std::this_thread::sleep_for(20ms))
    if (metrics.render(std::nullopt).find(line) != std::string::npos) return true;
  return false;
}

std::string state_of(const json& answer, std::size_t i) { return answer.at("notes").at(i).value("state", ""); }

TEST(ReceiptWaitTest, AnOpenOrABurnWakesAHeldWaitWithinASecond) {
  MemoryStore store;
  RunningServer server(store, {}, nullptr, {.longest = 20s});
  Sender sender(server.port());
  Sent read = sender.create(), burned = sender.create(), untouched = sender.create(600);

  struct Case {
    const char* what;
    std::vector<Sent> waited;
    std::function<int()> change;
    int status;
    std::vector<std::string> states;
  };
  const Case cases[] = {
      {"opened", {untouched, read}, [&] { return sender.open(read); }, 200, {"waiting", "opened"}},
      {"burned", {burned, untouched}, [&] { return sender.burn(burned); }, 204, {"burned", "waiting"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pending = wait_in_background(server.port(), c.waited);
    ASSERT_TRUE(held(server.metrics(), 1));
    ASSERT_EQ(c.change(), c.status);
    auto changed_at = SteadyClock::now();
    auto answer = pending.get();
    EXPECT_LT(answer.at - changed_at, 1s);
    ASSERT_EQ(answer.status, 200) << answer.body;
    ASSERT_EQ(answer.body.at("notes").size(), 2u) << answer.body;
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(answer.body["notes"][i].value("id", ""), c.waited[i].id);
      EXPECT_EQ(state_of(answer.body, i), c.states[i]) << answer.body;
    }
  }
  // Counted, and named by route pattern only: never an id or a token.
  std::string metrics = server.metrics().render(std::nullopt);
  for (const char* line : {"hushlet_receipt_waits_woken_total 2\n", "hushlet_notes_burned_total 1\n",
                           "route=\"/api/receipts/wait\",status=\"200\"", "route=\"/api/notes/{id}\",status=\"204\""})
    EXPECT_NE(metrics.find(line), std::string::npos) << line;
  for (const auto& note : {read, burned}) {
    EXPECT_EQ(metrics.find(note.id), std::string::npos);
    EXPECT_EQ(metrics.find(note.receipt), std::string::npos);
  }

  // Still waiting: its lifetime left, as of the answer.
  auto answer = sender.wait({untouched, read});
  EXPECT_GE(answer.body["notes"][0].value("expiresIn", -1), 598) << answer.body;
  EXPECT_LE(answer.body["notes"][0].value("expiresIn", -1), 600) << answer.body;
  EXPECT_TRUE(answer.body["notes"][1].contains("openedAt")) << answer.body;
}

TEST(ReceiptWaitTest, AnswersAtOnceWhenANoteIsNotWaitingOrUnknown) {
  MemoryStore store;
  RunningServer server(store, {}, nullptr, {.longest = 20s});
  Sender sender(server.port());
  Sent waiting = sender.create(), opened = sender.create();
  ASSERT_EQ(sender.open(opened), 200);

  struct Case {
    const char* what;
    Sent note;
    std::string state;
  };
  const Case cases[] = {
      {"opened", opened, "opened"},
      {"unknown id", {"AAAAAAAAAAAAAAAAAAAAAA", waiting.receipt}, "unknown"},
      {"another note's token", {waiting.id, opened.receipt}, "unknown"},
      {"misshapen token", {waiting.id, "x"}, "unknown"},
      {"misshapen id", {"../x", waiting.receipt}, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto started = SteadyClock::now();
    auto answer = sender.wait({waiting, c.note});
    EXPECT_LT(answer.at - started, 1s);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(state_of(answer.body, 0), "waiting");
    EXPECT_EQ(answer.body["notes"][1].value("id", ""), c.note.id);
    EXPECT_EQ(state_of(answer.body, 1), c.state) << answer.body;
  }

  std::vector<Sent> fifty_one(51, waiting);
  const std::pair<const char*, std::string> refused[] = {
      {"not JSON", "{\"notes\": ["},
      {"no list", "{}"},
      {"an empty list", R"({"notes": []})"},
      {"more than 50 notes", Sender::body_of(fifty_one)},
      {"nested past a note", R"({"notes": [{"id": [[]], "receipt": "x"}]})"},
      {"a token that is not a string", R"({"notes": [{"id": "x", "receipt": 1}]})"},
      {"a kind that is neither note nor request", R"({"notes": [{"id": "x", "receipt": "y", "kind": "file"}]})"},
  };
  for (const auto& [what, body] : refused) {
    SCOPED_TRACE(what);
    auto answer = sender.wait_raw(body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_TRUE(answer.body.contains("error")) << answer.body;
  }
  EXPECT_EQ(sender.wait_raw(Sender::body_of({waiting}), "text/plain").status, 415);
}

TEST(ReceiptWaitTest, HeldWaitsAreBoundedInTimeAndInNumber) {
  MemoryStore store;
  HttpServerOptions http;
  // Shorter than the hold: a held request keeps its connection past the usual body deadline.
  http.limits.body_timeout = 1s;
  RunningServer server(store, http, nullptr, {.longest = 2s, .max_held = 2});
  Sender sender(server.port());
  Sent note = sender.create();

  auto started = SteadyClock::now();
  auto first = wait_in_background(server.port(), {note});
  auto second = wait_in_background(server.port(), {note});
  ASSERT_TRUE(held(server.metrics(), 2));
  auto refused = sender.wait({note});
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.headers.count("Retry-After"), 1u);

  for (auto* pending : {&first, &second}) {
    auto answer = pending->get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(state_of(answer.body, 0), "waiting") << answer.body;
    EXPECT_GE(answer.at - started, 2s);
    EXPECT_LT(answer.at - started, 3500ms);
  }
  // Answered waits make room again.
  auto again = wait_in_background(server.port(), {note});
  EXPECT_TRUE(held(server.metrics(), 1));
  EXPECT_EQ(again.get().status, 200);
}

TEST(ReceiptWaitTest, HeldWaitsCountAgainstTheConnectionsPerClient) {
  MemoryStore store;
  HttpServerOptions http;
  http.limits.max_connections_per_client = 2;
  RunningServer server(store, http, nullptr, {.longest = 3s});
  Sender sender(server.port());
  Sent note = sender.create();
  auto first = wait_in_background(server.port(), {note});
  auto second = wait_in_background(server.port(), {note});
  ASSERT_TRUE(held(server.metrics(), 2));
  // The two held waits are all this address may have open.
  testing::RawClient third(server.port());
  third.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(third.reply(1s).find("200"), std::string::npos);
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
}

TEST(ReceiptWaitTest, AnExpiringNoteEndsTheWaitSoonAfterItsEnd) {
  MemoryStore store;
  RunningServer server(store, {}, nullptr, {.longest = 20s});
  // Shorter than the API allows, straight into the store.
  std::string id = new_note_id().value(), token = new_note_id().value();
  ASSERT_TRUE(store.put(id, Note{"{}", false}, 1s, receipt_hash(token)).value());
  auto started = SteadyClock::now();
  auto answer = Sender(server.port()).wait({{id, token}});
  EXPECT_EQ(state_of(answer.body, 0), "expired") << answer.body;
  EXPECT_LT(answer.at - started, 3s);
}

TEST(ReceiptWaitTest, StoppingTheServerAnswersHeldWaitsAtOnce) {
  MemoryStore store;
  RunningServer server(store, {}, nullptr, {.longest = 20s});
  Sent note = Sender(server.port()).create();
  auto pending = wait_in_background(server.port(), {note});
  ASSERT_TRUE(held(server.metrics(), 1));
  auto stopping = SteadyClock::now();
  server.http().stop(10s);
  EXPECT_LT(SteadyClock::now() - stopping, 2s);
  auto answer = pending.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(state_of(answer.body, 0), "waiting") << answer.body;
}

// Two note servers on one Redis, as behind a balancer.
struct TwoRedisServers {
  RedisProcess redis;
  std::unique_ptr<RedisStore> store_a = RedisStore::connect({.address = {"127.0.0.1", redis.port()}}).value();
  std::unique_ptr<RedisStore> store_b = RedisStore::connect({.address = {"127.0.0.1", redis.port()}}).value();
  RunningServer a{*store_a, {}, nullptr, {.longest = 20s}};
  RunningServer b{*store_b, {}, nullptr, {.longest = 20s}};
};

TEST(RedisReceiptWaitTest, AChangeOnOneServerWakesAWaitHeldByAnother) {
  TwoRedisServers servers;
  Sender on_a(servers.a.port()), on_b(servers.b.port());
  Sent read = on_a.create(), burned = on_a.create();

  struct Case {
    const char* what;
    RunningServer& holder;
    Sent note;
    std::function<int()> change;
    std::string state;
  };
  const Case cases[] = {
      {"opened on A, held by B", servers.b, read, [&] { return on_a.open(read); }, "opened"},
      {"burned on B, held by A", servers.a, burned, [&] { return on_b.burn(burned); }, "burned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pending = wait_in_background(c.holder.port(), {c.note});
    ASSERT_TRUE(held(c.holder.metrics(), 1));
    EXPECT_GE(c.change(), 200);
    auto changed_at = SteadyClock::now();
    auto answer = pending.get();
    EXPECT_LT(answer.at - changed_at, 1s);
    EXPECT_EQ(state_of(answer.body, 0), c.state) << answer.body;
  }
}

// Opens sent while their waits are still being registered and checked: each wait must end
// "opened" at once, whichever of the two comes first. A lost wake-up would show as a wait held to
// its bound; `changes` is where the opens go (the waits' own server, or another on the same Redis).
void expect_no_wake_is_lost(int waits_on, int changes_on) {
  constexpr int kRounds = 48, kAtOnce = 8;
  std::atomic<int> next{0};
  std::vector<std::string> failures;
  std::mutex failures_mu;
  auto run = [&] {
    Sender sender(changes_on);
    for (int round; (round = next++) < kRounds;) {
      Sent note = sender.create();
      auto pending = wait_in_background(waits_on, {note});
      // From at once to a few milliseconds later: across the wait's registration and first check.
      std::this_thread::sleep_for(std::chrono::microseconds(round % 8 * 500));
      int opened = sender.open(note);
      auto opened_at = SteadyClock::now();
      auto answer = pending.get();
      std::string fault;
      if (opened != 200) fault = "open answered " + std::to_string(opened);
      else if (answer.status != 200 || state_of(answer.body, 0) != "opened") fault = "answer " + answer.body.dump();
      else if (answer.at - opened_at > 1s) fault = "answered only after the open by " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(answer.at - opened_at).count()) + " ms";
      if (!fault.empty()) {
        std::lock_guard lock(failures_mu);
        failures.push_back("round " + std::to_string(round) + ": " + fault);
      }
    }
  };
  std::vector<std::thread> senders;
  for (int i = 0; i < kAtOnce; ++i) senders.emplace_back(run);
  for (auto& t : senders) t.join();
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

TEST(ReceiptWaitTest, AnOpenRacingTheWaitsRegistrationIsNeverLost) {
  MemoryStore store;
  RunningServer server(store, {}, nullptr, {.longest = 5s});
  expect_no_wake_is_lost(server.port(), server.port());
}

TEST(RedisReceiptWaitTest, AnOpenOnAnotherServerRacingTheWaitsRegistrationIsNeverLost) {
  RedisProcess redis;
  auto store_a = RedisStore::connect({.address = {"127.0.0.1", redis.port()}}).value();
  auto store_b = RedisStore::connect({.address = {"127.0.0.1", redis.port()}}).value();
  RunningServer a{*store_a, {}, nullptr, {.longest = 5s}};
  RunningServer b{*store_b, {}, nullptr, {.longest = 5s}};
  expect_no_wake_is_lost(b.port(), a.port());
}

TEST(RedisReceiptWaitTest, AWaitLooksAgainAfterTheSubscriptionWasLost) {
  TwoRedisServers servers;
  Sent note = Sender(servers.a.port()).create();
  auto pending = wait_in_background(servers.b.port(), {note});
  ASSERT_TRUE(held(servers.b.metrics(), 1));
  // Without persistence a restarted Redis has lost the note and its receipt; what changed while no
  // subscription stood is looked up again once the subscriber is back.
  servers.redis.stop();
  servers.redis.start();
  auto restarted = SteadyClock::now();
  auto answer = pending.get();
  EXPECT_LT(answer.at - restarted, 3s);
  EXPECT_EQ(state_of(answer.body, 0), "unknown") << answer.body;
}

}  // namespace
}  // namespace hushlet::noteserver
