// The server under traffic a hostile peer would send, over loopback: slow and oversized requests,
// floods of creates and opens, and a stop while a client dawdles.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "memory_store.h"
#include "server_options.h"
#include "support.h"

extern char** environ;

namespace hushlet::noteserver {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::RawClient;

constexpr char kNote[] = R"({"blob":{"hasPassword":false,"ciphertext":"AAAA"},"ttlSeconds":300})";

// Sends one piece every `every` until the server cuts the connection or `give_up` passes; returns
// how long the server let it go on.
std::chrono::milliseconds dawdle(int port, std::string start, std::string piece, std::chrono::milliseconds every,
                                 std::chrono::milliseconds give_up) {
  RawClient c(port);
  auto began = Steady::now();
  c.send(start);
  while (Steady::now() - began < give_up) {
    if (!c.send(piece) || c.closed_by_server()) break;
    std::this_thread::sleep_for(every);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - began);
}

TEST(HostileTrafficTest, SlowHeadersAndBodiesNeitherDelayOthersNorStayForever) {
  MemoryStore store;
  HttpServerOptions options;
  options.limits.header_timeout = 1s;
  options.limits.body_timeout = 1s;
  testing::RunningServer server(store, options);
  int port = server.port();

  // Twenty clients, more than any thread pool: half drip headers, half drip a body.
  std::vector<std::thread> slow;
  std::vector<std::chrono::milliseconds> lasted(20);
  for (int i = 0; i < 20; ++i) {
    slow.emplace_back([&, i] {
      lasted[i] = i % 2 ? dawdle(port, "GET /healthz HTTP/1.1\r\nHost: x\r\n", "X-Slow: 1\r\n", 200ms, 6s)
                        : dawdle(port,
                                 "POST /api/notes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                 "Content-Length: 100000\r\n\r\n",
                                 " ", 200ms, 6s);
    });
  }
  std::this_thread::sleep_for(500ms);
  httplib::Client client("127.0.0.1", port);
  for (int i = 0; i < 3; ++i) {
    auto began = Steady::now();
    auto res = client.Post("/api/notes", kNote, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 201);
    EXPECT_LT(Steady::now() - began, 1s);
  }
  for (auto& t : slow) t.join();
  // Each was cut at its deadline (1 s, checked every 100 ms), long before it would have given up.
  for (auto took : lasted) EXPECT_LT(took, 3s);
}

TEST(HostileTrafficTest, HeadersPastTheCapAreRefusedWithoutBeingKept) {
  MemoryStore store;
  testing::RunningServer server(store);
  std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";

  std::string modest = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  for (int i = 0; i < 16; ++i) modest += line;
  RawClient fine(server.port());
  fine.send(modest + "\r\n");
  EXPECT_TRUE(fine.reply().starts_with("HTTP/1.1 200")) << fine.reply();

  // What kept 300 MB before: header lines without end. The server stops reading after its cap.
  RawClient flood(server.port());
  flood.send("GET /healthz HTTP/1.1\r\nHost: x\r\n");
  std::size_t sent = 0;
  while (sent < 200u * 1024 * 1024 && flood.send(line)) sent += line.size();
  EXPECT_LT(sent, 16u * 1024 * 1024);
  std::string reply = flood.reply();
  EXPECT_TRUE(reply.empty() || reply.starts_with("HTTP/1.1 431")) << reply.substr(0, 100);
  EXPECT_TRUE(httplib::Client("127.0.0.1", server.port()).Get("/healthz"));
}

TEST(HostileTrafficTest, CreatesAndOpensAreLimitedPerClient) {
  MemoryStore store;
  testing::FakeClock clock;
  struct Case {
    const char* what;
    std::string trusted;
    // The X-Forwarded-For of the flood, of another client, and whether that one gets through.
    std::string flood, other;
    bool other_passes;
  };
  const Case cases[] = {
      {"no proxy: the header is ignored", {}, "10.0.0.1", "10.0.0.2", false},
      {"trusted proxy: clients count apart", {"127.0.0.1"}, "10.0.0.1", "10.0.0.2", true},
      {"trusted proxy: only the hop it added counts", {"127.0.0.1"}, "10.0.0.1", "10.0.0.2, 10.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryRateLimiter limiter(3, [&] { return clock.now(); });
    HttpServerOptions options;
    options.trusted_proxies = *parse_trusted_proxies(c.trusted);
    testing::RunningServer server(store, options, &limiter);
    httplib::Client client("127.0.0.1", server.port());
    auto post = [&](const std::string& path, const std::string& from) {
      // An open takes no body.
      return client.Post(path.c_str(), {{"X-Forwarded-For", from}}, path.ends_with("/open") ? "" : kNote,
                         "application/json");
    };
    std::string id;
    for (int i = 0; i < 3; ++i) {  // the burst: creates and opens draw on the same allowance
      auto res = i == 2 ? post("/api/notes/" + id + "/open", c.flood) : post("/api/notes", c.flood);
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, i == 2 ? 200 : 201) << res->body;
      if (i == 0) id = json::parse(res->body).at("id");
    }
    auto limited = post("/api/notes", c.flood);
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 429);
    EXPECT_EQ(limited->get_header_value("Retry-After"), "20");  // 3 a minute: one every 20 s
    EXPECT_EQ(limited->get_header_value("Cache-Control"), "no-store");
    EXPECT_TRUE(json::parse(limited->body).contains("error"));
    EXPECT_EQ(post("/api/notes/" + id + "/open", c.flood)->status, 429);
    // Looking is never limited: the reader page and /meta stay available.
    EXPECT_EQ(client.Get(("/api/notes/" + id + "/meta").c_str(), {{"X-Forwarded-For", c.flood}})->status, 404);
    EXPECT_EQ(post("/api/notes", c.other)->status, c.other_passes ? 201 : 429);

    clock.advance(20s);
    EXPECT_EQ(post("/api/notes", c.flood)->status, 201);
  }
}

