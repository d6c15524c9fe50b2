// Requests for a secret through the real HTTP layer: answered once, fetched once, cancelled,
// expired, and waited on, the same on the memory store and on two servers sharing one Redis.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "memory_store.h"
#include "rate_limiter.h"
#include "redis_store.h"
#include "support.h"

namespace hushlet::noteserver {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeClock;
using testing::RedisProcess;
using testing::RunningServer;
using SteadyClock = std::chrono::steady_clock;

// A status of -1 means that no HTTP answer came at all.
struct Asked {
  int status = -1;
  json body;  // null when empty or not JSON
};

// A requester's and an answerer's requests, through one server.
class Client {
 public:
  // As long as the longest wait the servers below are given, since a receipt wait sends nothing
  // while it is held.
  explicit Client(int port) : http_("127.0.0.1", port) { http_.set_read_timeout(20s); }

  // An empty token sends no Authorization header at all, which is how the 401 case is made. Any
  // method but POST and GET goes out as DELETE, and only POST uses body and type.
  Asked send(const char* method, const std::string& path, const std::string& body = "", const std::string& token = "",
             const char* type = "application/json") {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    httplib::Result res = std::string(method) == "POST"   ? http_.Post(path.c_str(), headers, body, type)
                          : std::string(method) == "GET" ? http_.Get(path.c_str(), headers)
                                                         : http_.Delete(path.c_str(), headers);
    if (!res) return {};
    // With exceptions off, parsing an empty body such as a 204's gives a discarded value where it
    // would otherwise throw.
    return {res->status, json::parse(res->body, nullptr, false)};
  }
  // Returns the id and the receipt token. It throws on any status but 201 because gtest's ASSERT
  // macros work only in functions that return void, so a test expecting a refusal has to call
  // send() itself.
  std::pair<std::string, std::string> create(int ttl = 300) {
    auto res = send("POST", "/api/requests", json{{"ttlSeconds", ttl}}.dump());
    if (res.status != 201) throw std::runtime_error("create answered " + std::to_string(res.status));
    return {res.body.at("id"), res.body.at("receipt")};
  }
  // The blob travels as a JSON string, so kBlob, itself JSON text, is escaped here and reaches the
  // server as plain text. Answering takes the id alone, without a token.
  Asked answer(const std::string& id, const std::string& blob) {
    return send("POST", "/api/requests/" + id + "/answer", json{{"blob", blob}}.dump());
  }
  Asked fetch(const std::string& id, const std::string& token) { return send("GET", "/api/requests/" + id + "/answer", "", token); }
  Asked cancel(const std::string& id, const std::string& token) { return send("DELETE", "/api/requests/" + id, "", token); }
  Asked receipt(const std::string& id, const std::string& token) {
    return send("GET", "/api/requests/" + id + "/receipt", "", token);
  }

