// The capture against real X11: grabs, the XTest copy keystroke into a GTK application, and the
// clipboard put back in every format. Run inside tests/support/with-headless-session.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "desktop.h"
#include "core/hotkey.h"

namespace hushlet::testing {
namespace {

using namespace std::chrono_literals;
using shell::KeyState;

// This is the combination every ctrl+alt+k line for xdotool presses; the fixture grabs it anew
// before each of its tests.
const shell::Hotkey kControlAltK{shell::kControl | shell::kAlt, "KeyK"};

// Set by main before RUN_ALL_TESTS and null until then, so only test bodies may use it. One
// session serves the whole binary: grabs, recorded events and the clipboard carry over from one
// test to the next.
Desktop* desktop = nullptr;

// Gives each test a known start on the shared desktop: an empty key log, a single grab and a mark
// in the event log.
struct Capture : ::testing::Test {
  void SetUp() override {
    desktop->clear();
    // The Grabs tests register and drop combinations of their own, so the set is emptied first
    // instead of relying on what they left.
    ASSERT_TRUE(desktop->app.services.hotkeys->remove_all());
    ASSERT_TRUE(desktop->app.services.hotkeys->register_hotkey(kControlAltK));
    // The emitter's list only grows, so the test remembers its length here and looks only at what
    // comes after.
    events_before = desktop->events.events().size();
  }
  void TearDown() override {
    // Nothing the test pressed stays down for the next one.
    sh("xdotool keyup ctrl+alt+k");
    // This outlasts the one-second wait for a held modifier, so a late event lands before the next
    // SetUp takes its mark.
    std::this_thread::sleep_for(1700ms);  // any capture still running ends
  }

  // Events of this test only.
  std::vector<RecordingEmitter::Event> events() {
    // Works on a copy taken under the emitter's lock, so both iterators belong to one snapshot
    // even if another event arrives meanwhile.
    auto all = desktop->events.events();
    return {all.begin() + static_cast<long>(events_before), all.end()};
  }
  // The 4 s start after sh has returned, which is after xdotool has released its keys.
  bool wait_for_event() { return desktop->events.wait_for(events_before + 1, 4s); }
  std::size_t presses(KeyState state) {
    std::size_t n = 0;
    for (const auto& key : desktop->key_events()) n += key.state == state;
    return n;
  }

