// The life of a note, the same for every store: stored, looked at without harm, read once, expired.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <tuple>

#include "memory_store.h"
#include "redis_store.h"
#include "support.h"

namespace hushlet::noteserver {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeClock;
using testing::RedisProcess;
using testing::RunningServer;

// Runs one set of lifecycle tests over HTTP against both an in-memory store and a real Redis. Each
// backend supplies a store and an age() that makes time pass without waiting, and the typed
// fixture puts a server and a client on top, so the shared tests don't depend on the store's type.
// A test creates a note, gets back an id and a receipt token, then moves the note on by opening,
// burning or aging it and checks what reader and sender are told. Two separate tests cover a Redis
// that goes away and the memory store's own bookkeeping.
struct MemoryBackend {
  FakeClock clock;
  // The clock is declared first because the store reads it through this lambda. The lambda holds
  // this object's address, so a copied or moved backend would still read the old object's clock.
  MemoryStore store{[this] { return clock.now(); }};
  void age(std::chrono::seconds by) { clock.advance(by); }
};

struct RedisBackend {
  // One Redis process serves every test of this backend; it starts with the first one, so a run of
  // only the memory tests never launches it.
  static inline std::unique_ptr<RedisProcess> redis;
  std::unique_ptr<RedisStore> store;
  RedisBackend() {
    if (!redis) redis = std::make_unique<RedisProcess>();
    // The process outlives each test, so its keys must be cleared before the next store connects.
    redis->command({"FLUSHALL"});
    store = std::move(RedisStore::connect({.address = {"127.0.0.1", redis->port()}}).value());
  }
  // Redis keeps its own time; shortening the keys' lifetimes stands in for waiting.
  void age(std::chrono::seconds by) { redis->age_notes(by); }
};

template <class Backend>
class NoteLifecycleTest : public ::testing::Test {
 protected:
  NoteStore& store() {
    // The memory backend holds its store directly, the Redis one through a pointer. The choice
    // must be made at compile time, since dereferencing a MemoryStore would not compile.
    if constexpr (std::is_same_v<Backend, MemoryBackend>) return backend_.store;
    else return *backend_.store;
  }

  json envelope(bool has_password) {
    json blob = {{"v", 1}, {"alg", "A256GCM"}, {"ciphertext", "c2VjcmV0IGJ5dGVzIGFuZCBhIHRhZw"},
                 {"iv", "AAAAAAAAAAAAAAAA"}, {"hasPassword", has_password}, {"kdf", nullptr}, {"wrappedKey", nullptr}};
    // The two variants send kdf and wrappedKey once as null and once as nested objects, so both
    // shapes go through the round trip.
    if (has_password) {
      blob["kdf"] = {{"type", "PBKDF2"}, {"hash", "SHA-512"}, {"iterations", 310000}, {"salt", "AAAAAAAAAAAAAAAAAAAAAA"}};
      blob["wrappedKey"] = {{"ct", std::string(43, 'A')}, {"iv", "AAAAAAAAAAAAAAAA"}};
    }
    return blob;
  }

  // The id, and the receipt token the sender gets beside it.
  std::pair<std::string, std::string> create_with_receipt(const json& blob, int ttl) {
    auto res = client_.Post("/api/notes", json{{"blob", blob}, {"ttlSeconds", ttl}}.dump(), "application/json");
    // ASSERT_TRUE needs a function returning void, so a missing answer is recorded here and the
    // next line returns two empty strings.
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 201) << res->body;
    auto body = json::parse(res->body);
    EXPECT_EQ(body.size(), 2u) << body;
    return {body.at("id").get<std::string>(), body.at("receipt").get<std::string>()};
  }
  std::string create(const json& blob, int ttl) { return create_with_receipt(blob, ttl).first; }

  // A receipt route's status and body (null when empty).
  std::pair<int, json> ask(const char* method, const std::string& id, const std::string& token) {
    httplib::Headers headers;
    // An empty token leaves the header out altogether, which is the 401 case, distinct from a
    // wrong token.
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    // GET asks the note's /receipt path, while DELETE goes to the note's own path and burns it.
    auto path = "/api/notes/" + id + (std::string(method) == "GET" ? "/receipt" : "");
    auto res = std::string(method) == "GET" ? client_.Get(path.c_str(), headers) : client_.Delete(path.c_str(), headers);
    if (!res) return {-1, nullptr};
    // An empty body becomes JSON null, so a 204 can be compared with std::pair(204, json()). No
    // answer at all gives -1, which matches no HTTP status.
    return {res->status, res->body.empty() ? json() : json::parse(res->body)};
  }

  int status(const char* method, const std::string& path) {
    auto res = std::string(method) == "GET" ? client_.Get(path.c_str()) : client_.Post(path.c_str());
    return res ? res->status : -1;
  }

