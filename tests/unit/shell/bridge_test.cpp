/*
 * Drives the bridge that turns a page's JSON message into a command or service call, and checks
 * the replies as well as the effects on the fakes. A fixture wires one Bridge to a fake app and a
 * recording window; tests send it messages and then read what the fakes recorded. Quick commands
 * reply before handle returns, while blocking services queue a task and reply only after
 * fake.tasks.run_all(), so those tests must run the queue before looking. The last two tests need
 * no fixture and check origin parsing and the reply text.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <optional>

#include "fakes/fakes.h"

namespace hushlet::shell {
namespace {

using nlohmann::json;

constexpr char kKey[] = "5f1c0e9a7b3d2c4e6f8a0b1c2d3e4f50";
constexpr char kPage[] = "hushlet://localhost/index.html";

// Logs each action as text in call order, so one vector comparison checks both what ran and in
// which sequence. The getters return fixed values and log nothing, so an empty list means no
// action was taken.
class FakePageWindow final : public PageWindow {
 public:
  void unminimize() override { calls.push_back("unminimize"); }
  void show() override { calls.push_back("show"); }
  void focus() override { calls.push_back("focus"); }
  void hide() override { calls.push_back("hide"); }
  void set_size(double width, double height) override {
    // The casts drop the fraction: a width of 520.4 is logged as 520.
    calls.push_back("set_size " + std::to_string(int(width)) + "x" + std::to_string(int(height)));
  }
  void start_dragging() override { calls.push_back("start_dragging"); }
  WindowSize inner_size() override { return {440, 470}; }
  double scale_factor() override { return 2; }
  bool is_visible() override { return true; }
  bool is_focused() override { return false; }
  std::vector<std::string> calls;
};

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() { fake.app.services.window = &window; }

  // The reply, or nullopt while none came.
  std::optional<Result<json>> call(const json& message, const std::string& uri = kPage) {
    // The outer optional tells whether a reply came, the inner Result whether it succeeded. The
    // callback writes to this local, so use call only when the reply comes before handle returns
    // or the queued task is never run; tests that wait for a later reply pass handle a variable of
    // their own.
    std::optional<Result<json>> got;
    bridge.handle(message, uri, [&got](Result<json> r) { got = std::move(r); });
    return got;
  }
  std::optional<Result<json>> invoke(const std::string& name, const json& args = json::object()) {
    return call({{"key", kKey}, {"name", name}, {"args", args}});
  }

  fakes::FakeApp fake;
  FakePageWindow window;
  // Must stay below fake and window: members are initialized in declaration order, and this
  // initializer uses both.
  Bridge bridge{fake.app, window, "main", kKey, config::permissions()};
};

TEST_F(BridgeTest, RefusesCallsWithoutTheKeyOrFromAnotherPage) {
  // Has no key on purpose. The loop adds one to a copy for each case, and the last call sends it
  // as it stands.
  const json show{{"name", "show_main_window"}, {"args", json::object()}};
  struct Case {
    const char* what;
    json key;
    std::string uri;
  } cases[] = {
      {"wrong key", "5f1c0e9a7b3d2c4e6f8a0b1c2d3e4f51", kPage},
      {"key prefix", "5f1c0e9a", kPage},
      {"empty key", "", kPage},
      {"key not a string", 42, kPage},
      {"other scheme", kKey, "https://localhost/index.html"},
      {"other host", kKey, "hushlet://localhost.example/index.html"},
      {"user info", kKey, "hushlet://localhost@evil.example/"},
      {"no page", kKey, ""},
  };
  for (const auto& c : cases) {
    json message = show;
    message["key"] = c.key;
    auto reply = call(message, c.uri);
    ASSERT_TRUE(reply) << c.what;
    ASSERT_FALSE(*reply) << c.what;
    EXPECT_NE(reply->error().find("Request refused"), std::string::npos) << c.what;
  }
  EXPECT_TRUE(window.calls.empty()) << "a refused call reached the window";
  auto missing = call(show);
  ASSERT_TRUE(missing && !*missing);
}

TEST_F(BridgeTest, RoutesCommandsAndRefusesServicesOutsideThePermissionSet) {
  auto status = invoke("get_hotkey_status");
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status, (json{{"enabled", false}, {"accelerator", nullptr}, {"registered", false}, {"reason", nullptr}}));

  // None of these names has a dot, and they get the "not found" text. The names in the next list
  // all contain one and get the ACL text instead, even "upload_note.x" and a lone ".".
  for (const char* name : {"nope", "Get_hotkey_status", "get_hotkey_status "}) {
    auto reply = invoke(name);
    ASSERT_TRUE(reply && !*reply) << name;
    EXPECT_EQ(reply->error(), std::string("Command ") + name + " not found");
  }
  for (const char* name : {"window.show", "window.close", "window.set_title", "clipboard.read_text",
                           "global_shortcut.register", "autostart.enable", "Window.hide", "window.hide.x",
                           "upload_note.x", "."}) {
    auto reply = invoke(name);
    ASSERT_TRUE(reply && !*reply) << name;
    EXPECT_EQ(reply->error(), std::string("Command ") + name + " not allowed by ACL");
  }
  EXPECT_TRUE(window.calls.empty());
  EXPECT_EQ(fake.clipboard.writes(), 0);
}

TEST_F(BridgeTest, EveryPermittedServiceExists) {
  // Arguments are left empty, so services that need some may fail. That is fine here: only the
  // "not found" text shows that a permitted name has nothing behind it.
  for (const auto& name : config::permissions().allow) {
    auto reply = invoke(name);
    if (reply && !*reply) {
      EXPECT_NE(reply->error(), "Command " + name + " not found");
    }
  }
}

TEST_F(BridgeTest, AllowedServicesReachThePlatform) {
  auto r = invoke("window.set_size", {{"width", 520.4}, {"height", 300}});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, json(nullptr));
  // value() throws if no reply came, and the assertion then tests the Result inside it.
  ASSERT_TRUE(invoke("window.hide").value());
  ASSERT_TRUE(invoke("window.start_dragging").value());
  EXPECT_EQ(window.calls, (std::vector<std::string>{"set_size 520x300", "hide", "start_dragging"}));
  EXPECT_EQ(invoke("window.inner_size").value().value(), (json{{"width", 440.0}, {"height", 470.0}}));

  ASSERT_TRUE(invoke("clipboard.write_text", {{"text", "https://n.example/n/1#k"}}).value());
  EXPECT_EQ(fake.clipboard.text(), "https://n.example/n/1#k");
  EXPECT_TRUE(fake.clipboard.last_write_secret()) << "the link must be hidden from clipboard history";

  EXPECT_EQ(invoke("notification.is_permission_granted").value().value(), json(true));
  fake.notifier.set_request_answer("denied");
  EXPECT_EQ(invoke("notification.request_permission").value().value(), json("denied"));

  // Blocking services answer from a worker once they are done.
  std::optional<Result<json>> notified;
  // Calls handle directly because the reply arrives during run_all, when a local inside call would
  // be gone.
  bridge.handle({{"key", kKey}, {"name", "notification.notify"}, {"args", {{"title", "Hushlet"}, {"body", "<b>x"}}}},
                kPage, [&](Result<json> r) { notified = std::move(r); });
  EXPECT_FALSE(notified);
  fake.tasks.run_all();
  ASSERT_TRUE(notified && *notified);
  // The markup in the body reaches the notifier unchanged.
  EXPECT_EQ(fake.notifier.shown(), (std::vector<std::pair<std::string, std::string>>{{"Hushlet", "<b>x"}}));
}

TEST_F(BridgeTest, OpensOnlyWebMailAndPhoneAddresses) {
  int opened = 0;
  for (const char* url : {"https://example.com/a?b#c", "HTTP://example.com", "mailto:a@b.c", "tel:+4912345"}) {
    bridge.handle({{"key", kKey}, {"name", "opener.open_url"}, {"args", {{"url", url}}}}, kPage,
                  [&opened](Result<json> r) { opened += r.has_value(); });
    EXPECT_EQ(opened, 0) << "answers once opened";
    fake.tasks.run_all();
    // Back to zero, so the next address again starts from a count that only an early reply could
    // raise.
    opened = 0;
  }
  EXPECT_EQ(fake.opener.opened(),
            (std::vector<std::string>{"https://example.com/a?b#c", "HTTP://example.com", "mailto:a@b.c", "tel:+4912345"}));
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "--help", "smb://host/share", "https"}) {
    auto reply = invoke("opener.open_url", {{"url", url}});
    ASSERT_TRUE(reply && !*reply) << url;
  }
  // Refusals came back at once; running the queue shows that none of them also left a task that
  // opens something. The count stays at the four addresses from above.
  fake.tasks.run_all();
  EXPECT_EQ(fake.opener.opened().size(), 4u);
}

TEST_F(BridgeTest, BadArgumentsFailBeforeTheServiceRuns) {
  // Covers a wrong type, a missing argument and a number out of range. The string "440" is not
  // converted, and 0 and 1e9 are both refused as sizes. The key column is the argument the error
  // has to name.
  struct Case {
    const char* name;
    json args;
    const char* key;
  } cases[] = {
      {"window.set_size", {{"width", "440"}, {"height", 470}}, "width"},
      {"window.set_size", {{"width", 440}}, "height"},
      {"window.set_size", {{"width", 0}, {"height", 470}}, "width"},
      {"window.set_size", {{"width", 440}, {"height", 1e9}}, "height"},
      {"clipboard.write_text", json::object(), "text"},
      {"clipboard.write_text", {{"text", nullptr}}, "text"},
      {"notification.notify", {{"body", "b"}}, "title"},
      {"opener.open_url", {{"url", 7}}, "url"},
  };
  for (const auto& c : cases) {
    auto reply = invoke(c.name, c.args);
    ASSERT_TRUE(reply && !*reply) << c.name << " " << c.args;
    // rfind with position 0 matches only at the start, so the prefix is fixed while the reason
    // after the colon may be worded freely.
    EXPECT_EQ(reply->error().rfind(std::string("invalid args `") + c.key + "` for command `" + c.name + "`: ", 0), 0u)
        << reply->error();
  }
  fake.tasks.run_all();
  EXPECT_TRUE(window.calls.empty());
  EXPECT_EQ(fake.clipboard.writes(), 0);
  EXPECT_TRUE(fake.notifier.shown().empty());
}

TEST_F(BridgeTest, MalformedCallsFail) {
  // In turn: null, a bare string, an array, an object without a name, and a name that is not a
  // string.
  for (const json& message : {json(nullptr), json("get_hotkey_status"), json::array({kKey}),
                              json{{"key", kKey}}, json{{"key", kKey}, {"name", 3}}}) {
    auto reply = call(message);
    ASSERT_TRUE(reply && !*reply) << message;
  }
  // Left-out and null arguments are an empty object.
  EXPECT_TRUE(call({{"key", kKey}, {"name", "get_hotkey_status"}}).value());
  EXPECT_TRUE(call({{"key", kKey}, {"name", "window.hide"}, {"args", nullptr}}).value());
}

// Deep arguments are refused before anything copies them: a copy recurses once per level.
TEST_F(BridgeTest, DeeplyNestedArgumentsAreRefused) {
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const auto message = [&](const char* name, const std::string& args) {
    // Built as text and sent through call, not invoke, because invoke would copy the arguments
    // into a new message and recurse through all 100,000 levels itself.
    return json::parse(std::string(R"({"key":")") + kKey + R"(","name":")" + name + R"(","args":)" + args + "}");
  };
  // The args object counts towards depth: around 64 brackets it makes 65 levels, one too many,
  // while the 63 used further down make exactly 64. The error names the member that is too deep,
  // or "args" when the arguments themselves are the nested array.
  struct Case {
    const char* name;
    std::string args;
    const char* key;
  } cases[] = {
      {"upload_note", R"({"ttlSeconds":300,"blob":)" + nested(100'000) + "}", "blob"},
      {"upload_note", R"({"ttlSeconds":300,"blob":)" + nested(64) + "}", "blob"},
      {"event.emit", R"({"event":"x","payload":)" + nested(100'000) + "}", "payload"},
      {"get_hotkey_status", nested(100'000), "args"},
  };
  for (const auto& c : cases) {
    auto reply = call(message(c.name, c.args));
    ASSERT_TRUE(reply && !*reply) << c.name;
    EXPECT_EQ(reply->error(), std::string("invalid args `") + c.key + "` for command `" + c.name +
                                  "`: nested deeper than 64 levels");
  }
  EXPECT_EQ(fake.tasks.pending(), 0u) << "a refused call started a task";
  EXPECT_TRUE(fake.events.events().empty());
  // The deepest envelope allowed still goes through.
  call(message("upload_note", R"({"ttlSeconds":300,"blob":)" + nested(63) + "}"));
  // Counting the queued task is enough to show that the call was accepted; the upload itself is
  // not run.
  EXPECT_EQ(fake.tasks.pending(), 1u);
}

TEST(Origin, OfAddresses) {
  // Scheme and host come back in lower case, a port is kept, and path, query and fragment are
  // dropped. An address with user info, without a scheme or without a host gives an empty string,
  // which matches no configured origin.
  struct Case {
    const char* uri;
    const char* origin;
  } cases[] = {
      {"hushlet://localhost/index.html", "hushlet://localhost"},
      {"HUSHLET://LocalHost/x?y#z", "hushlet://localhost"},
      {"hushlet://localhost", "hushlet://localhost"},
      {"hushlet://localhost?x", "hushlet://localhost"},
      {"http://127.0.0.1:8787/n/1", "http://127.0.0.1:8787"},
      {"hushlet://user@localhost/", ""},
      {"about:blank", ""},
      {"://localhost/", ""},
      {"hushlet:///index.html", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.uri), c.origin) << c.uri;
}

// Compared as text: the page sees members in this order.
TEST(ReplyEnvelope, CarriesFailuresAsText) {
  // Sorted keys would put "accelerator" before "enabled", so this fails if the envelope switches
  // to a JSON type that orders members by name.
  EXPECT_EQ(reply_envelope(Value{{"enabled", true}, {"accelerator", nullptr}, {"registered", false}}).dump(),
            R"({"ok":true,"value":{"enabled":true,"accelerator":null,"registered":false}})");
  EXPECT_EQ(reply_envelope(Value(nullptr)).dump(), R"({"ok":true,"value":null})");
  // The raw string needs the j delimiter because the text contains a closing parenthesis followed
  // by a quote, which would end a plain one early.
  EXPECT_EQ(reply_envelope(fail("Upload failed (500)")).dump(), R"j({"ok":false,"error":"Upload failed (500)"})j");
}

}  // namespace
}  // namespace hushlet::shell
