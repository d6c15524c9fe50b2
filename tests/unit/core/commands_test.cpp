/*
 * Sends commands by name with JSON arguments through dispatch_command, then checks the reply and
 * the traces left in the fakes. A command either replies inside the dispatch or queues a task, and
 * the fake queue runs nothing until told to, so a test can look at the state in between. Results
 * are filed by caller number under a lock, which lets the same checks serve tasks on real threads.
 * Tests that upload need the loopback note server built before the command runs, since its
 * constructor sets the address through the environment.
 */
#include <cstdlib>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "core/commands.h"
#include "fakes/fakes.h"

namespace hushlet {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

}  // namespace
}  // namespace hushlet

// Readable failures: the value's JSON, or the failure text.
namespace nlohmann {
// Sits in nlohmann because googletest finds PrintTo by argument-dependent lookup, and the template
// argument json makes that namespace count. The error is read only when there is no value.
inline void PrintTo(const hushlet::Result<nlohmann::json>& r, std::ostream* os) {
  *os << (r ? r->dump() : "failure: " + r.error());
}
}  // namespace nlohmann

namespace hushlet {
namespace {

// Replies by caller: each call gets its own slot, so a reply in the wrong slot shows.
class Replies {
 public:
  // The callback keeps a pointer to this object, so it must outlive every task that may still
  // reply.
  Reply to(int caller) {
    return [this, caller](Result<json> r) {
      std::lock_guard lock(mutex_);
      // Appended, not assigned, so a second reply to the same caller shows up as a size of 2.
      got_[caller].push_back(std::move(r));
    };
  }
  std::vector<Result<json>> of(int caller) {
    std::lock_guard lock(mutex_);
    // Returns a copy that can be read after the lock is gone. Looking up an unknown caller creates
    // its empty slot, so callers() has to be checked before of() is used.
    return got_[caller];
  }
  std::size_t callers() {
    std::lock_guard lock(mutex_);
    return got_.size();
  }