  // The metadata's lifetime left, or -1 when it says none.
  long expires_in(const std::string& id) {
    auto res = client_.Get(("/api/notes/" + id + "/meta").c_str());
    if (!res || res->status != 200) return -1;
    return json::parse(res->body).value("expiresIn", -1L);
  }

  // The backend must come before the server, whose initializer calls store(). In reverse, the
  // server is destroyed while its store still exists.
  Backend backend_;
  RunningServer server_{store()};
  httplib::Client client_{"127.0.0.1", server_.port()};
};

struct BackendNames {
  template <class T>
  static std::string GetName(int) {
    // These names replace the type index in the test names, giving NoteLifecycleTest/Memory and
    // NoteLifecycleTest/Redis for use in filters.
    return std::is_same_v<T, MemoryBackend> ? "Memory" : "Redis";
  }
};
using Backends = ::testing::Types<MemoryBackend, RedisBackend>;
TYPED_TEST_SUITE(NoteLifecycleTest, Backends, BackendNames);

TYPED_TEST(NoteLifecycleTest, OnlyTheOpenRequestReadsTheNoteAndOnlyOnce) {
  for (bool has_password : {false, true}) {
    SCOPED_TRACE(has_password ? "password note" : "key note");
    // Fixture members need this-> because the base class depends on the backend type, and plain
    // names would not be looked up in it.
    json blob = this->envelope(has_password);
    std::string id = this->create(blob, 300);
    EXPECT_TRUE(std::regex_match(id, std::regex("[A-Za-z0-9_-]{22}"))) << id;

    // What link previews, scanners and the reader page's first look do: none of it burns the note.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(this->status("GET", "/n/" + id), 200);
      auto meta = this->client_.Get(("/api/notes/" + id + "/meta").c_str());
      ASSERT_TRUE(meta);
      EXPECT_EQ(meta->status, 200);
      auto body = json::parse(meta->body);
      // The fallback is the opposite of the expected value, so a missing member fails instead of
      // passing by default.
      EXPECT_EQ(body.value("hasPassword", !has_password), has_password) << body;
      // Whole seconds left, rounded down: Redis may already have counted a few milliseconds off.
      EXPECT_GE(body.value("expiresIn", -1), 299) << body;
      EXPECT_LE(body.value("expiresIn", -1), 300) << body;
      EXPECT_EQ(body.size(), 2u) << body;
      EXPECT_EQ(meta->body.find("ciphertext"), std::string::npos);
    }

    auto opened = this->client_.Post(("/api/notes/" + id + "/open").c_str());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->status, 200);
    // The comparison is by JSON value and covers the whole reply: nothing may stand beside the
    // blob, but member order doesn't matter.
    EXPECT_EQ(json::parse(opened->body), (json{{"blob", blob}}));

    auto again = this->client_.Post(("/api/notes/" + id + "/open").c_str());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 404);
    EXPECT_TRUE(json::parse(again->body).contains("error"));
    EXPECT_EQ(this->status("GET", "/api/notes/" + id + "/meta"), 404);
  }
}

TYPED_TEST(NoteLifecycleTest, NotesExpireAfterTheirOwnLifetime) {
  std::string brief = this->create(this->envelope(false), 60);
  std::string longer = this->create(this->envelope(true), 3600);

  // After 59 seconds the 60-second note has at most 1 left and the hour-long one at most 3600 - 59
  // = 3541. The lower bounds allow one second for real time passing in Redis.
  this->backend_.age(59s);
  EXPECT_EQ(this->status("GET", "/api/notes/" + brief + "/meta"), 200);
  // The lifetime left counts down with the note's own lifetime, not a shared one.
  EXPECT_GE(this->expires_in(brief), 0);
  EXPECT_LE(this->expires_in(brief), 1);
  EXPECT_GE(this->expires_in(longer), 3540);
  EXPECT_LE(this->expires_in(longer), 3541);

  // Now 61 seconds have gone by: the brief note is over, and the longer one, with about 3539 left,
  // must still open.
  this->backend_.age(2s);
  EXPECT_EQ(this->status("GET", "/api/notes/" + brief + "/meta"), 404);
  EXPECT_EQ(this->status("POST", "/api/notes/" + brief + "/open"), 404);
  EXPECT_EQ(this->status("POST", "/api/notes/" + longer + "/open"), 200);
}