 private:
  httplib::Client http_;
};

// A sealed answer as the answer page posts it; opaque to the server.
const std::string kBlob =
    R"({"v":1,"alg":"ECDH-P256-HKDF-SHA256-A256GCM","epk":"BOKy","iv":"AAAAAAAAAAAAAAAA","ciphertext":"c2VjcmV0IGFuZCBhIHRhZw"})";

// The order of the members matters: the store reads the clock and the server uses the store, so
// each is built after what it needs and destroyed before it.
struct MemoryBackend {
  FakeClock clock;
  // Time comes from the fake clock, so age() can end a lifetime without waiting for it.
  MemoryStore store{[this] { return clock.now(); }};
  RunningServer a{store, {}, nullptr, {.longest = 20s}};
  // One server: a second one's waits would take the store's one change listener.
  RunningServer& b = a;
  void age(std::chrono::seconds by) { clock.advance(by); }
  // The memory store has no keys to list. Tests look at keys only when kRedis is true.
  std::vector<std::string> keys() { return {}; }
};

// Two servers on one Redis, as behind a balancer.
struct RedisBackend {
  // First, so Redis is running before the stores connect and is stopped only after the servers and
  // stores are gone.
  RedisProcess redis;
  // value() throws when connecting fails, which fails the test during its setup.
  std::unique_ptr<RedisStore> store_a = RedisStore::connect({.address = {"127.0.0.1", redis.port()}}).value();
  std::unique_ptr<RedisStore> store_b = RedisStore::connect({.address = {"127.0.0.1", redis.port()}}).value();
  RunningServer a{*store_a, {}, nullptr, {.longest = 20s}};
  RunningServer b{*store_b, {}, nullptr, {.longest = 20s}};
  void age(std::chrono::seconds by) { redis.age_notes(by); }
  // KEYS promises no order, so the names are sorted and a test can compare the whole list.
  std::vector<std::string> keys() {
    std::istringstream lines(redis.command({"KEYS", "*"}));
    std::vector<std::string> all;
    for (std::string key; std::getline(lines, key);) all.push_back(key);
    std::ranges::sort(all);
    return all;
  }
};

// Each test gets a new backend, so nothing stored by one is seen by the next. The clients are
// declared after it because they need its ports.
template <class Backend>
class RequestTest : public ::testing::Test {
 protected:
  // Known at compile time, so code under "if constexpr" may name backend_.redis, a member the
  // memory backend lacks.
  static constexpr bool kRedis = std::is_same_v<Backend, RedisBackend>;
  Backend backend_;
  Client on_a{backend_.a.port()}, on_b{backend_.b.port()};
};

struct BackendNames {
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, MemoryBackend> ? "Memory" : "Redis";
  }
};
using Backends = ::testing::Types<MemoryBackend, RedisBackend>;
TYPED_TEST_SUITE(RequestTest, Backends, BackendNames);

