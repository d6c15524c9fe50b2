// Receipt waits: held without a thread until a note stops waiting, on one server or across servers
// sharing one Redis, and bounded in time and in number.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// Checks over real HTTP how the receipt-wait endpoint holds, wakes, bounds and answers its waits.
// A typical test creates notes, parks a wait on its own thread or raw socket, polls the server's
// metrics until the gauge shows it held, and only then changes a note and times the answer. That
// order matters: a change made before the wait is held would be answered by the first look and
// prove nothing about waking. The race tests leave the gauge out on purpose. The Redis tests
// repeat the pattern with the change and the wait on different servers, and also cut or silence
// the subscription that carries the news.
struct Sent {
  std::string id, receipt;
};

// What a sender does, through one server.
class Sender {
 public:
  explicit Sender(int port) : client_("127.0.0.1", port) { client_.set_read_timeout(20s); }

  // Throws instead of asserting, because gtest's ASSERT macros only work in functions that return
  // void. The lookups with at() throw as well, so a caller never gets a note with its id or
  // receipt missing.
  Sent create(int ttl = 300) {
    auto res = client_.Post("/api/notes", json{{"blob", {{"hasPassword", false}}}, {"ttlSeconds", ttl}}.dump(),
                            "application/json");
    if (!res || res->status != 201) throw std::runtime_error("create failed");
    auto body = json::parse(res->body);
    return {body.at("id"), body.at("receipt")};
  }
  // Returns -1 when no HTTP answer came at all, so a transport failure can't be mistaken for a
  // status the server sent.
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
    // Taken on the thread that made the request, as soon as the call returns. A test may collect
    // the future much later without spoiling the latency it measures.
    SteadyClock::time_point at;
    httplib::Headers headers;
  };
  Answer wait(const std::vector<Sent>& notes) { return wait_raw(body_of(notes)); }
  Answer wait_raw(const std::string& body, const char* type = "application/json") {
    auto res = client_.Post("/api/receipts/wait", body, type);
    Answer a{-1, nullptr, SteadyClock::now(), {}};
    if (!res) return a;
    a.status = res->status;
    // With exceptions turned off, a body that isn't JSON gives a discarded value instead of a
    // throw, so the caller still gets the status and headers to report.
    a.body = json::parse(res->body, nullptr, false);
    a.headers = res->headers;
    return a;
  }
  // Keeps the order and any duplicates of its input: tests compare the answer's entry i with the
  // note they sent at i, and send one note 50 or 51 times to probe the list's limits. Starting
  // from json::array() makes an empty input serialize as an empty list, not as null.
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
  // The notes are captured by value, so the thread doesn't depend on the caller's vector. A future
  // from std::async blocks in its destructor until the thread is done, so a test that returns
  // early on a failed ASSERT still waits for the answer before the server declared above it goes
  // away.
  return std::async(std::launch::async, [port, notes] { return Sender(port).wait(notes); });
}

// Until the server holds `n` waits (the gauge counts them once they are held).
bool held(Metrics& metrics, int n) {
  // The newline makes the match exact: without it, looking for 2 held waits would also accept 20.
  auto line = "hushlet_receipt_waits_held " + std::to_string(n) + "\n";
  // Looks for exactly n, not at least n. If the gauge has already moved past n, this polls for the
  // full 5 seconds and returns false, so callers must ask for the count they expect to settle.
  for (auto until = SteadyClock::now() + 5s; SteadyClock::now() < until; std::this_thread::sleep_for(20ms))
    if (metrics.render(std::nullopt).find(line) != std::string::npos) return true;
  return false;
}

// A missing state reads as an empty string and fails the comparison with a readable message, while
// a missing list or index throws.
std::string state_of(const json& answer, std::size_t i) { return answer.at("notes").at(i).value("state", ""); }

