/*
 * Tests the list of secret requests from creation to the opened answer, then the text format and
 * HTTP client beneath it. The fixture's open builds a Requests over a file, a key store and a
 * server, and its hooks write what they are told into fixture fields for the tests to read. Tests
 * move a request along by feeding it states through apply, or by cancelling or fetching against a
 * scripted answer. Opening a second Requests on the same file stands for a restart. The client
 * tests and one cancel test talk to a real HTTP server on the loopback address instead.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/receipts.h"
#include "core/requests.h"
#include "fakes/fakes.h"

namespace hushlet {
namespace {

using nlohmann::json;

// Just a label to the scripted servers, which ignore the address they are given; nothing connects
// to it.
const std::string kBase = "http://127.0.0.1:8787";
const std::string kKey = "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg";  // base64url, PKCS#8-shaped

// The request routes of a note server, scripted; records what it was asked.
class ScriptedRequestServer : public RequestServer {
 public:
  // Counts the create calls and also numbers the results: the first gives req1 with tok1. Each new
  // server object starts again at req1.
  int made = 0;
  // Taken from the front, one for each fetch, so push them in the order they should be given.
  std::deque<Result<FetchedAnswer>> fetches;
  // Given to every cancel until a test replaces it. The default value counts as a successful
  // cancel.
  Result<BurnAnswer> cancel_answer = BurnAnswer{};
  std::vector<std::string> fetched, cancelled;

  Result<CreatedRequest> create(const std::string&, std::uint64_t) override {
    ++made;
    return CreatedRequest{"req" + std::to_string(made), "tok" + std::to_string(made), std::nullopt};
  }
  Result<FetchedAnswer> fetch_answer(const std::string&, const NoteRef& r) override {
    fetched.push_back(r.id);
    // A fetch that no test scripted looks like an answer that is gone, not like a network failure.
    if (fetches.empty()) return FetchedAnswer{FetchOutcome::kGone, ""};
    auto next = fetches.front();
    fetches.pop_front();
    return next;
  }
  Result<BurnAnswer> cancel(const std::string&, const NoteRef& r) override {
    cancelled.push_back(r.id);
    return cancel_answer;
  }
};

// A receipt server whose one wait answers from a script and records the items asked about.
class OneWaitServer : public ReceiptServer {
 public:
  // Overwritten by each wait, so it shows the latest question only.
  std::vector<NoteRef> asked;
  std::vector<ReceiptAnswer> answer;
  Result<std::vector<ReceiptAnswer>> wait(const std::string&, const std::vector<NoteRef>& notes) override {
    asked = notes;
    return answer;
  }
  void interrupt() override {}
  Result<BurnAnswer> burn(const std::string&, const NoteRef&) override { return BurnAnswer{}; }
};

// Each test gets a folder named after the process and the test, so tests running side by side do
// not share files. The clock is the plain field now_, which the hook reads at every call, so a
// test moves time by assigning to it.
class RequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("hushlet-requests-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers and does not make the folder again: Requests has to create it, parents
    // included, when it first saves.
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A new run of the app: the list read back from its file, the keyring as it is.
  std::unique_ptr<Requests> open(shell::SecretStore* secrets) {
    auto server = std::make_unique<ScriptedRequestServer>();
    // A borrowed pointer, taken before ownership moves into Requests. It refers to the server of
    // the latest scripted open and must not be used once that Requests is destroyed.
    server_ = server.get();
    return open(secrets, std::move(server));
  }
  // Takes any server and leaves server_ alone, so tests that pass the real client must not reach
  // for server_. The hooks capture this, so the Requests must not outlive the fixture.
  std::unique_ptr<Requests> open(shell::SecretStore* secrets, std::unique_ptr<RequestServer> server) {
    return std::make_unique<Requests>(file(), std::move(server), secrets,
                                      RequestHooks{
                                          .now = [this] { return now_; },
                                          .answered = [this](const std::string& s, const std::string& id,
                                                             const std::string& text) { answered_.push_back(s + " " + id + " " + text); },
                                          .changed = [this](const json& list) { last_list_ = list; },
                                          .rewatch = [this] { ++rewatches_; },
                                      });
  }
  std::filesystem::path file() const { return dir_ / "app.hushlet.Hushlet" / "requests.json"; }
  std::string file_text() const {
    std::ifstream in(file());
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The final true marks the item as a request and not a note.
  static ReceiptAnswer said(const std::string& id, NoteState state) { return {id, state, std::nullopt, true}; }

  std::filesystem::path dir_;
  std::int64_t now_ = 1'800'000'000;
  ScriptedRequestServer* server_ = nullptr;
  fakes::FakeSecretStore keyring_;
  // One line for each notice, as "server id text".
  std::vector<std::string> answered_;
  json last_list_;
  int rewatches_ = 0;
};

TEST_F(RequestsTest, KeepsTheKeyInTheKeyringOrElseInMemoryAndNeverOnDisk) {
  struct Case {
    const char* name;
    // Three ways to have no usable keyring: it cannot be reached, it is there but refuses to
    // store, or no store was passed at all (a null pointer). All of them must fall back to memory,
    // not fail the create.
    bool unavailable, refuses, no_store;
    const char* kept;
  };
  for (const auto& c : {Case{"keyring", false, false, false, "secret-service"}, Case{"locked", false, true, false, "memory"},
                        Case{"no keyring", true, false, false, "memory"}, Case{"none built", false, false, true, "memory"}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    fakes::FakeSecretStore keyring;
    keyring.unavailable = c.unavailable;
    keyring.refuse_store = c.refuses;
    auto requests = open(c.no_store ? nullptr : &keyring);
    auto made = requests->create(kBase, "the staging database password", 3600, kKey);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ((*made)["keptIn"], c.kept);
    EXPECT_EQ((*made)["id"], "req1");
    EXPECT_EQ((*made)["server"], kBase);
    EXPECT_EQ((*made)["expiresAt"], now_ + 3600);
    // With the memory fallback nothing may be left behind in the keyring.
    EXPECT_EQ(keyring.items().size(), std::string(c.kept) == "secret-service" ? 1u : 0u);
    EXPECT_EQ(rewatches_ > 0, true);
    // Holds for the memory cases too: a key that exists only in memory is not written out as a
    // substitute.
    EXPECT_EQ(file_text().find(kKey), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The file holds the receipt tokens, which the server takes as proof of ownership, so only the
    // user may read it. The mask drops the file type bits that stat returns along with the
    // permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(last_list_[0]["state"], "waiting");
  }
}

// An empty text is allowed, so the first three pairs fail for their key: empty, outside the
// alphabet, and 600 letters long. The last has a good key but a text of 801 characters.
TEST_F(RequestsTest, RefusesAMalformedKeyOrTextBeforeAskingTheServer) {
  auto requests = open(&keyring_);
  for (const auto& [text, key] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"", "not base64url!"}, {"", std::string(600, 'A')}, {std::string(801, 'x'), kKey}})
    EXPECT_FALSE(requests->create(kBase, text, 3600, key));
  // Checking first matters because a request made on the server and then refused here would stay
  // there with no entry in the list.
  EXPECT_EQ(server_->made, 0);
}

TEST_F(RequestsTest, AnAnswerNotifiesOnceAndIsFetchedFromTheServerOnceWithItsKey) {
  auto requests = open(&keyring_);
  ASSERT_TRUE(requests->create(kBase, "wifi", 3600, kKey));
  EXPECT_FALSE(requests->fetch_answer(kBase, "req1"));  // still waiting: nothing to fetch
  // apply returns whether it changed anything: true for the step to answered, false when the same
  // state arrives again. The second call must not notify either, which the single line in
  // answered_ shows.
  EXPECT_TRUE(requests->apply(kBase, {said("req1", NoteState::kAnswered)}));
  EXPECT_FALSE(requests->apply(kBase, {said("req1", NoteState::kAnswered)}));
  EXPECT_EQ(answered_, std::vector<std::string>{kBase + " req1 wifi"});
  EXPECT_EQ(last_list_[0]["state"], "answered");
  EXPECT_EQ(last_list_[0]["canOpen"], true);

  server_->fetches.push_back(FetchedAnswer{FetchOutcome::kAnswer, R"({"v":1})"});
  auto first = requests->fetch_answer(kBase, "req1");
  ASSERT_TRUE(first) << first.error();
  // The sealed answer and the private key are returned together, since the key is what opens the
  // blob.
  EXPECT_EQ(*first, (json{{"blob", R"({"v":1})"}, {"privateKeyPkcs8", kKey}}));
  // The server deleted the answer, so the keyring's key is of no further use.
  EXPECT_TRUE(keyring_.items().empty());
  // Shown again in this run from memory, without asking the server.
  auto again = requests->fetch_answer(kBase, "req1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // Still one fetch after two calls, so the second came from memory. The server could not have
  // given it again.
  EXPECT_EQ(server_->fetched.size(), 1u);
  // Looks for the blob as it would appear inside a JSON string, where {"v":1} is stored with its
  // quotes escaped.
  EXPECT_EQ(file_text().find("v\\\":1"), std::string::npos);

  // The next run has neither the answer nor its key.
  requests = open(&keyring_);
  // The entry is still listed, but the file keeps only the fact that it was fetched, so it can no
  // longer be opened.
  EXPECT_EQ(requests->list()[0]["canOpen"], false);
  auto later = requests->fetch_answer(kBase, "req1");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "This answer was shown in an earlier run and is gone.");
}

// The file brings back the entry but not the key. With the keyring the request goes on where it
// was; without it no answer could ever be opened, so the request has to end.
TEST_F(RequestsTest, SurvivesARestartWithTheKeyringButNotWithMemoryAlone) {
  fakes::FakeSecretStore none;
  none.unavailable = true;
  {
    auto kept = open(&keyring_);
    ASSERT_TRUE(kept->create(kBase, "kept", 3600, kKey));
  }
  // The first Requests is gone by now, so the key returned below can only have come from the
  // keyring.
  auto requests = open(&keyring_);
  EXPECT_EQ(requests->list()[0]["state"], "waiting");
  requests->apply(kBase, {said("req1", NoteState::kAnswered)});
  server_->fetches.push_back(FetchedAnswer{FetchOutcome::kAnswer, "sealed"});
  auto opened = requests->fetch_answer(kBase, "req1");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["privateKeyPkcs8"], kKey);

  // Starts the second half with an empty list, so that entry 0 is the request made with memory
  // alone.
  std::filesystem::remove_all(dir_);
  {
    auto memory = open(&none);
    ASSERT_TRUE(memory->create(kBase, "in memory", 3600, kKey));
  }
  requests = open(&none);
  // The new run finds a waiting request whose key was lost with the old process and lists it as
  // cancelled straight away.
  EXPECT_EQ(requests->list()[0]["state"], "cancelled");
  // A request that ended this way must not keep the watcher asking its server.
  EXPECT_TRUE(requests->waiting_servers(now_).empty());
  requests->cancel_orphans();
  // The server still holds the request, so cancel_orphans withdraws it there, using the id read
  // back from the file. Otherwise someone could still answer it in vain.
  EXPECT_EQ(server_->cancelled, std::vector<std::string>{"req1"});
}

// Each case ends one request, by a state passed to apply or by the user's cancel, then compares
// the listed state, the error and whether the key is still in the keyring.
TEST_F(RequestsTest, EndsAndForgetsTheKeyWhenExpiredCancelledOrUnknown) {
  struct Case {
    const char* name;
    NoteState said;  // what the wait says, or kWaiting for the user's own cancel
    Result<BurnAnswer> cancel_answer;
    const char* state;
    const char* error;  // of the cancel, when it is one
  };
  // An error does not mean that nothing changed. When the server no longer knows the request, the
  // cancel reports that and still ends it; only the network failure leaves it waiting, with its
  // key, so the user can try again.
  const std::vector<Case> cases{
      {"expired", NoteState::kExpired, BurnAnswer{}, "expired", nullptr},
      {"cancelled elsewhere", NoteState::kCancelled, BurnAnswer{}, "cancelled", nullptr},
      {"opened (not a request state)", NoteState::kOpened, BurnAnswer{}, "unknown", nullptr},
      {"cancel", NoteState::kWaiting, BurnAnswer{}, "cancelled", nullptr},
      {"cancel too late", NoteState::kWaiting, BurnAnswer{BurnOutcome::kTooLate, std::nullopt}, "answered",
       "This request was already answered."},
      {"cancel unknown", NoteState::kWaiting, BurnAnswer{BurnOutcome::kUnknown, std::nullopt}, "cancelled",
       "The note server no longer has this request, so no answer can come."},
      {"cancel offline", NoteState::kWaiting, fail("Network error: down"), "waiting", "Network error: down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    fakes::FakeSecretStore keyring;
    auto requests = open(&keyring);
    ASSERT_TRUE(requests->create(kBase, "", 3600, kKey));
    if (c.said != NoteState::kWaiting) {
      EXPECT_TRUE(requests->apply(kBase, {said("req1", c.said)}));
    } else {
      // Has to follow open, which makes a new scripted server with the default answer.
      server_->cancel_answer = c.cancel_answer;
      auto done = requests->cancel(kBase, "req1");
      // Success is compared as an empty string, which is what a null error in the table becomes.
      EXPECT_EQ(done ? std::string() : done.error(), c.error ? c.error : "");
    }
    EXPECT_EQ(requests->list()[0]["state"], c.state);
    // Only an answered or still-waiting request needs its key.
    const bool keeps = std::string(c.state) == "answered" || std::string(c.state) == "waiting";
    EXPECT_EQ(keyring.items().size(), keeps ? 1u : 0u);
    // Holds for the late cancel as well: the request turns to answered there, but the user learns
    // it from the error and gets no notice.
    EXPECT_TRUE(answered_.empty());
  }
  auto requests = open(&keyring_);
  EXPECT_FALSE(requests->cancel(kBase, "req9"));  // unknown to this list
  // The refusal is decided from the list alone, with no call to the server.
  EXPECT_TRUE(server_->cancelled.empty());
}

// Runs the real HTTP client under Requests, so that each status and body is followed all the way
// to the listed state and the message the user sees.
TEST_F(RequestsTest, ACancelTheServerCallsGoneEndsTheRequestAndAFailureKeepsItWaiting) {
  // The cancel route of a loopback server, answering as each case says.
  int status = 0;
  // The handlers capture status and body by reference and run on the server's thread. They are
  // changed only between requests, while no handler is reading them.
  std::string body;
  httplib::Server server;
  server.Post("/api/requests", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content(R"({"id":"req1","receipt":"tok1"})", "application/json");
  });
  server.Delete(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
  // Binding first gives the free port number before the thread starts listening, so no fixed port
  // is needed.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string gone = R"({"error":"This request does not exist: it was cancelled, or it expired"})";

  struct Case {
    int status;
    std::string body;
    std::int64_t later;  // seconds after the request was made (it lives an hour)
    const char* state;
    const char* error;  // of the cancel, when it is one
  };
  // A 409 is settled by the state in its body: fetched counts as answered, and cancelled is a
  // plain success because the goal is reached. A 404 or 410 says only that the request is gone, so
  // the clock decides: after 60 s it is cancelled, after 7200 s, past the 3600 s it was given, it
  // is expired. A 503 settles nothing.
  const std::vector<Case> cases{
      {204, "", 60, "cancelled", nullptr},
      {409, R"({"state":"fetched","kind":"request"})", 60, "answered", "This request was already answered."},
      {409, R"({"state":"expired","kind":"request"})", 60, "expired", "This request already expired."},
      {409, R"({"state":"cancelled","kind":"request"})", 60, "cancelled", nullptr},
      {404, gone, 60, "cancelled", "The note server no longer has this request, so no answer can come."},
      {410, gone, 60, "cancelled", "The note server no longer has this request, so no answer can come."},
      {410, gone, 7200, "expired", "This request already expired."},
      {503, R"({"error":"busy"})", 60, "waiting", "Server error (503)"},
  };
  const std::int64_t made_at = now_;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body + " after " + std::to_string(c.later) + " s");
    std::filesystem::remove_all(dir_);
    // The previous case moved the clock. Without this reset the request would be created late and
    // its deadline would shift too.
    now_ = made_at;
    auto requests = open(&keyring_, make_http_request_server());
    ASSERT_TRUE(requests->create(base, "", 3600, kKey));
    // Moves time only after the create, so the deadline stays at made_at + 3600.
    now_ = made_at + c.later;
    status = c.status;
    body = c.body;
    auto done = requests->cancel(base, "req1");
    EXPECT_EQ(done ? std::string() : done.error(), c.error ? c.error : "");
    EXPECT_EQ(requests->list()[0]["state"].get<std::string>(), c.state);
  }
  // stop makes the listening call return, so join can finish. Both come before the server and the
  // captured variables go out of scope.
  server.stop();
  thread.join();
}

TEST_F(RequestsTest, RidesInTheReceiptWatchersOneWaitBesideNotes) {
  auto requests = open(&keyring_);
  ASSERT_TRUE(requests->create(kBase, "api key", 3600, kKey));
  auto wait = std::make_unique<OneWaitServer>();
  // Ownership moves into Receipts below; this pointer stays good as long as receipts lives.
  auto* waiter = wait.get();
  std::vector<std::string> notices;
  Receipts receipts(dir_ / "app.hushlet.Hushlet" / "sent.json", std::move(wait),
                    ReceiptHooks{.now = [this] { return now_; },
                                 .notify = [&](const std::string& t, const std::string&) { notices.push_back(t); },
                                 .changed = nullptr});
  // Hands over a bare pointer, so requests must outlive receipts. It does, because locals are
  // destroyed in reverse order.
  receipts.join(requests.get());
  receipts.record(kBase, "note1", "tokN", 3600, "window");
  // The server may or may not name the kind: a request is known by what was asked.
  for (bool named : {false, true}) {
    SCOPED_TRACE(named);
    const std::string id = named ? "req2" : "req1";
    if (named) ASSERT_TRUE(requests->create(kBase, "api key", 3600, kKey));
    // In the first round the request comes back without its request flag and must still reach
    // Requests, matched by its id.
    waiter->answer = {{"note1", NoteState::kWaiting, std::nullopt, false}, {id, NoteState::kAnswered, std::nullopt, named}};
    receipts.watch_once();
    // Two items in both rounds: the note stays waiting, and req1, answered in round one, is no
    // longer asked about when req2 joins.
    ASSERT_EQ(waiter->asked.size(), 2u);
    EXPECT_EQ(waiter->asked[0].id, "note1");
    EXPECT_FALSE(waiter->asked[0].request);
    EXPECT_EQ(waiter->asked[1].id, id);
    EXPECT_TRUE(waiter->asked[1].request);
  }
  EXPECT_EQ(requests->list()[1]["state"], "answered");
  EXPECT_EQ(requests->list()[0]["state"], "answered");
  EXPECT_EQ(receipts.list()[0]["state"], "waiting");
  // One notice for each request, through the answered hook of Requests. The notify hook of
  // Receipts stays silent, since its note is still waiting.
  EXPECT_EQ(answered_.size(), 2u);
  EXPECT_TRUE(notices.empty());
}

TEST(RequestListTest, ReadsBackWhatItWroteAndLeavesOutWhatItCannotTrust) {
  // The curly quotes check that text outside ASCII survives the round trip.
  RequestEntry good{"req1", "tok1", kBase, "“wifi”", 10, 20, NoteState::kAnswered, 15, KeyPlace::kMemory, true};
  EXPECT_EQ(requests_from_text(requests_text({good})), std::vector<RequestEntry>{good});
  // A valid entry as JSON. Each case below spoils a single field of it, so a rejection can only
  // come from that field.
  const json fine = json::parse(requests_text({good}))["requests"][0];
  struct Case {
    const char* key;
    json value;
  };
  // An id becomes part of a URL path, so a slash in it is refused. Opened and burned are states of
  // notes and not of requests.
  for (const auto& c : {Case{"id", "a/b"}, Case{"receipt", ""}, Case{"state", "opened"}, Case{"state", "burned"},
                        Case{"key", "disk"}, Case{"text", std::string(801, 'x')}, Case{"createdAt", -1},
                        Case{"fetched", "yes"}, Case{"server", 7}}) {
    json bad = fine;
    bad[c.key] = c.value;
    SCOPED_TRACE(bad.dump());
    // The spoiled entry comes first and the good one after it, so a size of 1 shows that one bad
    // entry is skipped without losing the rest.
    EXPECT_TRUE(requests_from_text(json{{"requests", {bad, fine}}}.dump()).size() == 1);
  }
  // When the text is empty or has the wrong shape, the result is an empty list and not an
  // exception.
  for (const char* text : {"", "[]", "{\"requests\":{}}", "{\"requests\":[[[[[[1]]]]]]}"})
    EXPECT_TRUE(requests_from_text(text).empty()) << text;
}

TEST(RequestClientTest, ParsesTheServersAnswersAndRefusesOthers) {
  auto waited = parse_wait_answer(
      R"({"notes":[{"id":"r1","kind":"request","state":"answered"},{"id":"r2","kind":"request","state":"fetched"},{"id":"n1","state":"opened"}]})");
  ASSERT_TRUE(waited);
  ASSERT_EQ(waited->size(), 3u);
  EXPECT_EQ((*waited)[0], (ReceiptAnswer{"r1", NoteState::kAnswered, std::nullopt, true}));
  // The server's word "fetched" is read as answered too: an answer did come, even if it has been
  // collected since.
  EXPECT_EQ((*waited)[1].state, NoteState::kAnswered);
  // Without a kind the item counts as a note.
  EXPECT_FALSE((*waited)[2].request);

  auto made = parse_created_request(R"({"id":"abc","receipt":"tok","expiresAt":"2027-01-01T00:00:00Z"})");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->id, "abc");
  // The ISO time becomes Unix seconds: 2027-01-01 is 20819 days after the epoch, and 20819 × 86400
  // = 1798761600.
  EXPECT_EQ(made->expires_at, 1798761600);
  // Refused for a missing receipt, an id that would climb out of its URL path, an id that is a
  // number, an array in place of an object, and text that is not JSON.
  for (const char* bad : {R"({"id":"abc"})", R"({"id":"../x","receipt":"t"})", R"({"id":1,"receipt":"t"})", "[]", "nope"})
    EXPECT_FALSE(parse_created_request(bad)) << bad;

  EXPECT_EQ(parse_fetched_answer(R"({"blob":"sealed"})").value_or(""), "sealed");
  // The blob must be a string in a complete JSON object; the last text lacks its closing brace.
  for (const char* bad : {R"({"blob":{}})", R"({})", "null", R"({"blob":"x")"}) EXPECT_FALSE(parse_fetched_answer(bad)) << bad;
}

TEST(RequestClientTest, ReadsEachAnswerOfTheRequestRoutes) {
  // One status and body per route, from a real loopback server.
  int status = 0;
  std::string body;
  // A copy of the latest request, taken on the server's thread. The test reads it only after the
  // client call has returned.
  httplib::Request last;
  httplib::Server server;
  auto handle = [&](const httplib::Request& req, httplib::Response& res) {
    last = req;
    res.status = status;
    res.set_content(body, "application/json");
  };
  // Every path matches, so a wrong path from the client shows up in the checks on last.path and
  // not as a 404.
  server.Get(".*", handle);
  server.Post(".*", handle);
  server.Delete(".*", handle);
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto client = make_http_request_server();
  const NoteRef ref{"req1", "tok1", true};

  struct Fetch {
    int status;
    std::string body;
    std::optional<FetchOutcome> outcome;  // none: a failure
  };
  // A 409 means "not yet" only while the state is waiting; once fetched, the answer is gone, just
  // as with a 404. A 200 whose blob is not a string is a failure, so a malformed reply is not
  // taken for an answer.
  for (const auto& c : {Fetch{200, R"({"blob":"sealed"})", FetchOutcome::kAnswer}, Fetch{409, R"({"state":"waiting"})", FetchOutcome::kNotYet},
                        Fetch{409, R"({"state":"fetched"})", FetchOutcome::kGone}, Fetch{404, "{}", FetchOutcome::kGone},
                        Fetch{200, R"({"blob":5})", std::nullopt}, Fetch{500, "{}", std::nullopt}}) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    status = c.status;
    body = c.body;
    auto got = client->fetch_answer(base, ref);
    ASSERT_EQ(got.has_value(), c.outcome.has_value()) << (got ? "" : got.error());
    if (got) EXPECT_EQ(got->outcome, *c.outcome);
    EXPECT_EQ(last.method, "GET");
    EXPECT_EQ(last.path, "/api/requests/req1/answer");
    // The receipt token goes in the header and stays out of the URL.
    EXPECT_EQ(last.get_header_value("Authorization"), "Bearer tok1");
  }
  status = 200;
  body = R"({"blob":"sealed"})";
  EXPECT_EQ(client->fetch_answer(base, ref)->blob, "sealed");

  status = 201;
  // No expiry time is given here, and the create must succeed without one.
  body = R"({"id":"req1","receipt":"tok1"})";
  auto made = client->create(base, 300);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->id, "req1");
  EXPECT_EQ(json::parse(last.body), (json{{"ttlSeconds", 300}}));
  // The body is still the valid one from before, so the status alone decides. On create a 404
  // cannot mean a missing request, so it is reported as a server without this feature.
  status = 404;
  EXPECT_EQ(client->create(base, 300).error(), "This note server does not take secret requests.");

  status = 204;
  // A 204 has no body, so success must not depend on parsing one.
  body = "";
  EXPECT_EQ(client->cancel(base, ref)->outcome, BurnOutcome::kBurned);
  EXPECT_EQ(last.method, "DELETE");
  EXPECT_EQ(last.path, "/api/requests/req1");
  status = 409;
  body = R"({"state":"answered"})";
  auto late = client->cancel(base, ref);
  ASSERT_TRUE(late);
  // A late cancel is a normal result and not a failure: it carries the state the server named,
  // which the caller needs to tell answered from expired.
  EXPECT_EQ(late->outcome, BurnOutcome::kTooLate);
  EXPECT_EQ(late->state->state, NoteState::kAnswered);
  server.stop();
  thread.join();
}

}  // namespace
}  // namespace hushlet