TYPED_TEST(NoteLifecycleTest, ConcurrentOpensHaveExactlyOneWinner) {
  constexpr int kNotes = 10, kReaders = 6;
  for (int n = 0; n < kNotes; ++n) {
    std::string path = "/api/notes/" + this->create(this->envelope(false), 300) + "/open";
    // The latch holds the readers until all six have arrived, so their requests overlap as closely
    // as possible. Ten notes give a race more chances to show.
    std::latch go(kReaders);
    std::atomic<int> won{0}, gone{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&] {
        httplib::Client client("127.0.0.1", this->server_.port());
        go.arrive_and_wait();
        auto res = client.Post(path.c_str());
        if (res && res->status == 200) ++won;
        if (res && res->status == 404) ++gone;
      });
    }
    // Joining comes before the counters are read, and before the path and latch the threads refer
    // to go out of scope.
    for (auto& t : readers) t.join();
    EXPECT_EQ(won.load(), 1);
    // A missing answer or any other status counts in neither total, so 1 and 5 together also prove
    // that all six readers were answered.
    EXPECT_EQ(gone.load(), kReaders - 1);
  }
}

TYPED_TEST(NoteLifecycleTest, TheSenderLearnsEveryStateWithTheReceiptAndNothingWithout) {
  // Four notes, one for each fate: one opened, one burned, one left to expire after a minute, and
  // one that stays waiting through the token checks.
  auto [opened, opened_token] = this->create_with_receipt(this->envelope(false), 300);
  auto [burned, burned_token] = this->create_with_receipt(this->envelope(false), 300);
  auto [brief, brief_token] = this->create_with_receipt(this->envelope(true), 60);
  auto [longer, longer_token] = this->create_with_receipt(this->envelope(false), 3600);
  EXPECT_TRUE(std::regex_match(opened_token, std::regex("[A-Za-z0-9_-]{22}"))) << opened_token;
  EXPECT_NE(opened_token, opened);

  auto [status, body] = this->ask("GET", opened, opened_token);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body.value("state", ""), "waiting") << body;
  EXPECT_GE(body.value("expiresIn", -1), 299) << body;

  ASSERT_EQ(this->status("POST", "/api/notes/" + opened + "/open"), 200);
  auto before = std::chrono::system_clock::now();
  std::tie(status, body) = this->ask("GET", opened, opened_token);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body.value("state", ""), "opened") << body;
  std::string at = body.value("openedAt", "");
  ASSERT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << body;
  std::tm parts{};
  strptime(at.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  // timegm reads the parts as UTC, as the trailing Z says; mktime would shift them by the local
  // time zone. The tolerance below also absorbs the dropped fraction of a second.
  auto opened_at = std::chrono::system_clock::from_time_t(timegm(&parts));
  EXPECT_LE(std::chrono::abs(opened_at - before), 5s) << at;

  // Burning: gone for the reader at once; too late for an opened note, which says what happened.
  EXPECT_EQ(this->ask("DELETE", burned, burned_token), std::pair(204, json()));
  EXPECT_EQ(this->status("POST", "/api/notes/" + burned + "/open"), 404);
  EXPECT_EQ(this->ask("GET", burned, burned_token), std::pair(200, json{{"state", "burned"}}));
  EXPECT_EQ(this->ask("DELETE", burned, burned_token), std::pair(409, json{{"state", "burned"}}));
  // The refusal must repeat the very time the receipt gave, so asking to burn an opened note may
  // not change its record.
  EXPECT_EQ(this->ask("DELETE", opened, opened_token), std::pair(409, json{{"state", "opened"}, {"openedAt", at}}));

  // Whatever is wrong, the answer is the same: it never tells a guesser which part was right.
  auto [unknown_status, unknown] = this->ask("GET", "AAAAAAAAAAAAAAAAAAAAAA", longer_token);
  EXPECT_EQ(unknown_status, 404);
  // The second token keeps its length of 22 by dropping the first character and adding one at the
  // end, so it is well formed but wrong. The last row pairs a real id with another note's real
  // token.
  const std::pair<std::string, std::string> strangers[] = {
      {longer, opened_token},           // another note's token
      {longer, burned_token.substr(1) + "A"},
      {longer, "not-a-token"},
      {"short", longer_token},
      {opened, longer_token},
  };
  for (const auto& [id, token] : strangers) {
    SCOPED_TRACE(id + " " + token);
    for (const char* method : {"GET", "DELETE"}) EXPECT_EQ(this->ask(method, id, token), std::pair(404, unknown));
  }
  for (const char* method : {"GET", "DELETE"}) EXPECT_EQ(this->ask(method, longer, "").first, 401);
  // The loop above also sent DELETE with wrong tokens and with none; the note still waiting shows
  // that none of them burned it.
  EXPECT_EQ(this->ask("GET", longer, longer_token).second.value("state", ""), "waiting");

  this->backend_.age(61s);
  EXPECT_EQ(this->ask("GET", brief, brief_token), std::pair(200, json{{"state", "expired"}}));
  EXPECT_EQ(this->ask("DELETE", brief, brief_token), std::pair(409, json{{"state", "expired"}}));

  // A day after each note ended its receipt is forgotten, and answers like a stranger's.
  this->backend_.age(24h - 62s);  // a second before the opened note's day is over
  // Total age is now 61s + 24h - 62s, one second short of a day. The opened and burned notes ended
  // near zero, so their receipts lapse with the next 2 seconds; the brief one ended at 60s and
  // lasts until a day and 60 seconds.
  EXPECT_EQ(this->ask("GET", opened, opened_token).first, 200);
  this->backend_.age(2s);
  EXPECT_EQ(this->ask("GET", opened, opened_token), std::pair(404, unknown));
  EXPECT_EQ(this->ask("GET", burned, burned_token), std::pair(404, unknown));
  EXPECT_EQ(this->ask("GET", brief, brief_token).first, 200);  // it ended a minute later
  this->backend_.age(60s);
  EXPECT_EQ(this->ask("GET", brief, brief_token), std::pair(404, unknown));
  // The longer note ended an hour in, so its receipt has most of an hour left when the brief one's
  // is gone.
  EXPECT_EQ(this->ask("GET", longer, longer_token), std::pair(200, json{{"state", "expired"}}));
}

