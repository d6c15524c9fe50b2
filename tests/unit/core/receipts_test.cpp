/*
 * Checks the list of sent notes: how it is stored, how waiting notes are watched, when the user is
 * notified and how a note is burned. `open` builds a `Receipts` on a file of the test's own, with
 * a scripted server, a clock the test moves by hand and hooks that record notices and lists. Most
 * behavior is driven step by step through `watch_once`, which asks at most once and returns the
 * pause before the next call; the last two tests run the real watcher thread with `start` and
 * `stop`. Lists come newest first, so the indexes used here count back from the last `record`.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <set>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/receipts.h"

namespace hushlet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A note server that answers waits from a script, and records what it was asked.
class ScriptedServer : public ReceiptServer {
 public:
  // One call of `wait`, kept without the tokens: the server asked and the ids in the order they
  // were given.
  struct Asked {
    std::string base;
    std::vector<std::string> ids;
  };
  std::deque<Result<std::vector<ReceiptAnswer>>> answers;  // empty: the wait is held until interrupted
  Result<BurnAnswer> burn_answer = BurnAnswer{};
  std::vector<Asked> asked;
  std::vector<std::string> burned;
  std::vector<std::string> burned_on;  // the base of each burn, beside `burned`

  // Takes the next scripted answer if there is one and otherwise holds the caller, as a real
  // server holds a long wait. A test that calls `watch_once` on its own thread therefore has to
  // push an answer first, or it would block here.
  Result<std::vector<ReceiptAnswer>> wait(const std::string& base, const std::vector<NoteRef>& notes) override {
    std::unique_lock guard(lock_);
    Asked a{base, {}};
    for (const auto& n : notes) a.ids.push_back(n.id);
    asked.push_back(std::move(a));
    // Tells `wait_for_asks` before the call is held, so a test can act while the wait is under
    // way.
    asked_changed_.notify_all();
    if (!answers.empty()) {
      auto next = answers.front();
      answers.pop_front();
      return next;
    }
    held_.wait(guard, [this] { return interrupted_ || !answers.empty(); });
    // An answer goes before an interrupt if both are there; the interrupt then stays pending.
    if (!answers.empty()) {
      auto next = answers.front();
      answers.pop_front();
      return next;
    }
    // Uses the interrupt up. One that arrives while no wait is held isn't lost: the flag stays set
    // and ends the next wait that finds no answer.
    interrupted_ = false;
    return fail(std::string(kInterrupted));
  }
  void interrupt() override {
    std::lock_guard guard(lock_);
    interrupted_ = true;
    held_.notify_all();
  }
  // Records without taking the lock, so call it, and read these vectors, from the test's thread
  // only.
  Result<BurnAnswer> burn(const std::string& base, const NoteRef& note) override {
    burned.push_back(note.id);
    burned_on.push_back(base);
    return burn_answer;
  }
  // For the threaded tests: answers the wait under way.
  void answer_held(std::vector<ReceiptAnswer> a) {
    std::lock_guard guard(lock_);
    // Goes through the same queue as the scripted answers. The held wait takes it out, and if none
    // is held the next one gets it.
    answers.push_back(std::move(a));
    held_.notify_all();
  }
  bool wait_for_asks(std::size_t n, std::chrono::milliseconds within = 5s) {
    std::unique_lock guard(lock_);
    // Counts every wait since the server was made, not those since the last call, so the tests
    // pass 1, 2, 3 in turn.
    return asked_changed_.wait_for(guard, within, [&] { return asked.size() >= n; });
  }
  std::size_t ask_count() {
    std::lock_guard guard(lock_);
    return asked.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable held_, asked_changed_;
  bool interrupted_ = false;
};

struct Notice {
  std::string title, body;
};

class ReceiptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests apart when several processes run at once.
    dir_ = std::filesystem::temp_directory_path() /
           ("hushlet-receipts-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Only clears what an earlier run left. The directory isn't created, so making it, with the
    // right permissions, is up to `Receipts`.
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Receipts> open() {
    auto server = std::make_unique<ScriptedServer>();
    // The `Receipts` owns the server; this pointer is valid only while that object lives. Each
    // call of `open` points it at the new server, so script the answers after opening.
    server_ = server.get();
    return std::make_unique<Receipts>(file(), std::move(server),
                                      ReceiptHooks{
                                          .now = [this] { return now_.load(); },
                                          .notify = [this](const std::string& t, const std::string& b) {
                                            // With the watcher running, this hook is called on its
                                            // thread while the test reads through `notices`.
                                            std::lock_guard guard(notices_lock_);
                                            notices_.push_back({t, b});
                                          },
                                          .changed = [this](const json& list) { last_list_ = list; },
                                      });
  }
  std::filesystem::path file() const { return dir_ / "app.hushlet.Hushlet" / "sent.json"; }
  std::string file_text() const {
    std::ifstream in(file());
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<Notice> notices() {
    std::lock_guard guard(notices_lock_);
    return notices_;
  }

  std::filesystem::path dir_;
  // The hooks' clock, in seconds. It moves only when a test adds to it, and it is atomic because
  // the watcher thread reads it too.
  std::atomic<std::int64_t> now_{1'800'000'000};
  ScriptedServer* server_ = nullptr;
  std::mutex notices_lock_;
  std::vector<Notice> notices_;
  json last_list_;
};

const std::string kBase = "http://127.0.0.1:8787";
// Token-shaped, as a server makes them.
const std::string kToken = "q2Wc4bXhT0yWJm0sJ6x4nA";

TEST_F(ReceiptsTest, KeepsOnlyWhatItNeedsPrivatelyAndReadsItBackAfterARestart) {
  {
    // The inner scope ends this object, so the second `open` can know the notes only from the
    // file.
    auto receipts = open();
    receipts->record(kBase, "note1", kToken, 3600, "capture");
    // Without a token the server can't be asked about the note, so it is listed as `untracked`
    // instead of `waiting`.
    receipts->record("http://old.example", "note2", std::nullopt, 300, "window");
  }
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Owner only, for the file and its directory, since the tokens are stored there.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary file may stay behind next to the real one, as it would hold the tokens as well.
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));

  auto receipts = open();
  const json list = receipts->list();
  ASSERT_EQ(list.size(), 2u);
  // Newest first, and nothing the page could leak: no token, and for the server only a number.
  EXPECT_EQ(list[0], json({{"id", "note2"}, {"server", 0}, {"createdAt", now_.load()}, {"expiresAt", now_ + 300}, {"ttlSeconds", 300},
                           {"source", "window"}, {"state", "untracked"}, {"openedAt", nullptr}}));
  EXPECT_EQ(list[1]["state"], "waiting");
  EXPECT_EQ(list[1]["source"], "capture");
  // Looks through the whole text, so the token would be found under any key.
  EXPECT_FALSE(list.dump().contains(kToken));
}

TEST_F(ReceiptsTest, ForgetsNotesADayAfterTheyEndAndKeepsTheLastHundred) {
  auto receipts = open();
  receipts->record(kBase, "early", kToken, 300, "window");
  for (int i = 0; i < 100; ++i) receipts->record(kBase, "n" + std::to_string(i), kToken, 86400, "window");
  EXPECT_EQ(receipts->list().size(), 100u);
  // 101 notes were recorded, so the oldest, `early`, had to go, although it was still waiting.
  EXPECT_EQ(receipts->list().back()["id"], "n0");

  // n0 opened now: it stays a day from now, while the others, still waiting, stay a day past expiry.
  server_->answers.push_back(std::vector<ReceiptAnswer>{{"n0", NoteState::kOpened, now_.load()}});
  receipts->watch_once();
  // 25 hours on, `n0` ended a day and an hour ago and is dropped. The other 99 expired an hour ago
  // and have 23 hours left; with `late` that makes 100.
  now_ += 86400 + 3600;
  receipts->record(kBase, "late", kToken, 300, "window");
  const json list = receipts->list();
  EXPECT_EQ(list.size(), 100u);
  EXPECT_EQ(list[0]["id"], "late");
  // 49 hours after the start the 99 are past their day, which ended at 48 hours. `late` expired 23
  // hours and 55 minutes ago and just stays, so with `later` there are 2.
  now_ += 86400;
  receipts->record(kBase, "later", kToken, 300, "window");
  EXPECT_EQ(receipts->list().size(), 2u);
}

TEST_F(ReceiptsTest, ReadsADamagedOrHostileFileAsWhatItCanTrust) {
  std::filesystem::create_directories(file().parent_path());
  const json good = {{"id", "ok1"}, {"receipt", kToken}, {"server", kBase}, {"createdAt", now_.load()},
                     {"expiresAt", now_ + 60}, {"ttlSeconds", 60}, {"source", "window"}, {"state", "waiting"}, {"endedAt", 0}};
  // Spoils one field and gives the entry an id of its own, so that it can't be dropped merely as a
  // repeat of `ok1`.
  auto with = [&](const char* key, json value) {
    json bad = good;
    bad[key] = std::move(value);
    bad["id"] = std::string("bad-") + key;
    return bad;
  };
  const json notes = {good,
                      with("receipt", ""),                   // a waiting note without its token
                      with("receipt", "a/b"),                // a token that would break the request
                      with("state", "gone"),                 //
                      with("createdAt", -5),                 //
                      with("ttlSeconds", 1.5),               //
                      with("source", "elsewhere"),           //
                      with("server", std::string(5000, 'x')),//
                      good};                                 // the same note again
  std::ofstream(file()) << json{{"notifyOpened", false}, {"notes", notes}}.dump();
  {
    auto receipts = open();
    // The setting is read on its own: bad entries among the notes don't turn it back to its
    // default.
    EXPECT_FALSE(receipts->notify_opened());
    // Nine entries, one note: the seven spoiled ones are dropped one by one and the second `ok1`
    // counts as a repeat.
    ASSERT_EQ(receipts->list().size(), 1u);
    EXPECT_EQ(receipts->list()[0]["id"], "ok1");
  }
  // Here the file fails as a whole: arrays instead of an object, one byte over the size limit, and
  // text that breaks off. The result is an empty list and notifications on, the defaults, not an
  // error.
  for (const std::string& text : {std::string("[[[[[[[[[[1]]]]]]]]]]"), std::string(kMaxSentFileBytes + 1, ' '), std::string("{\"notes\":")}) {
    std::ofstream(file()) << text;
    auto receipts = open();
    EXPECT_TRUE(receipts->list().empty());
    EXPECT_TRUE(receipts->notify_opened());
  }
}

TEST_F(ReceiptsTest, NotifiesOnceWhenANoteIsOpenedOrExpiresUnreadAndNotWhenTurnedOff) {
  auto receipts = open();
  const std::int64_t shared = now_;
  receipts->record(kBase, "a", kToken, 3600, "window");
  receipts->record(kBase, "b", kToken, 300, "window");
  receipts->record(kBase, "c", kToken, 300, "window");
  // `c` isn't mentioned, so it keeps waiting. For `a`, 185 s after sharing is 3 whole minutes, and
  // that is what the notice says.
  server_->answers.push_back(std::vector<ReceiptAnswer>{{"a", NoteState::kOpened, shared + 185}, {"b", NoteState::kWaiting, {}}});
  server_->answers.push_back(std::vector<ReceiptAnswer>{{"a", NoteState::kOpened, shared + 185}, {"b", NoteState::kExpired, {}}});
  now_ += 200;
  // Zero means ask again at once: the answer brought news, so there is no reason to pause.
  EXPECT_EQ(receipts->watch_once(), 0s);
  // By the clock `b` and `c` have now outlived their 300 s, yet both are still asked about. What
  // became of a note is for the server to say, since it may have been opened just before its end.
  now_ += 400;
  EXPECT_EQ(receipts->watch_once(), 0s);
  const auto seen = notices();
  // The repeated answer for `a` must not announce it a second time.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].title, "Your secret note was opened");
  EXPECT_EQ(seen[0].body, "Opened 3 minutes after you shared it.");
  EXPECT_EQ(seen[1].title, "Your secret note expired unread");
  EXPECT_EQ(seen[1].body, "No one opened it within its 5 minutes.");
  EXPECT_EQ(last_list_[2]["state"], "opened");
  EXPECT_EQ(last_list_[2]["openedAt"], shared + 185);
  // The second wait asks only about what still waits, newest first.
  EXPECT_EQ(server_->asked[1].ids, (std::vector<std::string>{"c", "b"}));

  ASSERT_TRUE(receipts->set_notify_opened(false));
  server_->answers.push_back(std::vector<ReceiptAnswer>{{"c", NoteState::kOpened, {}}});
  receipts->watch_once();
  // Turning notices off silences only the notice; the state is still updated, as the next line
  // shows.
  EXPECT_EQ(notices().size(), 2u);
  EXPECT_EQ(receipts->list()[0]["state"], "opened");
  // Reads the setting back from the file. It comes last because this `open` leaves `server_`
  // pointing at a server that is gone at the end of the line.
  EXPECT_FALSE(open()->notify_opened());
}

TEST_F(ReceiptsTest, BacksOffFromOneMinuteToFifteenOnErrorsAndAsksNothingWhileNothingWaits) {
  auto receipts = open();
  // An empty result means there is nothing to wait for, in contrast to a pause of zero.
  EXPECT_EQ(receipts->watch_once(), std::nullopt);
  receipts->record(kBase, "untracked", std::nullopt, 300, "window");
  EXPECT_EQ(receipts->watch_once(), std::nullopt);
  EXPECT_TRUE(server_->asked.empty());

  receipts->record(kBase, "a", kToken, 300, "window");
  std::vector<std::chrono::seconds> pauses;
  // The pause doubles from 60 s up to 480 s; the next step would be 960 s and is cut to 900 s.
  for (int i = 0; i < 6; ++i) {
    server_->answers.push_back(fail("Network error: Connection refused"));
    pauses.push_back(*receipts->watch_once());
    EXPECT_EQ(receipts->watch_once(), pauses.back()) << "not asked again before its pause is over";
    // Moves the clock exactly to the end of the pause, which has to be enough for the next ask.
    now_ += pauses.back().count();
  }
  EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{60s, 120s, 240s, 480s, 900s, 900s}));
  EXPECT_EQ(server_->asked.size(), 6u);
  // A server that answers at once with nothing new is not holding the wait: it counts as an error.
  server_->answers.push_back(std::vector<ReceiptAnswer>{});
  // The run of failures goes on, so the pause stays at its longest.
  EXPECT_EQ(receipts->watch_once(), 900s);
  now_ += 900;
  // A note the server no longer knows ends its wait at once; it is not asked about again.
  server_->answers.push_back(std::vector<ReceiptAnswer>{{"a", NoteState::kUnknown, {}}});
  EXPECT_EQ(receipts->watch_once(), 0s);
  EXPECT_EQ(receipts->watch_once(), std::nullopt);
  EXPECT_EQ(receipts->list()[0]["state"], "unknown");
  // Losing track of a note says nothing about whether it was read, so there is no notice.
  EXPECT_TRUE(notices().empty());
}

TEST_F(ReceiptsTest, BurnsOnlyAWaitingNoteAndSaysWhyNot) {
  auto receipts = open();
  receipts->record(kBase, "a", kToken, 300, "window");
  receipts->record(kBase, "b", kToken, 300, "window");
  receipts->record(kBase, "c", kToken, 300, "window");
  receipts->record(kBase, "plain", std::nullopt, 300, "window");

  // The first argument is the number the list gives for the note's server; with a single server it
  // is 0.
  auto burned = receipts->burn(0, "a");
  ASSERT_TRUE(burned) << burned.error();
  EXPECT_EQ((*burned)[3]["state"], "burned");
  EXPECT_EQ(receipts->burn(0, "a").error(), "This note can no longer be burned.");
  EXPECT_EQ(receipts->burn(0, "plain").error(), "This note can no longer be burned.");
  EXPECT_EQ(receipts->burn(0, "nope").error(), "This note can no longer be burned.");

  server_->burn_answer = BurnAnswer{BurnOutcome::kTooLate, ReceiptAnswer{"", NoteState::kOpened, now_ + 10}};
  // The answer says what happened instead, so the note takes that state, and its opening is
  // announced just as if a wait had reported it.
  EXPECT_EQ(receipts->burn(0, "b").error(), "This note was already opened.");
  EXPECT_EQ(receipts->list()[2]["state"], "opened");
  EXPECT_EQ(notices().size(), 1u);

  server_->burn_answer = fail("Network error: Connection refused");
  EXPECT_EQ(receipts->burn(0, "c").error(), "Network error: Connection refused");
  EXPECT_EQ(receipts->list()[1]["state"], "waiting");
  // The burned, untracked and unknown notes were turned down before any request: the server saw
  // three burns in all.
  EXPECT_EQ(server_->burned, (std::vector<std::string>{"a", "b", "c"}));

  // Too late, without a state that can be read: nothing is known, and nothing is announced.
  server_->burn_answer = BurnAnswer{BurnOutcome::kTooLate, std::nullopt};
  EXPECT_EQ(receipts->burn(0, "c").error(), "The note server did not say what became of this note.");
  EXPECT_EQ(receipts->list()[1]["state"], "unknown");
  EXPECT_EQ(notices().size(), 1u);
}

TEST_F(ReceiptsTest, KeepsBurnNowUntilTheServerSaysTheNoteIsGone) {
  // Only a burn the server confirmed, or a server that no longer knows the note, ends it here; a
  // burn that failed on the way may not have happened, and the user must be able to try again.
  const struct {
    const char* id;
    Result<BurnAnswer> answer;
    std::string state;
    std::string error;  // empty: burned
  } cases[] = {
      {"refused", fail("Network error: Connection refused"), "waiting", "Network error: Connection refused"},
      {"timed-out", fail("Network error: Operation timed out after 20000 milliseconds"), "waiting",
       "Network error: Operation timed out after 20000 milliseconds"},
      {"busy", fail("Burn failed (503)"), "waiting", "Burn failed (503)"},
      {"burned", BurnAnswer{BurnOutcome::kBurned, std::nullopt}, "burned", ""},
      {"gone", BurnAnswer{BurnOutcome::kUnknown, std::nullopt}, "unknown", "The note server no longer has this note."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Each case opens the same file again, so notes of earlier cases are still there and the new
    // one is at index 0. The burn's answer is set after opening, on the new server.
    auto receipts = open();
    receipts->record(kBase, c.id, kToken, 300, "window");
    server_->burn_answer = c.answer;
    auto burned = receipts->burn(0, c.id);
    EXPECT_EQ(burned ? "" : burned.error(), c.error);
    EXPECT_EQ(receipts->list()[0]["state"], c.state);
    EXPECT_EQ(last_list_[0]["state"], c.state) << "the page is told";
  }
}

TEST_F(ReceiptsTest, BurnsTheNoteOnTheServerItWasStoredOn) {
  // One id on two servers is two notes: the one opened on the first must not stop the burn of the
  // one still waiting on the second.
  auto receipts = open();
  const std::string first = "https://one.example", second = "https://two.example";
  receipts->record(first, "same", kToken, 3600, "window");
  receipts->record(second, "same", kToken, 3600, "window");
  server_->answers.push_back(std::vector<ReceiptAnswer>{{"same", NoteState::kOpened, now_.load()}});
  // The older note's server is asked first, so the answer belongs to `first`; the note of the same
  // id on `second` must stay waiting.
  receipts->watch_once();
  ASSERT_EQ(server_->asked.back().base, first);

  // The page knows each note's server by a number, never by its address.
  const json list = receipts->list();
  ASSERT_NE(list[0]["server"], list[1]["server"]);
  EXPECT_FALSE(list.dump().contains("example"));
  // Takes the number from the list, as the page would; the id alone could mean either note.
  auto burned = receipts->burn(list[0]["server"].get<std::uint64_t>(), "same");
  ASSERT_TRUE(burned) << burned.error();
  EXPECT_EQ(server_->burned_on, std::vector<std::string>{second});
  EXPECT_EQ((*burned)[0]["state"], "burned");
  EXPECT_EQ((*burned)[1]["state"], "opened");
}

TEST_F(ReceiptsTest, ADeadServerDelaysOnlyItsOwnNotesAndEveryWaitingNoteIsWatched) {
  auto receipts = open();
  const std::string dead = "https://dead.example", live = "https://notes.example";
  receipts->record(dead, "gone", kToken, 3600, "window");
  std::set<std::string> all;
  // All are recorded before the first ask, so the live server's notes can't be covered by a single
  // wait of at most `kMaxWaitNotes`.
  for (int i = 0; i < 90; ++i) {  // more than one wait takes, within the list's 100
    all.insert("n" + std::to_string(i));
    receipts->record(live, "n" + std::to_string(i), kToken, 3600, "window");
  }
  std::set<std::string> watched;
  for (int round = 0; round < 8; ++round) {
    // Every answer is a failure: the dead server's, and the live one's quiet ones.
    server_->answers.push_back(fail("Network error: Connection refused"));
    // Although each ask fails, only the server just asked has to pause. The other one is due, so
    // the result is zero in every round.
    EXPECT_EQ(receipts->watch_once(), 0s) << "another server's notes go on at once";
    const auto& a = server_->asked.back();
    if (a.base == live) {
      EXPECT_LE(a.ids.size(), kMaxWaitNotes);
      watched.insert(a.ids.begin(), a.ids.end());
    }
    now_ += 901;  // past the longest pause (15 minutes), so each server is asked again
  }
  std::size_t dead_asks = std::ranges::count_if(server_->asked, [&](const auto& a) { return a.base == dead; });
  EXPECT_GE(dead_asks, 1u);
  // All 90 notes must have had their turn although no answer ever succeeded, so the choice has to
  // move on after a failure too.
  EXPECT_EQ(watched, all);
}

TEST_F(ReceiptsTest, ConcurrentWatcherHoldsOneWaitRestartsItForANewNoteAndStopsAtOnce) {
  auto receipts = open();
  receipts->start();
  // Nothing waits: the watcher asks nothing at all.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server_->ask_count(), 0u);

  receipts->record(kBase, "a", kToken, 300, "window");
  // The first wait is now held with `a` alone. Recording `b` has to break it off, or `b` would go
  // unwatched until the server answered.
  ASSERT_TRUE(server_->wait_for_asks(1));
  receipts->record(kBase, "b", kToken, 300, "window");
  ASSERT_TRUE(server_->wait_for_asks(2));
  server_->answer_held({{"a", NoteState::kOpened, now_.load()}});
  // The answer ends the second wait, and the third asks about `b` only. It is held when `stop`
  // comes, which has to interrupt it to return within a second.
  ASSERT_TRUE(server_->wait_for_asks(3));

  const auto before = std::chrono::steady_clock::now();
  receipts->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(notices().size(), 1u);
  EXPECT_EQ(receipts->list()[1]["state"], "opened");
  // Read after `stop`, when the watcher no longer adds to `asked`, so no lock is needed.
  EXPECT_EQ(server_->asked[1].ids, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(server_->asked[2].ids, (std::vector<std::string>{"b"}));
}

TEST_F(ReceiptsTest, ConcurrentWatcherResumesAfterARestartFromTheFile) {
  // This `Receipts` is gone at the end of the line and was never started, so all the next one has
  // to go on is the file.
  open()->record(kBase, "a", kToken, 300, "window");
  auto receipts = open();
  receipts->start();
  ASSERT_TRUE(server_->wait_for_asks(1));
  EXPECT_EQ(server_->asked[0].base, kBase);
  EXPECT_EQ(server_->asked[0].ids, std::vector<std::string>{"a"});
  receipts->stop();
}

}  // namespace
}  // namespace hushlet