TEST(ReceiptWaitTest, AnOpenOrABurnWakesAHeldWaitWithinASecond) {
  MemoryStore store;
  RunningServer server(store, {}, nullptr, {.longest = 20s});
  Sender sender(server.port());
  // The untouched note gets 600 seconds instead of the default 300, so the lifetime checked at the
  // end can only be its own.
  Sent read = sender.create(), burned = sender.create(), untouched = sender.create(600);

  struct Case {
    const char* what;
    std::vector<Sent> waited;
    std::function<int()> change;
    int status;
    std::vector<std::string> states;
  };
  // The changed note stands second in the first case and first in the second. This shows that a
  // change anywhere in the list ends the wait, and that the answer keeps the request's order
  // instead of putting the changed note first.
  const Case cases[] = {
      {"opened", {untouched, read}, [&] { return sender.open(read); }, 200, {"waiting", "opened"}},
      {"burned", {burned, untouched}, [&] { return sender.burn(burned); }, 204, {"burned", "waiting"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pending = wait_in_background(server.port(), c.waited);
    ASSERT_TRUE(held(server.metrics(), 1));
    ASSERT_EQ(c.change(), c.status);
    // Read after the change has returned. The wait may already have been answered by then, which
    // makes the difference negative and still passes the upper bound.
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
  // The burn is counted once its answer is made, which may come just after the wait's.
  const char* lines[] = {"hushlet_receipt_waits_woken_total 2\n", "hushlet_notes_burned_total 1\n",
                         "route=\"/api/receipts/wait\",status=\"200\"", "route=\"/api/notes/{id}\",status=\"204\""};
  std::string metrics;
  // The last rendering is kept when the time runs out, so the checks below fail with the metrics
  // text that lacked the line.
  for (auto until = SteadyClock::now() + 2s; SteadyClock::now() < until; std::this_thread::sleep_for(20ms)) {
    metrics = server.metrics().render(std::nullopt);
    if (std::ranges::all_of(lines, [&](const char* line) { return metrics.find(line) != std::string::npos; })) break;
  }
  for (const char* line : lines) EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  for (const auto& note : {read, burned}) {
    EXPECT_EQ(metrics.find(note.id), std::string::npos);
    EXPECT_EQ(metrics.find(note.receipt), std::string::npos);
  }

  // Still waiting: its lifetime left, as of the answer.
  auto answer = sender.wait({untouched, read});
  // The opened note beside it makes this wait answer at once. The range leaves two seconds for
  // everything the test did since the note was created with 600.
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
  // Each case is paired with a note that is still waiting, so only the second entry can end the
  // wait. A wrong token for an existing note gives the same "unknown" as an id that doesn't exist,
  // and misshapen values are answered in the same way with a 200, not refused as a bad request.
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

  // These are 51 copies of one note, so the limit must count list entries, not distinct notes.
  // Exactly 50 copies are accepted in the test that counts store reads.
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
  // The body is a valid one, which leaves the content type as the only reason to refuse. Were it
  // accepted, the wait would be held.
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

  // Read before either wait is sent, so a hold of 2 seconds always measures as at least 2 seconds
  // from here. The upper bound of 3.5 seconds leaves room for starting threads and connecting.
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
  // The hold of 3 seconds outlasts the 1 second given to the third connection below, so both
  // places are still taken while it is being watched.
  RunningServer server(store, http, nullptr, {.longest = 3s});
  // Straight into the store: a create's own connection, still finishing on a loaded machine, would
  // take one of the address's two places while the waits connect.
  std::string id = new_note_id().value(), token = new_note_id().value();
  // The store is given the hash of the token, while the wait sends the token itself. Storing the
  // plain token here would make the server answer "unknown" at once.
  ASSERT_TRUE(store.put(id, Note{"{}", false}, 300s, receipt_hash(token)).value());
  Sent note{id, token};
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
  // Nothing opens or burns this note, and the hold would last 20 seconds, so an answer within 3
  // seconds must come from the expiry itself. The state is "expired" and not "unknown", which
  // means the receipt has to outlive the note.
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
  // Stopping may take up to 10 seconds, yet has to finish within 2 although the wait has most of
  // its 20 seconds left. The held wait gets a normal 200 with its current state, not a dropped
  // connection.
  server.http().stop(10s);
  EXPECT_LT(SteadyClock::now() - stopping, 2s);
  auto answer = pending.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(state_of(answer.body, 0), "waiting") << answer.body;
}

// A wait sent by hand, from `from` (any 127.x.y.z), on a connection the test may drop.
std::unique_ptr<testing::RawClient> raw_wait(int port, const char* from, const std::vector<Sent>& notes) {
  // The returned pointer owns the connection, so destroying it is how a test hangs up. Every
  // 127.x.y.z address is loopback, which lets one machine appear as several clients to the
  // per-client limits.
  auto c = std::make_unique<testing::RawClient>(port, from);
  std::string body = Sender::body_of(notes);
  c->send("POST /api/receipts/wait HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
  return c;
}

TEST(ReceiptWaitTest, HeldWaitsAreCappedPerClientAndPerNoteButSettledOnesAreAnsweredAtTheCap) {
  MemoryStore store;
  RunningServer server(store, {}, nullptr, {.longest = 20s, .max_held = 4, .max_held_per_client = 2, .max_held_per_note = 2});
  Sender sender(server.port());
  Sent n1 = sender.create(), n2 = sender.create(), n3 = sender.create(), n4 = sender.create(), read = sender.create();
  ASSERT_EQ(sender.open(read), 200);
  struct Case {
    const char* what;
    const char* from;
    std::vector<Sent> notes;
    std::string status_line;  // empty: held
    const char* reason = "";
  };
  const Case cases[] = {
      {"first of a client", "127.0.5.1", {n1}, ""},
      {"second of a client", "127.0.5.1", {n2}, ""},
      {"third of a client", "127.0.5.1", {n3}, "HTTP/1.1 503", "waits_per_client"},
      {"second on a note", "127.0.5.2", {n1}, ""},
      {"third on a note", "127.0.5.3", {n1}, "HTTP/1.1 503", "waits_per_note"},
      {"fourth in all", "127.0.5.3", {n3}, ""},
      {"fifth in all", "127.0.5.4", {n4}, "HTTP/1.1 503", "waits_full"},
      {"a settled note at the cap", "127.0.5.4", {n4, read}, "HTTP/1.1 200"},
  };
  // Keeps each connection open until the test ends. Letting one go would give its place back and
  // shift the counts the later rows depend on.
  std::vector<std::unique_ptr<testing::RawClient>> open;
  int holding = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open.push_back(raw_wait(server.port(), c.from, c.notes));
    if (c.status_line.empty()) {
      // The exact count also shows that the refused rows in between took no place.
      EXPECT_TRUE(held(server.metrics(), ++holding));
      continue;
    }
    auto reply = open.back()->reply(500ms);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply;
    if (*c.reason) {
      EXPECT_NE(reply.find("Retry-After: 5"), std::string::npos) << reply;
      EXPECT_NE(server.metrics().render(std::nullopt).find("hushlet_http_refusals_total{reason=\"" + std::string(c.reason) + "\"} 1"),
                std::string::npos);
    }
  }
}

TEST(ReceiptWaitTest, AWaitWhoseClientHungUpGivesBackItsPlaceAtOnce) {
  MemoryStore store;
  HttpServerOptions http;
  http.limits.max_connections = 8;  // six may hold waits; two are kept for everything else
  RunningServer server(store, http, nullptr, {.longest = 20s, .max_held = 3});
  Sender sender(server.port());
  Sent note = sender.create();
  {
    std::vector<std::unique_ptr<testing::RawClient>> gone;
    for (int i = 0; i < 3; ++i) gone.push_back(raw_wait(server.port(), "127.0.6.1", {note}));
    ASSERT_TRUE(held(server.metrics(), 3));
  }  // closed, with nothing read
  // With a hold of 20 seconds and a poll of 5, the gauge can only get back to zero if the server
  // notices the closed connections while the waits are held.
  EXPECT_TRUE(held(server.metrics(), 0));
  auto honest = raw_wait(server.port(), "127.0.6.2", {note});
  EXPECT_TRUE(held(server.metrics(), 1));
  EXPECT_NE(server.metrics().render(std::nullopt).find("hushlet_receipt_waits_abandoned_total 3\n"), std::string::npos);
  ASSERT_EQ(sender.open(note), 200);
  EXPECT_TRUE(honest->reply(1s).starts_with("HTTP/1.1 200"));

  // Connections for waits: however many waits the handler would hold, a quarter of the slots stay free.
  RunningServer roomy(store, http, nullptr, {.longest = 20s});
  Sent other = Sender(roomy.port()).create();
  std::vector<std::unique_ptr<testing::RawClient>> holding;
  // Each wait comes from its own address, so the per-client limits stay out of the way and the
  // seventh is refused for want of a connection slot. Of the 8 slots, a quarter (2) is kept free,
  // which leaves 6 for waits. The health check then uses a kept slot.
  for (int i = 0; i < 6; ++i) holding.push_back(raw_wait(roomy.port(), ("127.0.7." + std::to_string(i + 1)).c_str(), {other}));
  ASSERT_TRUE(held(roomy.metrics(), 6));
  auto refused = raw_wait(roomy.port(), "127.0.7.9", {other});
  EXPECT_TRUE(refused->reply(500ms).starts_with("HTTP/1.1 503"));
  httplib::Client health("127.0.0.1", roomy.port());
  auto up = health.Get("/healthz");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200);
}

// Counts the receipt reads a store serves.
class CountingStore final : public testing::ForwardingStore {
 public:
  std::atomic<int> reads{0};
  Result<std::optional<Receipt>> receipt(const std::string& id, const ReceiptHash& r) override {
    // Counted before forwarding, so a read that fails counts too. The counter is atomic because
    // the server may read from several threads while the test looks at it.
    ++reads;
    return ForwardingStore::receipt(id, r);
  }
};

TEST(ReceiptWaitTest, ANoteNamedManyTimesIsReadOncePerWake) {
  CountingStore store;
  // The limit per note is raised to 20 so that every wait below can be held on the same note.
  RunningServer server(store, {}, nullptr, {.longest = 20s, .max_held_per_note = 20});
  Sender sender(server.port());
  Sent note = sender.create();
  std::vector<Sent> fifty(50, note);
  std::vector<std::future<Sender::Answer>> waits;
  for (int i = 0; i < 20; ++i) waits.push_back(wait_in_background(server.port(), fifty));
  ASSERT_TRUE(held(server.metrics(), 20));
  EXPECT_LE(store.reads.load(), 20) << "one read per wait as it starts";
  // Taken once all 20 waits are held, so their starting reads are left out of the count for the
  // wake. Together they name the note 1000 times (20 waits of 50 entries), yet the wake may cost
  // at most 2 reads.
  int before = store.reads;
  ASSERT_EQ(sender.open(note), 200);
  for (auto& w : waits) {
    auto answer = w.get();
    ASSERT_EQ(answer.body.at("notes").size(), 50u);
    EXPECT_EQ(state_of(answer.body, 49), "opened");
  }
  EXPECT_LE(store.reads - before, 2) << "the wake reads the note once for every wait naming it";
}

// Two note servers on one Redis, as behind a balancer.
struct TwoRedisServers {
  // Members are built in this order and destroyed in reverse: Redis must be up before the stores
  // connect, and each server must be gone before the store it refers to.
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
    // Opening and burning succeed with different statuses, so only a lower bound is checked. It
    // still catches the -1 of a request that got no answer.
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
    // The shared counter gives each round to exactly one thread. A thread stops when it draws a
    // number of 48 or more, so the counter ends above kRounds.
    for (int round; (round = next++) < kRounds;) {
      Sent note = sender.create();
      auto pending = wait_in_background(waits_on, {note});
      // From at once to a few milliseconds later: across the wait's registration and first check.
      std::this_thread::sleep_for(std::chrono::microseconds(round % 8 * 500));
      int opened = sender.open(note);
      auto opened_at = SteadyClock::now();
      auto answer = pending.get();
      std::string fault;
      // The time is checked as well as the state, because a wait that missed its wake can still
      // report "opened" from a last look when its hold runs out.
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
  // Joining first means the list of failures can be read below without the lock.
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
  // The waits go to b and the opens to a, so each wake has to travel through Redis.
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
  // Nobody opens or burns the note, so no message can end this wait. An answer well before the 20
  // second hold shows that the returning subscriber looked again.
  EXPECT_LT(answer.at - restarted, 3s);
  EXPECT_EQ(state_of(answer.body, 0), "unknown") << answer.body;
}

// A TCP relay to Redis that can freeze the subscribed connections it carries: they stay open and
// silent, as behind a stuck middlebox. Connections made after the freeze flow.
class FreezingRelay {
 public:
  explicit FreezingRelay(int redis_port) : redis_port_(redis_port) {
    // The address is bound with port 0, so the kernel picks a free port, which getsockname reads
    // back. The socket is listening before the constructor returns, so clients may connect right
    // away even if the accepting thread hasn't run yet.
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_, 64);
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accepting_ = std::thread([this] { accept_loop(); });
  }
  ~FreezingRelay() {
    // The order matters: once the accepting thread has ended, no new pump can be added, so the
    // list can be walked and joined. The listening socket is closed last, when nothing polls it
    // any more.
    stop_ = true;
    accepting_.join();
    for (auto& t : pumps_) t.join();
    close(listen_);
  }
  int port() const { return port_; }
  void freeze_subscribers() { ++freezes_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      // The short timeout lets the loop see stop_ within about 50 ms even when nobody connects.
      if (poll(&p, 1, 50) <= 0) continue;
      int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(redis_port_));
      connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      pumps_.emplace_back([this, client, upstream] { pump(client, upstream); });
    }
  }
  void pump(int client, int upstream) {
    bool subscriber = false;
    int frozen_at = -1;  // the freezes_ count when this one subscribed
    char buffer[16384];
    while (!stop_) {
      // A count is used instead of a flag so that a freeze only hits connections already
      // subscribed. One that subscribed at count 0 is frozen when the count becomes 1, while one
      // that subscribes afterwards records 1 and flows. Connections that never subscribe, such as
      // those carrying ordinary commands, are never frozen.
      if (subscriber && freezes_ > frozen_at) {
        std::this_thread::sleep_for(50ms);  // frozen: nothing passes, nothing closes
        continue;
      }
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(p[i].fd, buffer, sizeof buffer);
        // An end or an error on either side closes both, so the other peer sees the connection end
        // too.
        if (n <= 0) {
          close(client);
          close(upstream);
          return;
        }
        // Only bytes from the client are searched, so a reply that happens to contain the word
        // doesn't mark the connection. The subscribe command itself is still passed on below.
        if (i == 0 && !subscriber && std::string_view(buffer, n).find("SUBSCRIBE") != std::string_view::npos) {
          subscriber = true;
          frozen_at = freezes_;
        }
        (void)!write(p[1 - i].fd, buffer, n);
      }
    }
    close(client);
    close(upstream);
  }

  int redis_port_, port_ = 0, listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> freezes_{0};
  std::thread accepting_;
  std::vector<std::thread> pumps_;  // touched by the accepting thread, then by the destructor once it ended
};