// Polls /metrics (counted once an answer has gone out) until every line is there.
std::string metrics_with(Metrics& metrics, const NoteStore& store, const std::vector<std::string>& lines) {
  std::string text;
  for (int tries = 0; tries < 100; ++tries) {
    text = metrics.render(store.expired_notes());
    if (std::ranges::all_of(lines, [&](const std::string& l) { return text.find(l) != std::string::npos; })) break;
    std::this_thread::sleep_for(20ms);
  }
  return text;
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(HostileTrafficTest, FramingAProxyCouldReadDifferentlyIsRefusedOnceAndTheConnectionClosed) {
  MemoryStore store;
  testing::RunningServer server(store);
  // Each hides a second request where a proxy that framed the first differently would see one.
  const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string heads[] = {
      "POST /api/notes HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 40\r\n\r\n{}",
      "POST /api/notes HTTP/1.1\r\nHost: x\r\nContent-Length : 40\r\n\r\n",
      "POST /api/notes HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n\r\n",
      "POST /api/notes HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\nTransfer-Encoding: chunked\r\n\r\n",
      "GET /healthz HTTP/1.1\r\n\r\n",
  };
  for (const auto& head : heads) {
    SCOPED_TRACE(head);
    RawClient c(server.port());
    c.send(head + smuggled);
    std::string reply = c.reply();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
    EXPECT_EQ(count(reply, "HTTP/1.1 "), 1u) << reply;  // the hidden request is never answered
    EXPECT_NE(reply.find("X-Content-Type-Options: nosniff"), std::string::npos) << reply;
    EXPECT_TRUE(c.closed_by_server());
  }
  // A Content-Length that is not a number is refused by the HTTP library before our code sees it
  // (with its own body); what matters is that nothing behind it is answered.
  for (std::string bad : {"-1", "+2", "0x10", "1e23"}) {
    SCOPED_TRACE(bad);
    RawClient c(server.port());
    c.send("POST /api/notes HTTP/1.1\r\nHost: x\r\nContent-Length: " + bad + "\r\n\r\n" + smuggled);
    std::string reply = c.reply();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
    EXPECT_EQ(reply.find("200 OK"), std::string::npos) << reply;
  }
  // What the library refuses on its own is counted too.
  RawClient(server.port()).send("GET /healthz HTTP/2.0\r\nHost: x\r\n\r\n");
  RawClient(server.port()).send("GET /" + std::string(40000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n");
  std::vector<std::string> expected = {
      "hushlet_http_refusals_total{reason=\"bad_framing\"} 5\n",
      "hushlet_http_requests_total{route=\"unparsed\",status=\"505\"} 1\n",
      "hushlet_http_requests_total{route=\"unparsed\",status=\"414\"} 1\n",
  };
  auto text = metrics_with(server.metrics(), store, expected);
  for (const auto& line : expected) EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

TEST(HostileTrafficTest, AFullMemoryStoreRefusesWithItsReasonUntilANoteLeaves) {
  struct Case {
    const char* what;
    MemoryStoreLimits limits;
  };
  const Case cases[] = {
      {"by notes", {.max_notes = 2}},
      {"by bytes", {.max_bytes = 2 * (22 + std::string_view(R"({"hasPassword":false,"ciphertext":"AAAA"})").size())}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryStore store(std::chrono::steady_clock::now, std::chrono::system_clock::now, c.limits);
    testing::RunningServer server(store);
    httplib::Client client("127.0.0.1", server.port());
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) ids.push_back(json::parse(client.Post("/api/notes", kNote, "application/json")->body).at("id"));
    auto full = client.Post("/api/notes", kNote, "application/json");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, 503);
    EXPECT_EQ(json::parse(full->body).at("error"), "Note storage is full: try again later");
    EXPECT_EQ(client.Post(("/api/notes/" + ids[0] + "/open").c_str())->status, 200);
    EXPECT_EQ(client.Post("/api/notes", kNote, "application/json")->status, 201);
    auto text = metrics_with(server.metrics(), store, {"hushlet_http_refusals_total{reason=\"store_full\"} 1\n"});
    EXPECT_NE(text.find("hushlet_http_refusals_total{reason=\"store_full\"} 1\n"), std::string::npos) << text;
  }
}

TEST(HostileTrafficTest, ReceiptsOfEndedNotesCountAgainstTheirOwnCap) {
  // Opened notes leave the store but their receipts stay a day: create-and-open pairs must not grow
  // memory without bound while each create still answers 201.
  MemoryStore store(std::chrono::steady_clock::now, std::chrono::system_clock::now, {.max_receipts = 2});
  testing::RunningServer server(store);
  httplib::Client client("127.0.0.1", server.port());
  for (int i = 0; i < 2; ++i) {
    std::string id = json::parse(client.Post("/api/notes", kNote, "application/json")->body).at("id");
    EXPECT_EQ(client.Post(("/api/notes/" + id + "/open").c_str())->status, 200);
  }
  EXPECT_EQ(store.size(), 0u);
  auto full = client.Post("/api/notes", kNote, "application/json");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 503);
  EXPECT_EQ(json::parse(full->body).at("error"), "Note storage is full: try again later");
}

TEST(HostileTrafficTest, EachRouteTakesAtMostItsOwnBodyJudgedFromTheHeaders) {
  MemoryStore store;
  HttpServerOptions options;
  options.limits.max_buffered_body_bytes = kMaxBodyBytes;  // one withheld note-sized body fills it
  testing::RunningServer server(store, options);
  const std::string id(22, 'A');
  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"a wait over 16 KiB", "POST /api/receipts/wait HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 16385\r\n\r\n", 413},
      {"a wait of 16 KiB", "POST /api/receipts/wait HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 16384\r\n\r\n", 0},
      {"an open with a body", "POST /api/notes/" + id + "/open HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n", 413},
      {"a GET with a body", "GET /api/notes/" + id + "/meta HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", 413},
      {"a DELETE with a body", "DELETE /api/notes/" + id + " HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(server.port());
    client.send(c.head);
    auto reply = client.reply(500ms);
    if (c.status) {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(c.status))) << reply;
    } else {
      EXPECT_EQ(reply, "");  // admitted: the server waits for the body
    }
  }
  // A note-sized wait body is refused before it takes any of the budget, so it can't hold out notes.
  RawClient withholding(server.port());
  withholding.send("POST /api/receipts/wait HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(kMaxBodyBytes) + "\r\n\r\n{");
  std::this_thread::sleep_for(200ms);
  std::string note = R"({"blob":{"hasPassword":false,"ciphertext":")" + std::string(kMaxBodyBytes - 100, 'A') + R"("},"ttlSeconds":300})";
  httplib::Client other("127.0.0.1", server.port());
  auto created = other.Post("/api/notes", note, "application/json");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201) << created->body;
}