// Follows one request from waiting through answered to fetched, switching between the servers at
// nearly every step. With Redis, the state must therefore be shared and not kept in one server.
TYPED_TEST(RequestTest, AnsweredOnceAndFetchedOnceWhichDeletesTheAnswer) {
  auto created = this->on_a.send("POST", "/api/requests", R"({"ttlSeconds": 300})");
  ASSERT_EQ(created.status, 201) << created.body;
  // Just id, receipt and expiresAt, the three checked below.
  EXPECT_EQ(created.body.size(), 3u) << created.body;
  std::string id = created.body.at("id"), token = created.body.at("receipt");
  EXPECT_TRUE(std::regex_match(id, std::regex("[A-Za-z0-9_-]{22}"))) << id;
  EXPECT_TRUE(std::regex_match(created.body.value("expiresAt", ""), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

  auto waiting = this->on_b.receipt(id, token);
  EXPECT_EQ(waiting.body.value("state", ""), "waiting") << waiting.body;
  // Allows two of the 300 seconds to have passed since the create.
  EXPECT_GE(waiting.body.value("expiresIn", 0), 298);
  // The token is right, so the requester learns the state with a 409, where a wrong token gets a
  // 404.
  auto early = this->on_a.fetch(id, token);
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body.value("state", ""), "waiting") << early.body;

  EXPECT_EQ(this->on_b.answer(id, kBlob).status, 204);
  // A different blob, so the fetch further down also shows that the first answer was kept.
  auto second = this->on_a.answer(id, R"({"v":1,"other":"answer"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, (json{{"error", "This request was already answered"}}));
  auto answered = this->on_a.receipt(id, token);
  EXPECT_EQ(answered.body.value("state", ""), "answered") << answered.body;
  EXPECT_TRUE(answered.body.contains("answeredAt")) << answered.body;
  if constexpr (TestFixture::kRedis) {
    // The answer beside the receipt, and nothing else: no key, no text.
    auto keys = this->backend_.keys();
    // The list is sorted and Redis started empty, so equality means exactly these two keys exist.
    EXPECT_EQ(keys, (std::vector<std::string>{RedisStore::request_receipt_key(id), RedisStore::request_key(id)}));
    EXPECT_EQ(this->backend_.redis.command({"GET", RedisStore::request_key(id)}), kBlob);
  }

  // A wrong token, another's id and a misshapen one answer alike; no token at all is 401.
  auto [other_id, other_token] = this->on_a.create();
  auto wrong = this->on_a.fetch(id, other_token);
  EXPECT_EQ(wrong.status, 404);
  // The bodies must match as well as the status, or the answer would tell whether the id exists.
  // The note's route is compared by status only.
  for (const auto& [what, asked] : {std::pair{"unknown id", this->on_b.fetch("AAAAAAAAAAAAAAAAAAAAAA", token)},
                                    std::pair{"misshapen token", this->on_b.fetch(id, "x")},
                                    std::pair{"a note's route", this->on_b.send("GET", "/api/notes/" + id + "/receipt", "", token)}}) {
    EXPECT_EQ(asked.status, 404) << what;
    if (std::string(what) != "a note's route") EXPECT_EQ(asked.body, wrong.body) << what;
  }
  EXPECT_EQ(this->on_a.fetch(id, "").status, 401);

  // Still there after the early fetch and all the refused ones: only a fetch with the right token
  // uses the answer up.
  auto fetched = this->on_b.fetch(id, token);
  ASSERT_EQ(fetched.status, 200) << fetched.body;
  EXPECT_EQ(fetched.body, (json{{"blob", kBlob}}));
  auto again = this->on_a.fetch(id, token);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, (json{{"state", "fetched"}}));
  EXPECT_EQ(this->on_a.answer(id, kBlob).status, 409);
  if constexpr (TestFixture::kRedis) {
    // The receipt outlives the fetch, so the keys left are searched for the start of kBlob's
    // ciphertext to show that none kept the answer.
    for (const auto& key : this->backend_.keys()) {
      EXPECT_NE(key, RedisStore::request_key(id));
      EXPECT_EQ(this->backend_.redis.command({"GET", key}).find("c2VjcmV0"), std::string::npos) << key;
    }
  }
}

// Four requests end in four ways: cancelled while waiting, cancelled after an answer, expired
// while waiting, and expired with an answer nobody fetched.
TYPED_TEST(RequestTest, CancelledOrExpiredRequestsTakeNoAnswer) {
  auto [cancelled, cancelled_token] = this->on_a.create();
  auto [dropped, dropped_token] = this->on_a.create();
  auto [expired, expired_token] = this->on_a.create();
  auto [unfetched, unfetched_token] = this->on_a.create();
  EXPECT_EQ(this->on_b.cancel(cancelled, cancelled_token).status, 204);
  auto gone = this->on_a.answer(cancelled, kBlob);
  EXPECT_EQ(gone.status, 404);
  // An answerer cannot tell a cancelled request from one that never existed. The requester, who
  // has the token, is told "cancelled" below.
  EXPECT_EQ(this->on_a.answer("AAAAAAAAAAAAAAAAAAAAAA", kBlob).body, gone.body);
  auto twice = this->on_a.cancel(cancelled, cancelled_token);
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body, (json{{"state", "cancelled"}}));

  // Cancelling an answered request drops its answer unread.
  ASSERT_EQ(this->on_a.answer(dropped, kBlob).status, 204);
  EXPECT_EQ(this->on_b.cancel(dropped, dropped_token).status, 204);
  EXPECT_EQ(this->on_a.fetch(dropped, dropped_token).body, (json{{"state", "cancelled"}}));

  // At the end of the lifetime a waiting request takes no answer, and an answer nobody fetched goes.
  ASSERT_EQ(this->on_a.answer(unfetched, kBlob).status, 204);
  // One second past the 300 that create() asks for by default.
  this->backend_.age(301s);
  EXPECT_EQ(this->on_b.answer(expired, kBlob).status, 404);
  // Both read "expired", whether or not an answer had come in.
  for (const auto& [id, token] : {std::pair{expired, expired_token}, std::pair{unfetched, unfetched_token}}) {
    EXPECT_EQ(this->on_a.receipt(id, token).body, (json{{"state", "expired"}}));
    EXPECT_EQ(this->on_b.fetch(id, token).status, 409);
  }
  // The answer lived in the request's own key, which ends with the lifetime (the receipt stays a day).
  if constexpr (TestFixture::kRedis) {
    EXPECT_EQ(this->backend_.redis.command({"EXISTS", RedisStore::request_key(unfetched)}), "0");
    EXPECT_EQ(this->backend_.redis.command({"EXISTS", RedisStore::request_receipt_key(unfetched)}), "1");
  }
}