TYPED_TEST(NoteLifecycleTest, UnknownAndMisshapenIdsAreGone) {
  // In turn: a well-formed id that was never issued, one too short, one whose escaped slash could
  // decode into a path separator, and one far too long. All must answer 404, like a note already
  // read.
  for (const std::string& id : std::vector<std::string>{"AAAAAAAAAAAAAAAAAAAAAA", "short", "AAAAAAAAAAAAAAAAAAAAA%2F", std::string(300, 'A')}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(this->status("GET", "/api/notes/" + id + "/meta"), 404);
    EXPECT_EQ(this->status("POST", "/api/notes/" + id + "/open"), 404);
  }
}

}  // namespace
}  // namespace hushlet::noteserver

namespace hushlet::noteserver {
namespace {

TEST(RedisOutageTest, AnswersUnavailableInsteadOfGone) {
  // This test takes its Redis away, so it starts its own process instead of using the one the
  // lifecycle tests share.
  auto redis = std::make_unique<RedisProcess>();
  auto store = RedisStore::connect({.address = {"127.0.0.1", redis->port()}});
  ASSERT_TRUE(store) << store.error();
  RunningServer server(**store);
  httplib::Client client("127.0.0.1", server.port());
  auto created = client.Post("/api/notes", R"({"blob":{"hasPassword":false},"ttlSeconds":300})", "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201);
  std::string id = json::parse(created->body).at("id");

  EXPECT_TRUE((*store)->ping());
  // Redis goes away while the server keeps running on the store it connected earlier, so each
  // request below meets a lost connection, not a failed start.
  redis.reset();
  // A reader must not be told the note is gone when it may still be there.
  std::vector<httplib::Result> answers;
  answers.push_back(client.Post(("/api/notes/" + id + "/open").c_str()));
  answers.push_back(client.Get(("/api/notes/" + id + "/meta").c_str()));
  answers.push_back(client.Post("/api/notes", R"({"blob":{"hasPassword":false},"ttlSeconds":300})", "application/json"));
  for (const auto& res : answers) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(json::parse(res->body), (json{{"error", "Note storage is unavailable"}}));
  }
  EXPECT_FALSE((*store)->ping());
  // With nothing listening on the port, connect itself must report the failure instead of handing
  // back a store that fails later.
  EXPECT_FALSE(RedisStore::connect({.address = {"127.0.0.1", testing::free_port()}}));
}

}  // namespace
}  // namespace hushlet::noteserver

namespace hushlet::noteserver {
namespace {

TEST(MemoryStoreTest, ExpiredNotesLeaveMemoryWithoutBeingRead) {
  FakeClock clock;
  MemoryStore store([&] { return clock.now(); });
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store.put(id, Note{"{}", false}, 60s, "h").value());
  ASSERT_TRUE(store.put("d", Note{"{}", false}, 600s, "h").value());
  // Reading b before its time is up keeps it out of the expired count.
  ASSERT_TRUE(store.take("b").value());
  clock.advance(61s);
  // At 61 seconds a and c are past their 60, while d runs to 600 and the new e to 121. Nobody has
  // asked for a or c since they expired, yet neither may still be counted in size().
  ASSERT_TRUE(store.put("e", Note{"{}", false}, 60s, "h").value());
  EXPECT_EQ(store.size(), 2u);  // d and e
  EXPECT_EQ(store.expired_notes(), 2u);  // a and c; b was read
  // An expired note is an ordinary empty result, not an error, so value() is present and holds
  // nothing.
  EXPECT_FALSE(store.take("a").value());
  EXPECT_TRUE(store.take("d").value());
}

}  // namespace
}  // namespace hushlet::noteserver