TEST(HostileTrafficTest, MetaAndReceiptReadsHaveABudgetOfTheirOwn) {
  MemoryStore store;
  MemoryRateLimiter limiter(3), reads(4);
  testing::RunningServer server(store, {}, &limiter, {}, &reads);
  httplib::Client client("127.0.0.1", server.port());
  auto created = json::parse(client.Post("/api/notes", kNote, "application/json")->body);
  std::string id = created.at("id"), receipt = created.at("receipt");
  httplib::Headers bearer{{"Authorization", "Bearer " + receipt}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(client.Get(("/api/notes/" + id + "/meta").c_str())->status, 200);
    EXPECT_EQ(client.Get(("/api/notes/" + id + "/receipt").c_str(), bearer)->status, 200);
  }
  auto limited = client.Get(("/api/notes/" + id + "/meta").c_str());
  EXPECT_EQ(limited->status, 429);
  EXPECT_TRUE(limited->has_header("Retry-After"));
  EXPECT_EQ(client.Get(("/api/notes/" + id + "/receipt").c_str(), bearer)->status, 429);
  // Reads spent nothing of the budget for creates and opens.
  EXPECT_EQ(client.Post(("/api/notes/" + id + "/open").c_str())->status, 200);
}

// A store whose calls hang while `frozen`, as a Redis stopped with SIGSTOP.
class FreezableStore final : public testing::ForwardingStore {
 public:
  void freeze(bool on) {
    {
      std::lock_guard lock(mu_);
      frozen_ = on;
    }
    thawed_.notify_all();
  }
  Result<bool> put(const std::string& id, const Note& n, std::chrono::seconds t, const ReceiptHash& r) override {
    hold();
    return ForwardingStore::put(id, n, t, r);
  }
  Result<void> ping() override {
    hold();
    return ForwardingStore::ping();
  }