  std::size_t events_before = 0;
};

TEST_F(Capture, SendsTheSelectionUntrimmedAndPutsThePreviousTextBack) {
  offer_clipboard("previous text");
  // The constructor returns only once the entry has the focus, so the keys below cannot reach an
  // earlier window.
  SelectionApp app("  hello world  ");
  sh("xdotool keydown ctrl+alt+k sleep 0.3 keyup ctrl+alt+k");
  ASSERT_TRUE(wait_for_event());
  // The ASSERT above leaves the test on a timeout, so index 0 exists here.
  EXPECT_EQ(events()[0].name, "hotkey-capture");
  EXPECT_EQ(events()[0].payload, "  hello world  ");
  // Read straight after the event with no pause, so the old text has to be back by about the time
  // the event goes out.
  EXPECT_EQ(clipboard(), "previous text");
  EXPECT_EQ(presses(KeyState::Down), 1u);
  EXPECT_EQ(presses(KeyState::Up), 1u);
}

TEST_F(Capture, AnImageOnTheClipboardComesBackByteIdentical) {
  // Large enough to travel in increments between the X clients.
  std::string png = "\x89PNG\r\n\x1a\n";
  // The fixed seed gives the same bytes on each run. The cast keeps the low byte of each number,
  // and with the 8-byte signature the data comes to 600,008 bytes, zeros and line ends among them.
  std::mt19937 random(7);
  for (int i = 0; i < 600'000; ++i) png.push_back(static_cast<char>(random()));
  offer_clipboard(png, "image/png");
  SelectionApp app("secret");
  sh("xdotool keydown ctrl+alt+k sleep 0.2 keyup ctrl+alt+k");
  ASSERT_TRUE(wait_for_event());
  EXPECT_EQ(events()[0].payload, "secret");
  std::string back = clipboard("image/png");
  EXPECT_EQ(back.size(), png.size());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary strings on a failure.
  EXPECT_TRUE(back == png);
}

TEST_F(Capture, NothingSelectedSendsNothingAndLeavesTheClipboard) {
  offer_clipboard("previous text");
  SelectionApp app("");
  sh("xdotool keydown ctrl+alt+k sleep 0.2 keyup ctrl+alt+k");
  // Here the timeout is the expected result, so the test always spends the full 1.5 s when it
  // passes.
  EXPECT_FALSE(desktop->events.wait_for(events_before + 1, 1500ms));
  EXPECT_EQ(clipboard(), "previous text");
}

TEST_F(Capture, AModifierHeldPastASecondStillGetsTheKeystroke) {
  offer_clipboard("previous text");
  SelectionApp app("hello");
  // Control stays down for 3 s; our keystroke lets it go after the one-second wait, so the copy
  // is a plain Control+C. The margin keeps a loaded machine from looking like a wait for Control.
  sh("xdotool keydown ctrl+alt+k sleep 0.1 keyup k alt sleep 2.9 keyup ctrl");
  ASSERT_TRUE(wait_for_event());
  // Key events and emitted events are stamped with the same steady clock, so they can be
  // subtracted. By now xdotool has run for about 3 s, so a time taken here would say nothing.
  auto down = desktop->key_events().at(0).at;
  auto waited = events()[0].at - down;
  EXPECT_GE(waited, 1000ms);
  // Control comes up about 3 s after the press (0.1 + 2.9), so an event before 2.5 s cannot have
  // waited for it.
  EXPECT_LT(waited, 2500ms) << "the keystroke waited for Control after all";
  EXPECT_EQ(events()[0].payload, "hello");
  EXPECT_EQ(clipboard(), "previous text");
}

TEST_F(Capture, ASecondPressDuringACaptureIsDropped) {
  offer_clipboard("previous text");
  SelectionApp app("hello");
  // K goes down at 0, up at 0.2, down again at 0.3 and up at 0.4; Control and Alt stay down until
  // 0.6. The second press thus comes while the first capture still has held modifiers to wait for.
  sh("xdotool keydown ctrl+alt+k sleep 0.2 keyup k sleep 0.1 keydown k sleep 0.1 keyup k sleep 0.2 keyup ctrl+alt");
  ASSERT_TRUE(wait_for_event());
  // Leaves time for a wrong second event to arrive; without it the count of 1 below could pass too
  // early.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(presses(KeyState::Down), 2u) << "both presses reached the handler";
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(clipboard(), "previous text");
}

TEST_F(Capture, KeyRepeatsWhileHeldAreOnePress) {
  SelectionApp app("hello");
  // Held for 1.2 s so that the server's key repeat has time to set in.
  sh("xdotool keydown ctrl+alt+k sleep 1.2 keyup ctrl+alt+k");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(presses(KeyState::Down), 1u);
  EXPECT_EQ(presses(KeyState::Up), 1u);
}

TEST(Grabs, ACombinationHeldByAnotherClientIsRefusedUntilItQuits) {
  auto& hotkeys = *desktop->app.services.hotkeys;
  const shell::Hotkey control_alt_j{shell::kControl | shell::kAlt, "KeyJ"};
  // A test of the fixture may have left its grab behind, and this one does not use the fixture.
  ASSERT_TRUE(hotkeys.remove_all());
  {
    ForeignGrab other(control_alt_j);
    EXPECT_FALSE(hotkeys.register_hotkey(control_alt_j));
    // Nothing half-grabbed is left behind: the refusal holds for every lock variant.
    EXPECT_TRUE(hotkeys.register_hotkey(kControlAltK));
  }
  // The server frees the other client's grab when it handles the closed connection, in its own
  // time; the pause lets that happen before the next attempt.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(hotkeys.register_hotkey(control_alt_j));
  EXPECT_TRUE(hotkeys.remove_all());
}

TEST(Grabs, KeysThisKeyboardLacksAreRefused) {
  auto& hotkeys = *desktop->app.services.hotkeys;
  ASSERT_TRUE(hotkeys.remove_all());
  EXPECT_FALSE(hotkeys.register_hotkey({shell::kControl, "F24"}));  // no symbol on the pc105 map
  EXPECT_FALSE(hotkeys.register_hotkey({shell::kControl, "NotAKey"}));
  // Shows that the refusals above come from the keys, not from a service that refuses everything.
  EXPECT_TRUE(hotkeys.register_hotkey({shell::kControl | shell::kShift, "F5"}));
  EXPECT_TRUE(hotkeys.remove_all());
}

TEST_F(Capture, LockKeysOnNeitherHideTheHotkeyNorCountAsHeld) {
  offer_clipboard("previous text");
  SelectionApp app("hello");
  sh("xdotool key Num_Lock key Caps_Lock");
  sh("xdotool keydown ctrl+alt+k sleep 0.1 keyup ctrl+alt+k");
  // Kept in a variable so that the locks are switched off again before an ASSERT can leave the
  // test; otherwise they would stay on for the next ones.
  bool captured = wait_for_event();
  sh("xdotool key Num_Lock key Caps_Lock");
  ASSERT_TRUE(captured);
  auto released = desktop->key_events().back().at;
  // A lock counted as a held modifier would cost the full one-second wait; 500 ms lies well below
  // that.
  EXPECT_LT(events()[0].at - released, 500ms) << "a locked key was waited for as a held modifier";
  EXPECT_EQ(events()[0].payload, "hello");
}

TEST_F(Capture, TheHotkeyStillWorksAfterTheKeyboardMappingIsLoadedAgain) {
  // A new mapping makes the service grab everything again; the combination must survive that.
  ASSERT_EQ(std::system("xkbcomp -xkb \"$DISPLAY\" /tmp/hushlet-keymap.xkb 2>/dev/null && "
                        "xkbcomp /tmp/hushlet-keymap.xkb \"$DISPLAY\" 2>/dev/null"),
            0);
  // Gives the service time to learn of the new mapping and grab again before the keys are pressed.
  std::this_thread::sleep_for(300ms);
  SelectionApp app("after the new mapping");
  sh("xdotool keydown ctrl+alt+k sleep 0.1 keyup ctrl+alt+k");
  ASSERT_TRUE(wait_for_event());
  EXPECT_EQ(events()[0].payload, "after the new mapping");
}

TEST_F(Capture, OurSecretLinkKeepsItsHistoryHintWhenPutBack) {
  auto targets = [] { return clipboard("TARGETS"); };
  // With true the text is offered together with the hint target; the write with false at the end
  // must drop that target again.
  ASSERT_TRUE(desktop->app.services.clipboard->write_text("https://example.test/n/1#key", true));
  EXPECT_NE(targets().find("x-kde-passwordManagerHint"), std::string::npos);
  EXPECT_EQ(clipboard("x-kde-passwordManagerHint"), "secret");
  EXPECT_EQ(clipboard(), "https://example.test/n/1#key");

  SelectionApp app("hello");
  sh("xdotool keydown ctrl+alt+k sleep 0.1 keyup ctrl+alt+k");
  ASSERT_TRUE(wait_for_event());
  EXPECT_EQ(clipboard(), "https://example.test/n/1#key");
  EXPECT_EQ(clipboard("x-kde-passwordManagerHint"), "secret");

  ASSERT_TRUE(desktop->app.services.clipboard->write_text("plain", false));
  EXPECT_EQ(targets().find("x-kde-passwordManagerHint"), std::string::npos);
  EXPECT_EQ(clipboard(), "plain");
}

// The registry's recheck on the real service, from a worker thread as the command runs.
class TempPaths final : public shell::Paths {
 public:
  // The process id keeps two runs at the same time out of each other's folder.
  TempPaths() : root_(std::filesystem::temp_directory_path() / ("hushlet-capture-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(root_);
  }
  ~TempPaths() override { std::filesystem::remove_all(root_); }
  Result<std::filesystem::path> home_dir() override { return root_; }
  Result<std::filesystem::path> config_dir() override { return root_ / "config"; }
  Result<std::filesystem::path> data_dir() override { return root_ / "data"; }
  Result<std::filesystem::path> executable() override { return std::filesystem::path("/proc/self/exe"); }
  const std::filesystem::path root_;
};

TEST(Grabs, RecheckAfterTheHolderQuitsRegistersWithoutSaving) {
  TempPaths paths;
  App& app = desktop->app;
  // The app outlives this local, so the pointer is taken back at the end of the test.
  app.services.paths = &paths;
  {
    std::lock_guard a(app.state.enabled_lock);
    app.state.hotkey_enabled = true;
  }
  {
    std::lock_guard b(app.state.accelerator_lock);
    app.state.hotkey_accelerator = "Control+Alt+J";
  }
  auto recheck = [&] {
    nlohmann::ordered_json status;
    // The join orders the worker's write to status before the read, so no lock is needed. The GTK
    // loop has its own thread and keeps running while this one waits.
    std::thread worker([&] { status = recheck_hotkey(app); });
    worker.join();
    return status;
  };
  {
    ForeignGrab other({shell::kControl | shell::kAlt, "KeyJ"});
    // ordered_json keeps the order in which keys were inserted, so the dump can be compared as one
    // string.
    EXPECT_EQ(recheck().dump(), R"({"enabled":true,"accelerator":"Control+Alt+J","registered":false,"reason":"another app already uses it; pick a different combo"})");
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recheck().dump(), R"({"enabled":true,"accelerator":"Control+Alt+J","registered":true,"reason":null})");
  EXPECT_FALSE(std::filesystem::exists(paths.root_ / "config" / "settings.json"));
  // The checks above are EXPECT, not ASSERT, so a failing one still reaches this reset.
  app.services.paths = nullptr;
  (void)app.services.hotkeys->remove_all();
}

}  // namespace
}  // namespace hushlet::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Being a local of main, the session ends after the last test, and its destructor stops the GTK
  // loop and joins the thread.
  hushlet::testing::Desktop session;
  hushlet::testing::desktop = &session;
  return RUN_ALL_TESTS();
}