// The wait is held on server b while the change is made through server a, so with Redis the wake
// has to cross from one server to the other.
TYPED_TEST(RequestTest, AnAnswerOrACancelWakesAReceiptWaitOnEitherServer) {
  auto [note_id, note_token] = [&] {
    httplib::Client c("127.0.0.1", this->backend_.a.port());
    auto res = c.Post("/api/notes", R"({"blob": {"hasPassword": false}, "ttlSeconds": 300})", "application/json");
    auto body = json::parse(res->body);
    return std::pair<std::string, std::string>{body.at("id"), body.at("receipt")};
  }();
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "answered");
    auto [id, token] = this->on_a.create();
    // A note, a request marked with its kind, and the same request without it. Without a kind the
    // item is looked up as a note.
    json items = json::array({{{"id", note_id}, {"receipt", note_token}},
                              {{"id", id}, {"receipt", token}, {"kind", "request"}},
                              // A request's id asked as a note is no note.
                              {{"id", id}, {"receipt", token}}});
    // Runs on its own thread with its own client and copies of the port and items, so it shares
    // nothing with the test's thread.
    auto pending = std::async(std::launch::async, [port = this->backend_.b.port(), items] {
      auto answer = Client(port).send("POST", "/api/receipts/wait", json{{"notes", items}}.dump());
      return std::pair{answer, SteadyClock::now()};
    });
    // The third item, unknown, answers at once; asked alone, the first two are held.
    auto at_once = pending.get().first;
    ASSERT_EQ(at_once.status, 200) << at_once.body;
    EXPECT_EQ(at_once.body["notes"][1].value("state", ""), "waiting") << at_once.body;
    EXPECT_EQ(at_once.body["notes"][1].value("kind", ""), "request");
    EXPECT_EQ(at_once.body["notes"][2].value("state", ""), "unknown");

    // Leaves only the two items that are still waiting, so nothing can be answered at once.
    items.erase(2);
    pending = std::async(std::launch::async, [port = this->backend_.b.port(), items] {
      auto answer = Client(port).send("POST", "/api/receipts/wait", json{{"notes", items}}.dump());
      return std::pair{answer, SteadyClock::now()};
    });
    // The wait has to be still open after 300 ms. Otherwise an answer that came straight away
    // could pass for a wake.
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(cancel ? this->on_a.cancel(id, token).status : this->on_a.answer(id, kBlob).status, 204);
    // Taken after the change was confirmed, so the wait may already have ended and the difference
    // be negative, which passes too. Less than a second, against a longest wait of 20, means it
    // was woken and did not run out.
    auto changed_at = SteadyClock::now();
    auto [answer, at] = pending.get();
    EXPECT_LT(at - changed_at, 1s);
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The note did not change, yet the answer lists it beside the request that did.
    EXPECT_EQ(answer.body["notes"][0].value("state", ""), "waiting") << answer.body;
    EXPECT_EQ(answer.body["notes"][1].value("state", ""), cancel ? "cancelled" : "answered") << answer.body;
  }
}