 private:
  void hold() {
    std::unique_lock lock(mu_);
    thawed_.wait(lock, [this] { return !frozen_; });
  }
  std::mutex mu_;
  std::condition_variable thawed_;
  bool frozen_ = false;
};

TEST(HostileTrafficTest, ReadinessIsAnsweredAtOnceWhileTheStoreIsFrozen) {
  FreezableStore store;
  HttpServerOptions options;
  options.limits.workers = 2;
  std::vector<std::thread> creates;
  {
    testing::RunningServer server(store, options);
    // Thaws before the server stops, also when an assertion returns early: a stop waits for
    // workers, and frozen ones never finish.
    struct Thaw {
      FreezableStore& store;
      std::vector<std::thread>& creates;
      ~Thaw() {
        store.freeze(false);
        for (auto& t : creates) t.join();
      }
    } thaw{store, creates};
    store.freeze(true);
    for (int i = 0; i < 6; ++i)
      creates.emplace_back([port = server.port()] {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(10s);
        c.Post("/api/notes", kNote, "application/json");
      });
    std::this_thread::sleep_for(200ms);  // the creates hold every worker, and queue
    httplib::Client probe("127.0.0.1", server.port());
    for (auto expected : {200, 503}) {
      auto asked = Steady::now();
      auto res = probe.Get("/readyz");
      ASSERT_TRUE(res);
      EXPECT_LT(Steady::now() - asked, 300ms);
      if (expected == 503) EXPECT_EQ(res->status, 503) << "a check that hangs makes the server not ready";
      std::this_thread::sleep_for(2500ms);
    }
  }
}

// Keep-alive connections from `clients` addresses, `each` from every one, each having asked once.
std::vector<std::unique_ptr<RawClient>> hold_connections(int port, int clients, int each) {
  std::vector<std::unique_ptr<RawClient>> held;
  for (int a = 0; a < clients; ++a) {
    std::string from = "127.0.1." + std::to_string(a + 1);
    for (int i = 0; i < each; ++i) {
      auto c = std::make_unique<RawClient>(port, from.c_str());
      c->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
      held.push_back(std::move(c));
    }
  }
  return held;
}