 private:
  std::mutex mutex_;
  std::map<int, std::vector<Result<json>>> got_;
};

// A note server on loopback that answers with an id made from what it was sent.
class NoteServer {
 public:
  // Binding comes before the thread starts so that the port is known, and a free port avoids
  // clashes. The address goes into a process-wide variable, so two servers alive at once would
  // overwrite each other's setting.
  NoteServer() {
    server_.Post("/api/notes", [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before the body is parsed, so a malformed request would still show as having
      // arrived.
      ++requests;
      auto body = json::parse(req.body);
      // Blob {"n":"a"} with 300 seconds gives "a@300", and a blob without "n" gives "note@300".
      // Reading the seconds as 64-bit unsigned echoes even the largest value unchanged.
      res.set_content(json{{"id", body["blob"].value("n", std::string("note")) + "@" +
                                      std::to_string(body["ttlSeconds"].get<std::uint64_t>())}}
                          .dump(),
                      "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop has started would be lost, and the join would hang.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::setenv("HUSHLET_API_BASE", ("http://127.0.0.1:" + std::to_string(port_)).c_str(), 1);
  }
  ~NoteServer() {
    ::unsetenv("HUSHLET_API_BASE");
    // Ends the listening loop; without it the join below would wait forever.
    server_.stop();
    thread_.join();
  }
  std::atomic<int> requests{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class Commands : public ::testing::Test {
 protected:
  // Dispatches and runs the spawned task (if any); the one reply.
  Result<json> call(const std::string& name, const json& args) {
    // True means the name is known, not that the command worked: bad arguments also return true
    // and arrive as a failure reply.
    EXPECT_TRUE(dispatch_command(app, name, args, replies.to(next_)));
    fake.tasks.run_all();
    auto got = replies.of(next_++);
    // Catches a lost reply as well as a doubled one. An empty list then becomes a failure instead
    // of an out-of-range read.
    EXPECT_EQ(got.size(), 1u) << name;
    return got.empty() ? fail("no reply") : got[0];
  }

  fakes::FakeApp fake;
  // Refers into fake, so it has to be declared after it.
  App& app = fake.app;
  Replies replies;
  int next_ = 0;
};

// An unknown name returns false and leaves no trace: no task and no reply, not even a failure.
// Different case, a trailing space or an extra letter is enough to miss.
TEST_F(Commands, NamesMatchExactly) {
  for (const char* name : {"Upload_note", "GET_HOTKEY_STATUS", "upload_note ", "", "show_main_windows",
                           "window.hide", "restart"}) {
    EXPECT_FALSE(dispatch_command(app, name, json::object(), replies.to(0))) << name;
  }
  EXPECT_EQ(fake.tasks.pending(), 0u);
  EXPECT_EQ(replies.callers(), 0u);
  EXPECT_EQ(fake.control.restarts, 0);
}

TEST_F(Commands, ArgumentProblemsNameTheKeyAndStopTheCommand) {
  NoteServer server;
  struct Case {
    const char* command;
    json args;
    const char* key;
    const char* problem;  // part of the reader's description
  };
  // 18446744073709551616 is 2^64, one above the largest u64. No C++ integer literal can hold it,
  // so that case is parsed from text. With several keys absent one is named: burn_note without
  // arguments reports id, not server.
  const Case cases[] = {
      {"upload_note", {{"blob", {}}, {"ttlSeconds", -1}}, "ttlSeconds", "integer `-1`"},
      {"upload_note", json::parse(R"({"blob":{},"ttlSeconds":300.0})"), "ttlSeconds", "floating point"},
      {"upload_note", {{"blob", {}}, {"ttlSeconds", 2.5}}, "ttlSeconds", "floating point"},
      {"upload_note", {{"blob", {}}, {"ttlSeconds", "300"}}, "ttlSeconds", "string \"300\""},
      {"upload_note", json::parse(R"({"blob":{},"ttlSeconds":18446744073709551616})"), "ttlSeconds", "expected u64"},
      {"upload_note", {{"blob", {}}, {"ttlSeconds", nullptr}}, "ttlSeconds", "null"},
      {"upload_note", {{"blob", {}}}, "ttlSeconds", "missing"},
      {"upload_note", {{"ttlSeconds", 300}}, "blob", "missing"},
      {"set_hotkey_enabled", {{"enabled", "true"}}, "enabled", "string \"true\", expected a boolean"},
      {"set_hotkey_enabled", json::object(), "enabled", "missing"},
      {"set_autostart", {{"enabled", 1}}, "enabled", "integer `1`"},
      {"set_hotkey", {{"accelerator", 5}}, "accelerator", "integer `5`, expected a string"},
      {"set_hotkey", {{"accelerator", {"K"}}}, "accelerator", "sequence"},
      {"upload_note", {{"blob", {}}, {"ttlSeconds", 300}, {"source", 5}}, "source", "integer `5`, expected a string"},
      {"burn_note", json::object(), "id", "missing"},
      {"burn_note", {{"id", 7}}, "id", "integer `7`"},
      {"burn_note", {{"id", "a"}}, "server", "missing"},
      {"set_notify_opened", {{"enabled", "no"}}, "enabled", "expected a boolean"},
      {"create_request", {{"text", "x"}, {"privateKeyPkcs8", "k"}}, "ttlSeconds", "missing"},
      {"create_request", {{"ttlSeconds", 300}}, "privateKeyPkcs8", "missing"},
      {"create_request", {{"ttlSeconds", 300}, {"privateKeyPkcs8", "k"}, {"text", 3}}, "text", "integer `3`"},
      {"cancel_request", {{"id", "r"}}, "server", "missing"},
      {"fetch_request_answer", {{"server", "http://s"}, {"id", true}}, "id", "boolean `true`"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r) << c.args.dump();
    // The start of the message is fixed and names the key and the command; the part after the
    // colon is matched loosely.
    EXPECT_THAT(r.error(), StartsWith(std::string("invalid args `") + c.key + "` for command `" + c.command + "`: "));
    EXPECT_THAT(r.error(), HasSubstr(c.problem));
  }
  // A live server is needed for this check: a command that slipped through would be counted here
  // instead of just failing to connect.
  EXPECT_EQ(server.requests, 0) << "nothing may reach the note server";
  EXPECT_TRUE(fake.hotkeys.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(fake.settings_file()));
  EXPECT_FALSE(fake.autostart.enabled);
}

TEST_F(Commands, AShareLandsInTheSentListWithWhereItCameFrom) {
  NoteServer server;
  // The process id keeps test processes running side by side out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("hushlet-commands-sent-" + std::to_string(::getpid()));
  app.receipts = std::make_unique<Receipts>(dir / "sent.json", make_http_receipt_server(),
                                            ReceiptHooks{.now = [] { return std::int64_t{1'800'000'000}; }, .notify = {}, .changed = {}});
  EXPECT_EQ(call("list_sent", json::object()), json::array());
  EXPECT_EQ(call("upload_note", {{"blob", {{"n", "a"}}}, {"ttlSeconds", 300}, {"source", "capture"}}), "a@300");
  EXPECT_EQ(call("upload_note", {{"blob", {{"n", "b"}}}, {"ttlSeconds", 900}}), "b@900");
  auto list = call("list_sent", json::object());
  // This server gives no receipts: nothing to wait for, nothing to burn.
  ASSERT_TRUE(list);
  // Newest first: "b", sent last and without a source, is at 0 and falls back to "window"; "a" is
  // at 1 with the source it was given.
  EXPECT_EQ((*list)[0]["source"], "window");
  EXPECT_EQ((*list)[1]["source"], "capture");
  EXPECT_EQ((*list)[1]["state"], "untracked");
  EXPECT_EQ(call("burn_note", {{"server", 0}, {"id", "a@300"}}).error(), "This note can no longer be burned.");
  EXPECT_EQ(call("set_notify_opened", {{"enabled", false}}), false);
  EXPECT_EQ(call("get_notify_opened", json::object()), false);
  // Destroyed before its directory is removed, so the object cannot touch a path that is already
  // gone.
  app.receipts.reset();
  std::filesystem::remove_all(dir);
}

TEST_F(Commands, AcceptedArgumentsReachTheCommand) {
  NoteServer server;
  // 0 and 2^64 - 1 are both accepted. The echoed id proves the value stayed an integer: a double
  // would round the larger one up to 18446744073709551616.
  EXPECT_EQ(call("upload_note", {{"blob", {{"n", "a"}}}, {"ttlSeconds", 0}}), json("a@0"));
  EXPECT_EQ(call("upload_note", json::parse(R"({"blob":{"n":"b"},"ttlSeconds":18446744073709551615})")),
            json("b@18446744073709551615"));

  const json cleared = json::parse(R"({"enabled":false,"accelerator":null,"registered":false,"reason":null})");
  EXPECT_EQ(call("set_hotkey", {{"accelerator", "Control+Alt+K"}}),
            json::parse(R"({"enabled":false,"accelerator":"Control+Alt+K","registered":false,"reason":null})"));
  EXPECT_EQ(call("set_hotkey", json::object()), cleared) << "left out clears, like null";
  EXPECT_EQ(call("set_hotkey", {{"accelerator", nullptr}}), cleared);
  auto invalid = call("set_hotkey", {{"accelerator", "Control+Foo"}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "'Control+Foo' isn't a valid shortcut");

  // While the hotkey is off, the shortcut is stored but not registered. Switching it on next
  // registers the stored F5 without naming it again.
  EXPECT_EQ(call("set_hotkey", {{"accelerator", "F5"}})->at("registered"), false);
  EXPECT_EQ(call("set_hotkey_enabled", {{"enabled", true}}),
            json::parse(R"({"enabled":true,"accelerator":"F5","registered":true,"reason":null})"));
  // The two calls may run in either order; the result is the same because a recheck leaves a
  // registered hotkey's status unchanged.
  EXPECT_EQ(call("recheck_hotkey", json::object()), call("get_hotkey_status", json::object()));

  EXPECT_EQ(call("get_autostart", json::object()), json(false));
  EXPECT_EQ(call("set_autostart", {{"enabled", true}}), json(true));
  EXPECT_EQ(call("get_autostart", json::object()), json(true));
  fake.autostart.fail_with("Read-only file system");
  auto refused = call("set_autostart", {{"enabled", false}});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("Read-only file system"));
  // Autostart was on and the attempt to switch it off failed, yet the answer is false, because the
  // query now fails too.
  EXPECT_EQ(call("get_autostart", json::object()), json(false)) << "a failed query reads as off";
}

TEST_F(Commands, HotkeyStatusKeepsItsMemberOrderOnTheWire) {
  app.state.hotkey_accelerator = "F5";
  std::string wire;
  // Takes Value and compares text, since json sorts its keys and compares objects without regard
  // to order, which would hide a changed sequence. The reference to wire is fine because the reply
  // comes inside the dispatch.
  dispatch_command(app, "get_hotkey_status", json::object(), [&wire](Result<Value> r) { wire = r->dump(); });
  EXPECT_EQ(wire, R"({"enabled":false,"accelerator":"F5","registered":false,"reason":null})");
}

TEST_F(Commands, AtOnceCommandsReplyInsideTheDispatch) {
  auto at_once = [&](const char* name) {
    EXPECT_TRUE(dispatch_command(app, name, json::object(), replies.to(next_)));
    // Nothing has run the queue at this point, so an empty queue plus one reply proves the answer
    // came from the dispatch itself.
    EXPECT_EQ(fake.tasks.pending(), 0u) << name;
    auto got = replies.of(next_++);
    EXPECT_EQ(got.size(), 1u) << name;
    return got.empty() ? fail("no reply") : got[0];
  };
  app.state.hotkey_accelerator = "F5";
  EXPECT_EQ(at_once("get_hotkey_status"), json::parse(R"({"enabled":false,"accelerator":"F5","registered":false,"reason":null})"));
  EXPECT_EQ(at_once("show_main_window"), json(nullptr));
  EXPECT_EQ(fake.window.calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
  fake.input.trusted = false;
  EXPECT_EQ(at_once("accessibility_trusted"), json(false));
  fake.input.trusted = true;
  EXPECT_EQ(at_once("accessibility_trusted"), json(true));

  // Opening the settings waits for the opener program, so it runs as a task: the dispatch (and with
  // it the window) never waits for it.
  EXPECT_TRUE(dispatch_command(app, "open_accessibility_settings", json::object(), replies.to(50)));
  EXPECT_TRUE(replies.of(50).empty());
  EXPECT_TRUE(fake.opener.opened().empty());
  // Runs the whole queue, so the task waiting for caller 50 is carried out here as well.
  EXPECT_EQ(call("open_accessibility_settings", json::object()), json(nullptr));
  fake.opener.fail_with("xdg-open exited with status 3");
  auto refused = call("open_accessibility_settings", json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "xdg-open exited with status 3");
  // Three attempts: the one queued for caller 50 and the two calls. The refused one is counted
  // too.
  EXPECT_EQ(fake.opener.opened().size(), 3u);
  EXPECT_EQ(replies.of(50).size(), 1u);

  // restart_app never replies: the process is replaced.
  EXPECT_TRUE(dispatch_command(app, "restart_app", json::object(), replies.to(99)));
  // Already 1 with no task run, so the restart happens inside the dispatch.
  EXPECT_EQ(fake.control.restarts, 1);
  EXPECT_TRUE(replies.of(99).empty());
}

// A task that throws still answers its caller, and the program goes on.
TEST_F(Commands, ExceptionInATaskBecomesItsFailureReply) {
  fake.hotkeys.on_register([](const shell::Hotkey&) { throw std::runtime_error("grab table broken"); });
  // Set directly, because with the hotkey off set_hotkey would only store the shortcut and the
  // throwing hook would not be reached.
  app.state.hotkey_enabled = true;
  auto r = call("set_hotkey", {{"accelerator", "CommandOrControl+Shift+K"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Internal error: grab table broken");
}

TEST_F(Commands, TaskRepliesGoToTheirOwnCallersInEitherOrder) {
  NoteServer server;
  for (int caller : {0, 1, 2})
    ASSERT_TRUE(dispatch_command(app, "upload_note", {{"blob", {{"n", "n" + std::to_string(caller)}}}, {"ttlSeconds", 300}},
                                 replies.to(caller)));
  EXPECT_EQ(fake.tasks.pending(), 3u);
  EXPECT_EQ(replies.callers(), 0u) << "task commands reply only when they end";
  // Each run takes its task out and the rest move up: 2 is caller 2, the first 0 is caller 0, and
  // the second 0 is caller 1.
  fake.tasks.run(2);
  fake.tasks.run(0);
  fake.tasks.run(0);
  for (int caller : {0, 1, 2}) {
    auto got = replies.of(caller);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], json("n" + std::to_string(caller) + "@300"));
  }
}

TEST_F(Commands, ConcurrentDispatchRepliesToEachCaller) {
  NoteServer server;
  // From here tasks run on real threads, so replies may come in any order and at the same time.
  app.services.tasks = &fake.threaded;
  constexpr int kUploads = 12;
  // The caller number is both name and lifetime, so caller 7 must get "7@7" and a swapped reply
  // cannot pass.
  for (int caller = 0; caller < kUploads; ++caller)
    dispatch_command(app, "upload_note", {{"blob", {{"n", std::to_string(caller)}}}, {"ttlSeconds", caller}},
                     replies.to(caller));
  for (int caller = kUploads; caller < kUploads + 6; ++caller) {
    // Callers 12 to 17 go through the three commands twice. Each gets both arguments and ignores
    // the one it does not use; caller 12 asks for Shift+F1, caller 15 for Shift+F4.
    const char* name = caller % 3 == 0 ? "set_hotkey" : caller % 3 == 1 ? "set_hotkey_enabled" : "recheck_hotkey";
    dispatch_command(app, name, {{"accelerator", "Shift+F" + std::to_string(caller % 12 + 1)}, {"enabled", true}},
                     replies.to(caller));
    // Reads the hotkey state on this thread while the tasks above may be changing it.
    dispatch_command(app, "get_hotkey_status", json::object(), replies.to(1000 + caller));
  }
  fake.threaded.wait_idle();
  for (int caller = 0; caller < kUploads; ++caller) {
    auto got = replies.of(caller);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], json(std::to_string(caller) + "@" + std::to_string(caller)));
  }
  for (int caller = kUploads; caller < kUploads + 6; ++caller) {
    ASSERT_EQ(replies.of(caller).size(), 1u);
    // The order in which the hotkey tasks finish is open, so only the shape of the status is
    // checked, not its values.
    EXPECT_TRUE(replies.of(caller)[0]->contains("registered"));
    ASSERT_EQ(replies.of(1000 + caller).size(), 1u);
  }
  EXPECT_EQ(server.requests, kUploads);
}

}  // namespace
}  // namespace hushlet