TEST(RedisReceiptWaitTest, ASilentlyDeadSubscriptionLosesNoWake) {
  RedisProcess redis;
  FreezingRelay relay(redis.port());
  // Both through the relay: one that checks its subscription soon, one that would not for a minute.
  auto checking = RedisStore::connect({.address = {"127.0.0.1", relay.port()}, .subscriber_quiet = 300ms}).value();
  auto trusting = RedisStore::connect({.address = {"127.0.0.1", relay.port()}, .subscriber_quiet = 60s}).value();
  auto direct = RedisStore::connect({.address = {"127.0.0.1", redis.port()}}).value();
  RunningServer a{*checking, {}, nullptr, {.longest = 20s}};
  // This server's hold of 2 seconds is far shorter than the minute its store tolerates silence, so
  // the dead subscription won't be replaced while the wait is held.
  RunningServer c{*trusting, {}, nullptr, {.longest = 2s}};
  RunningServer b{*direct, {}, nullptr, {.longest = 20s}};
  Sender on_a(a.port()), on_b(b.port());
  Sent own = on_b.create(), elsewhere = on_b.create(), late = on_b.create();
  // A subscription made after the freeze would flow, so both relayed servers must have subscribed
  // before it for the test to mean anything.
  std::this_thread::sleep_for(300ms);  // every subscription stands
  relay.freeze_subscribers();

  // An open on the server holding the wait wakes it without the subscription.
  auto pending = wait_in_background(a.port(), {own});
  ASSERT_TRUE(held(a.metrics(), 1));
  ASSERT_EQ(on_a.open(own), 200);
  auto opened_at = SteadyClock::now();
  auto answer = pending.get();
  EXPECT_LT(answer.at - opened_at, 1s);
  EXPECT_EQ(state_of(answer.body, 0), "opened") << answer.body;

  // An open elsewhere: the unanswered PING brings a new subscription, which looks again.
  pending = wait_in_background(a.port(), {elsewhere});
  auto timing_out = wait_in_background(c.port(), {late});
  ASSERT_TRUE(held(a.metrics(), 1));
  ASSERT_TRUE(held(c.metrics(), 1));
  ASSERT_EQ(on_b.open(elsewhere), 200);
  ASSERT_EQ(on_b.open(late), 200);
  opened_at = SteadyClock::now();
  answer = pending.get();
  // The bound leaves time for 300 ms of silence, an unanswered PING and a new subscription, yet
  // stays far below the 20 second hold that would otherwise end the wait.
  EXPECT_LT(answer.at - opened_at, 4s);
  EXPECT_EQ(state_of(answer.body, 0), "opened") << answer.body;
  // A wait that hears nothing until its time is up looks once more before answering.
  answer = timing_out.get();
  EXPECT_EQ(state_of(answer.body, 0), "opened") << answer.body;
}

}  // namespace
}  // namespace hushlet::noteserver