TEST(HostileTrafficTest, ClientsHoldingManyConnectionsLeaveRoomForOthers) {
  struct Case {
    const char* what;
    std::string trusted;
    int clients;  // each opening 16, more than its share of 8
  };
  const Case cases[] = {
      {"seventeen addresses", {}, 17},
      // Behind a proxy: one address that goes round it is still held to its share.
      {"one address beside a trusted proxy", {"127.0.0.1"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryStore store;
    HttpServerOptions options;
    options.limits.max_connections = 64;
    options.limits.max_connections_per_client = 8;
    options.trusted_proxies = *parse_trusted_proxies(c.trusted);
    testing::RunningServer server(store, options);
    auto held = hold_connections(server.port(), c.clients, 16);
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 7; ++i) {  // another client (or the proxy), one connection after another
      RawClient other(server.port(), c.trusted.empty() ? "127.0.2.1" : "127.0.0.1");
      auto began = Steady::now();
      other.send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_TRUE(other.reply(5s).starts_with("HTTP/1.1 200")) << i;
      EXPECT_LT(Steady::now() - began, 3s);  // answered, where it once waited 25 s for nothing
    }
    // A cut shows once its answer (if any) has been read and the close follows; on a loaded
    // machine the server may get to the last ones a little later.
    std::size_t still_open = 0;
    for (auto end = Steady::now() + 5s; Steady::now() < end; std::this_thread::sleep_for(50ms)) {
      still_open = std::ranges::count_if(held, [](auto& h) { return !h->closed_by_server(); });
      if (still_open <= c.clients * 8u) break;
    }
    EXPECT_LE(still_open, c.clients * 8u);
  }
}

TEST(HostileTrafficTest, ANewClientIsNeverRefusedForTheTableAndAFloodFreesNoLimitedClient) {
  testing::FakeClock clock;
  MemoryRateLimiter limiter(2, [&] { return clock.now(); }, 64);
  ASSERT_FALSE(*limiter.acquire("10.0.0.1"));
  ASSERT_FALSE(*limiter.acquire("10.0.0.1"));
  ASSERT_EQ(*limiter.acquire("10.0.0.1"), 30);
  // Far more clients than buckets, each on its first request.
  for (int i = 0; i < 100'000; ++i) ASSERT_FALSE(*limiter.acquire("10.1." + std::to_string(i))) << i;
  EXPECT_EQ(*limiter.acquire("10.0.0.1"), 30);  // an emptied bucket is the last one given away
  clock.advance(30s);
  EXPECT_FALSE(*limiter.acquire("10.0.0.1"));
}

// Sends a POST's headers and all of its body but the last byte.
std::unique_ptr<RawClient> withhold_last_byte(int port, const char* from, std::size_t length) {
  auto c = std::make_unique<RawClient>(port, from);
  c->send("POST /api/notes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(length) + "\r\n\r\n");
  c->send(std::string(length - 1, ' '));
  return c;
}

TEST(HostileTrafficTest, BodiesAreAdmittedFromTheirHeadersAndBufferedWithinABudget) {
  MemoryStore store;
  MemoryRateLimiter limiter(3);
  HttpServerOptions options;
  options.limits.max_buffered_body_bytes = 2 * kMaxBodyBytes;  // a client may hold one body
  testing::RunningServer server(store, options, &limiter);
  int port = server.port();
  auto first = withhold_last_byte(port, "127.0.3.1", kMaxBodyBytes);
  auto second = withhold_last_byte(port, "127.0.3.2", kMaxBodyBytes);
  std::this_thread::sleep_for(300ms);
  // Refused from the headers alone: no byte of these bodies is sent.
  auto head = [&](const char* from) {
    RawClient c(port, from);
    c.send("POST /api/notes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n");
    return c.reply(1s);
  };
  EXPECT_TRUE(head("127.0.3.1").starts_with("HTTP/1.1 429")) << "a second body from one client";
  EXPECT_TRUE(head("127.0.3.3").starts_with("HTTP/1.1 503")) << "past the total";
  second.reset();  // its bytes go back to the budget
  std::this_thread::sleep_for(300ms);
  httplib::Client client("127.0.0.1", port);
  EXPECT_EQ(client.Post("/api/notes", kNote, "application/json")->status, 201);
  // The rate limit too is read from the headers: the fourth create of 127.0.0.1 is refused unsent.
  client.Post("/api/notes", kNote, "application/json");
  client.Post("/api/notes", kNote, "application/json");
  EXPECT_TRUE(head("127.0.0.1").starts_with("HTTP/1.1 429"));
  auto text = metrics_with(server.metrics(), store,
                           {"reason=\"uploads_per_client\"} 1\n", "reason=\"upload_memory_full\"} 1\n",
                            "reason=\"rate_limited\"} 1\n"});
  for (std::string reason : {"uploads_per_client", "upload_memory_full", "rate_limited"})
    EXPECT_NE(text.find("hushlet_http_refusals_total{reason=\"" + reason + "\"} 1\n"), std::string::npos) << text;
}

TEST(HostileTrafficTest, OneAddressCannotHoldTheMetricsListener) {
  MemoryStore store;
  Metrics metrics;
  MetricsPage page(metrics, store);
  HttpServerOptions options;
  limit_for_metrics(options.limits);
  auto listener = HttpServer::start(page, options);
  ASSERT_TRUE(listener) << listener.error();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<RawClient>((*listener)->port()));
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 3; ++i) {
    httplib::Client scraper("127.0.0.1", (*listener)->port());
    scraper.set_connection_timeout(1s);
    scraper.set_read_timeout(1s);
    auto res = scraper.Get("/metrics");
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200);
  }
}