// The store is held to 4096 bytes, small enough for one large answer to go over it.
TEST(RequestApiTest, RefusesBadBodiesAndAnswersPastTheStoresBytes) {
  MemoryStore store(std::chrono::steady_clock::now, std::chrono::system_clock::now, {.max_bytes = 4096});
  RunningServer server(store);
  Client client(server.port());

  // 59 and 604801 lie one second outside the allowed range of 60 to 604800, which is 7 * 24 *
  // 3600.
  const std::pair<const char*, std::string> refused[] = {
      {"a lifetime under a minute", R"({"ttlSeconds": 59})"},
      {"a lifetime over a week", R"({"ttlSeconds": 604801})"},
      {"a lifetime in text", R"({"ttlSeconds": "300"})"},
      {"a fraction", R"({"ttlSeconds": 300.5})"},
      {"no lifetime", R"({})"},
      {"nested", R"({"ttlSeconds": [300]})"},
      {"not JSON", R"({"ttlSeconds": )"},
  };
  for (const auto& [what, body] : refused) {
    auto res = client.send("POST", "/api/requests", body);
    EXPECT_EQ(res.status, 400) << what;
    EXPECT_TRUE(res.body.contains("error")) << what;
  }
  EXPECT_EQ(client.send("POST", "/api/requests", R"({"ttlSeconds": 300})", "", "text/plain").status, 415);

  // The one request all the answers below are sent to. None of the refused ones may use it up, or
  // the good answer at the end would get a 409.
  auto [id, token] = client.create();
  // The last blob is 524289 bytes, one over the limit. It is also too big for this store, so the
  // 400 shows that its size is checked before the store's room.
  const std::pair<const char*, std::string> bad_answers[] = {
      {"a blob that is not a string", R"({"blob": {"v": 1}})"},
      {"an empty blob", R"({"blob": ""})"},
      {"a blob over 512 KiB", json{{"blob", std::string(512 * 1024 + 1, 'a')}}.dump()},
  };
  for (const auto& [what, body] : bad_answers) EXPECT_EQ(client.send("POST", "/api/requests/" + id + "/answer", body).status, 400) << what;
  EXPECT_EQ(client.answer("../x", kBlob).status, 404);
  // 5000 bytes are allowed for a blob but do not fit into 4096, so this is the store's refusal:
  // 503, not 400.
  auto full = client.answer(id, std::string(5000, 'a'));
  EXPECT_EQ(full.status, 503) << full.body;
  EXPECT_EQ(full.body.value("error", ""), "Note storage is full: try again later");
  // The refused answer left the request open, and a short one still fits.
  EXPECT_EQ(client.answer(id, kBlob).status, 204);
}

// Create, answer and fetch use up the limit of 3 between them. The receipt reads are not counted,
// and the cancel is the fourth request that is.
TEST(RequestApiTest, CreatesAnswersFetchesAndCancelsAreRateLimited) {
  MemoryStore store;
  MemoryRateLimiter limiter(3);
  RunningServer server(store, {}, &limiter);
  Client client(server.port());
  auto [id, token] = client.create();
  EXPECT_EQ(client.answer(id, kBlob).status, 204);
  EXPECT_EQ(client.fetch(id, token).status, 200);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.receipt(id, token).status, 200);
  auto limited = client.cancel(id, token);
  EXPECT_EQ(limited.status, 429) << limited.body;
}

// One request and one note fill a store limited to 2, so the next request is refused. Counted
// apart, there would still be room for it.
TEST(RequestApiTest, TheStoresCountOfLiveThingsHoldsRequestsToo) {
  MemoryStore store(std::chrono::steady_clock::now, std::chrono::system_clock::now, {.max_notes = 2});
  RunningServer server(store);
  Client client(server.port());
  client.create();
  httplib::Client notes("127.0.0.1", server.port());
  EXPECT_EQ(notes.Post("/api/notes", R"({"blob": {"hasPassword": false}, "ttlSeconds": 300})", "application/json")->status, 201);
  // Sent with send(), because create() would throw on the 503 expected here.
  EXPECT_EQ(client.send("POST", "/api/requests", R"({"ttlSeconds": 300})").status, 503);
}

}  // namespace
}  // namespace hushlet::noteserver