class BrokenStore final : public NoteStore {
 public:
  Result<bool> put(const std::string&, const Note&, std::chrono::seconds, const ReceiptHash&) override {
    return fail("down");
  }
  Result<std::optional<NoteInfo>> peek(const std::string&) override { return fail("down"); }
  Result<std::optional<std::string>> take(const std::string&) override { return fail("down"); }
  Result<std::optional<Receipt>> receipt(const std::string&, const ReceiptHash&) override { return fail("down"); }
  Result<std::optional<BurnOutcome>> burn(const std::string&, const ReceiptHash&) override { return fail("down"); }
  Result<bool> put_request(const std::string&, std::chrono::seconds, const ReceiptHash&) override { return fail("down"); }
  Result<AnswerOutcome> answer_request(const std::string&, const std::string&) override { return fail("down"); }
  Result<std::optional<Receipt>> request_receipt(const std::string&, const ReceiptHash&) override { return fail("down"); }
  Result<std::optional<FetchOutcome>> fetch_answer(const std::string&, const ReceiptHash&) override { return fail("down"); }
  Result<std::optional<BurnOutcome>> cancel_request(const std::string&, const ReceiptHash&) override { return fail("down"); }
  void on_change(ChangeListener) override {}
  Result<void> ping() override { return fail("down"); }
};

TEST(OperationsTest, HealthReadinessAndMetrics) {
  MemoryStore store;
  testing::RunningServer server(store);
  httplib::Client client("127.0.0.1", server.port());
  EXPECT_EQ(client.Get("/healthz")->body, R"({"status":"up"})");
  EXPECT_EQ(client.Get("/readyz")->body, R"({"status":"ready"})");
  {
    BrokenStore broken;
    testing::RunningServer down(broken);
    httplib::Client probe("127.0.0.1", down.port());
    EXPECT_EQ(probe.Get("/healthz")->status, 200);
    EXPECT_EQ(probe.Get("/readyz")->status, 503);
  }

  auto created = client.Post("/api/notes", kNote, "application/json");
  std::string id = json::parse(created->body).at("id");
  client.Post(("/api/notes/" + id + "/open").c_str());
  client.Post(("/api/notes/" + id + "/open").c_str());
  client.Get(("/n/" + id).c_str());

  MetricsPage page(server.metrics(), store);
  auto metrics = HttpServer::start(page, HttpServerOptions());
  ASSERT_TRUE(metrics) << metrics.error();
  httplib::Client scraper("127.0.0.1", (*metrics)->port());
  const std::vector<std::string> expected = {
      "hushlet_notes_created_total 1\n",
      "hushlet_notes_opened_total 1\n",
      "hushlet_notes_expired_total 0\n",
      "hushlet_http_requests_total{route=\"/api/notes\",status=\"201\"} 1\n",
      "hushlet_http_requests_total{route=\"/api/notes/{id}/open\",status=\"200\"} 1\n",
      "hushlet_http_requests_total{route=\"/api/notes/{id}/open\",status=\"404\"} 1\n",
      "hushlet_http_requests_total{route=\"/n/{id}\",status=\"200\"} 1\n",
      "hushlet_http_request_duration_seconds_count{route=\"/healthz\"} 1\n",
      "hushlet_http_request_duration_seconds_bucket{route=\"/readyz\",le=\"+Inf\"} 1\n",
  };
  auto all_counted = [&](const std::string& body) {
    return std::ranges::all_of(expected, [&](const std::string& line) { return body.find(line) != std::string::npos; });
  };
  // A request is counted once its answer has gone out, so the client may read the last answer
  // a moment before it shows in the figures.
  auto res = scraper.Get("/metrics");
  for (int tries = 0; res && !all_counted(res->body) && tries < 100; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    res = scraper.Get("/metrics");
  }
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->get_header_value("Content-Type").starts_with("text/plain; version=0.0.4"));
  for (const auto& line : expected) EXPECT_NE(res->body.find(line), std::string::npos) << line << res->body;
  EXPECT_EQ(res->body.find(id), std::string::npos);
  EXPECT_EQ(scraper.Get("/api/notes")->status, 404);
}

// The real program, stopped with SIGTERM (or SIGINT, the same way) while one client finishes its
// request and another stalls; a SIGHUP before (a log rotation's) leaves it serving.
TEST(HostileTrafficTest, StopFinishesRequestsUnderWayThenClosesTheRest) {
  for (int stop_signal : {SIGTERM, SIGINT}) {
  SCOPED_TRACE(sigabbrev_np(stop_signal));
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> args{HUSHLET_NOTESERVER_BIN, "--port", "0", "--shutdown-grace", "1", "--rate-limit", "0",
                                "--metrics", "127.0.0.1:" + std::to_string(testing::free_port())};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(err[1]);
  FILE* log = fdopen(err[0], "r");
  // An assertion that returns early leaves no server running, nor its log pipe open.
  struct Reap {
    pid_t& pid;
    FILE*& log;
    ~Reap() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      if (log) fclose(log);
    }
  } reap{pid, log};
  char line[512];
  int port = 0;
  std::string start;
  while (port == 0 && fgets(line, sizeof line, log)) {
    start += line;
    if (const char* at = strstr(line, "listening on http://127.0.0.1:")) port = atoi(at + strlen("listening on http://127.0.0.1:"));
  }
  ASSERT_NE(port, 0);
  EXPECT_EQ(start.find("Warning"), std::string::npos) << start;  // nothing but our own lines at start

  httplib::Client client("127.0.0.1", port);
  kill(pid, SIGHUP);
  std::this_thread::sleep_for(200ms);
  auto created = client.Post("/api/notes", kNote, "application/json");
  ASSERT_TRUE(created) << "no answer after SIGHUP: " << httplib::to_string(created.error());
  ASSERT_EQ(created->status, 201) << created->body;
  std::string id = json::parse(created->body).at("id");
  auto opened = client.Post(("/api/notes/" + id + "/open").c_str());
  ASSERT_TRUE(opened) << httplib::to_string(opened.error());
  EXPECT_EQ(opened->status, 200);

  std::string head = "POST /api/notes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(strlen(kNote)) + "\r\n\r\n";
  RawClient finishing(port), stalled(port);
  finishing.send(head + std::string(kNote, 10));
  stalled.send(head + std::string(kNote, 10));
  std::this_thread::sleep_for(200ms);

  auto stopped_at = Steady::now();
  kill(pid, stop_signal);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(RawClient(port).connected());  // no new connections once stopping
  finishing.send(kNote + 10);
  EXPECT_TRUE(finishing.reply().starts_with("HTTP/1.1 201")) << finishing.reply();
  int status = 0;
  waitpid(pid, &status, 0);
  pid = 0;
  EXPECT_LT(Steady::now() - stopped_at, 2500ms);  // the 1 s grace, not the stalled client
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(stalled.reply().empty());

  // The access log names routes and statuses, never a note.
  std::string rest;
  while (fgets(line, sizeof line, log)) rest += line;
  fclose(log);
  log = nullptr;
  EXPECT_NE(rest.find("POST /api/notes/{id}/open 200"), std::string::npos) << rest;
  EXPECT_NE(rest.find(std::string("stopping on ") + sigabbrev_np(stop_signal)), std::string::npos) << rest;
  EXPECT_EQ(rest.find(id), std::string::npos) << rest;
  }
}

}  // namespace
}  // namespace hushlet::noteserver
