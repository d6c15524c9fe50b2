/*
 * Runs a clipboard capture from start to finish against fakes: a hook on the posted keys plays the
 * frontmost program by changing the fake clipboard, and the test then reads the events, stderr and
 * clipboard left behind. Waits go through a sleeper that records durations without passing time,
 * so polls can be counted exactly and a hook can change the keys at a chosen sleep. The first
 * fixture calls the capture directly; the second goes through the hotkey handler and so also
 * covers the gate that presses, a running capture and quitting share. Hooks have to be set before
 * the capture starts.
 */
#include "core/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "fakes/fakes.h"

namespace hushlet {
namespace {

using shell::KeyState;
using shell::SynthKey;
using std::chrono::milliseconds;

// Returns at once. The duration is stored before the hook runs, so the hook sees 1 on the first
// sleep, and sleeps of every length share that one count.
class InstantSleeper final : public Sleeper {
 public:
  void sleep(milliseconds duration) override {
    slept.push_back(duration.count());
    if (on_sleep) on_sleep(slept.size());
  }
  std::vector<long> slept;
  std::function<void(std::size_t count)> on_sleep;

  // Exact length tells the two polling loops apart: 15 ms while keys are held, 20 ms while waiting
  // for the copy.
  long count(long ms) const { return std::count(slept.begin(), slept.end(), ms); }
};

// C goes down and up inside Control. Comparing the whole list also catches a key left down or a
// second keystroke.
const std::vector<std::pair<SynthKey, bool>> kCopyKeystroke = {
    {SynthKey::Control, true}, {SynthKey::C, true}, {SynthKey::C, false}, {SynthKey::Control, false}};

struct CaptureTest : ::testing::Test {
  fakes::FakeApp fake;
  CaptureGate gate;
  InstantSleeper sleeper;

  // The frontmost application: copies `selection` when the C key goes down with Control.
  void frontmost_copies(std::optional<std::string> selection) {
    // The selection is captured by value because the hook runs after this function has returned.
    // Reacting to the press alone makes one keystroke copy once.
    fake.input.on_post([this, selection](SynthKey key, bool down) {
      if (key == SynthKey::C && down) fake.clipboard.set_text(selection);
    });
  }
  void capture() { capture_selection(fake.app, gate, sleeper); }
  std::vector<std::pair<std::string, nlohmann::json>> events() { return fake.events.events(); }
};

TEST_F(CaptureTest, SendsTheSelectionUntrimmedAndPutsThePreviousClipboardBack) {
  fake.clipboard.set_text("previous");
  frontmost_copies("  two words  \n");
  ::testing::internal::CaptureStderr();
  capture();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].first, "hotkey-capture");
  EXPECT_EQ(events()[0].second, "  two words  \n");
  EXPECT_EQ(fake.clipboard.text(), "previous");
  EXPECT_EQ(fake.input.posted(), kCopyKeystroke);
  EXPECT_EQ(fake.input.releases.load(), 1);
  // An empty list also shows that both loops look before they sleep: a first look that finds the
  // keys up and the clipboard changed costs nothing.
  EXPECT_EQ(sleeper.slept, std::vector<long>{}) << "nothing held and the copy was at once: no waits";
}

// The held value never changes here, so the wait has to run out by itself: 67 sleeps of 15 ms,
// 1005 ms in total. A stuck modifier delays the capture but does not cancel it.
TEST_F(CaptureTest, ModifiersHeldPastTheLimitStillPostTheKeystrokeAfter67Sleeps) {
  fake.input.held = shell::kControl;
  frontmost_copies("hello");
  capture();
  EXPECT_EQ(sleeper.count(15), 67);
  EXPECT_EQ(fake.input.posted(), kCopyKeystroke);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(CaptureTest, NoKeystrokeWhileTheHotkeyModifiersOrItsKeyAreDown) {
  // Modifiers come up after 4 polls; the hotkey's own key after the 7th sleep.
  int polls = 0;
  fake.input.held_by([&] { return ++polls <= 4 ? uint8_t(shell::kControl | shell::kAlt) : uint8_t(0); });
  gate.key(KeyState::Down);
  // Gathered inside the post hook, since the key state at the moment of the keystroke can no
  // longer be seen once the capture returns.
  bool anything_down_at_post = false;
  fake.input.on_post([&](SynthKey key, bool down) {
    if (gate.key_down() || polls <= 4) anything_down_at_post = true;
    if (key == SynthKey::C && down) fake.clipboard.set_text("hello");
  });
  sleeper.on_sleep = [&](std::size_t count) {
    if (count == 7) gate.key(KeyState::Up);
  };
  capture();
  EXPECT_FALSE(anything_down_at_post);
  // Reads 1 to 4 report modifiers, giving sleeps 1 to 4. The fifth read is clear, but the hotkey's
  // key stays down through sleeps 5 to 7, so the later of the two releases decides.
  EXPECT_EQ(sleeper.count(15), 7);
  EXPECT_EQ(events().size(), 1u);
}

// Where the held keys cannot be read, the keystroke waits a settle after the hotkey's release.
TEST_F(CaptureTest, BlindInputWaitsTheSettleAfterTheReleaseBeforeTheKeystroke) {
  fake.input.settle_ms = 180;
  gate.key(KeyState::Down);
  sleeper.on_sleep = [&](std::size_t count) {
    if (count == 3) gate.key(KeyState::Up);
  };
  std::vector<long> slept_at_post;
  fake.input.on_post([&](SynthKey key, bool down) {
    // Copied at the first key event only, so sleeps made after it cannot blur what came before the
    // keystroke.
    if (slept_at_post.empty()) slept_at_post = sleeper.slept;
    if (key == SynthKey::C && down) fake.clipboard.set_text("hello");
  });
  capture();
  // Three polls until the release, then one settle of 180 ms: the settle is counted from the
  // release, not from the press.
  EXPECT_EQ(slept_at_post, (std::vector<long>{15, 15, 15, 180}));
  EXPECT_EQ(events().size(), 1u);
}

// No post hook is set, so the keystroke changes nothing and the clipboard wait runs to its end: 25
// polls of 20 ms, 500 ms.
TEST_F(CaptureTest, NothingCopiedWaits25PollsThenLeavesTheClipboardAsItWas) {
  fake.clipboard.set_text("previous");
  capture();
  EXPECT_EQ(sleeper.count(20), 25);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(fake.clipboard.text(), "previous");
}

TEST_F(CaptureTest, QuietOutcomes) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::string> copied;
    std::optional<std::string> after;  // clipboard text at the end
  };
  const Case cases[] = {
      // Spaces, tabs, line breaks, no-break space, ideographic space.
      {"blank selection", "previous", " \t\r\n\u00A0\u3000", "previous"},
      {"copy without text (an image)", "previous", std::nullopt, "previous"},
      // Nothing to put back: the copied selection stays.
      {"empty clipboard before", std::nullopt, "  ", "  "},
  };
  for (const auto& c : cases) {
    // A new application per case keeps events and clipboard from leaking into the next one; the
    // gate and the sleeper are still the fixture's.
    fakes::FakeApp app;
    if (c.before) app.clipboard.set_text(c.before);
    app.input.on_post([&](SynthKey key, bool down) {
      if (key == SynthKey::C && down) app.clipboard.set_text(c.copied);
    });
    ::testing::internal::CaptureStderr();
    capture_selection(app.app, gate, sleeper);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    EXPECT_TRUE(app.events.events().empty()) << c.name;
    EXPECT_EQ(app.clipboard.text(), c.after) << c.name;
  }
}

// With no earlier text to restore, the capture must not clear the clipboard either: zero restores,
// and the copied text stays.
TEST_F(CaptureTest, EmptyClipboardBeforeKeepsTheCapturedTextAndStillSendsIt) {
  frontmost_copies("hello");
  capture();
  EXPECT_EQ(fake.clipboard.restores(), 0);
  EXPECT_EQ(fake.clipboard.text(), "hello");
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].second, "hello");
}

TEST_F(CaptureTest, FailuresWriteOneLineAndSendNothing) {
  struct Case {
    const char* name;
    std::function<void(fakes::FakeApp&)> arrange;
    std::string line;
    // Key events that went through: 0 when the capture stops before or at the first key, 4 for a
    // full Control+C.
    std::size_t posts;
    std::optional<std::string> clipboard_after;
  };
  const Case cases[] = {
      {"not trusted", [](auto& a) { a.input.trusted = false; },
       "hotkey capture failed: the application does not have the permission to simulate input\n", 0, "previous"},
      {"no connection for the keys", [](auto& a) { a.input.event_source = false; },
       "hotkey capture failed: no connection could be established: (failed creating event source)\n", 0, "previous"},
      {"key event refused", [](auto& a) { a.input.fail_posts("no"); },
       "hotkey capture failed: simulating input failed: (failed creating event to press the key)\n", 0, "previous"},
      // The previous text is already back when the emit fails.
      {"emit fails", [](auto& a) { a.events.fail_with("the page is gone"); },
       "hotkey capture failed: the page is gone\n", 4, "previous"},
  };
  for (const auto& c : cases) {
    fakes::FakeApp app;
    app.clipboard.set_text("previous");
    app.input.on_post([&](SynthKey key, bool down) {
      if (key == SynthKey::C && down) app.clipboard.set_text("hello");
    });
    // Arranged last, on top of an otherwise working setup, so the one broken part is the sole
    // reason for the failure.
    c.arrange(app);
    ::testing::internal::CaptureStderr();
    capture_selection(app.app, gate, sleeper);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.name;
    EXPECT_EQ(app.input.posted().size(), c.posts) << c.name;
    EXPECT_EQ(app.clipboard.text(), c.clipboard_after) << c.name;
    // Without a keystroke nothing was copied, so there must be no restore to overwrite the
    // clipboard. The emit failure is left out because its restore has already happened.
    if (c.posts == 0) {
      EXPECT_TRUE(app.events.events().empty()) << c.name;
      EXPECT_EQ(app.clipboard.restores(), 0) << c.name;
    }
  }
}

// Asking for consent does not rescue the press that triggered it: that press still fails with the
// usual line, and the request is made once.
TEST_F(CaptureTest, UntrustedPressAsksTheDesktopForConsentAndTypesNothing) {
  fake.clipboard.set_text("previous");
  fake.input.trusted = false;
  fake.input.asks_consent = true;
  ::testing::internal::CaptureStderr();
  capture();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "hotkey capture failed: the application does not have the permission to simulate input\n");
  EXPECT_EQ(fake.input.consent_requests, 1);
  EXPECT_TRUE(fake.input.posted().empty());
  EXPECT_EQ(fake.clipboard.text(), "previous");
}

// Where the session offers the primary selection and no keystroke (Wayland), a capture types
// nothing and leaves the clipboard alone; only a selection made within the last 30 s counts.
TEST_F(CaptureTest, PrimarySelectionIsReadWithoutAKeystrokeOnlyWhenRecent) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::optional<std::string> text;
    milliseconds age;
    // False means the selection is never set, so the age of such a case plays no part.
    bool owned;
    bool sent;
  };
  const Case cases[] = {
      {"selected just now, sent untrimmed", "  a secret \n", 200ms, true, true},
      {"selected 29 s ago", "a secret", 29s, true, true},
      {"selected 31 s ago: stale", "a secret", 31s, true, false},
      {"no selection since start", std::nullopt, 0ms, false, false},
      {"only white space", " \t\n", 10ms, true, false},
      {"a selection without text", std::nullopt, 10ms, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeApp app;
    fakes::FakeSelection selection;
    app.app.services.selection = &selection;
    app.app.services.input = nullptr;
    if (c.owned) selection.set(c.text, c.age);
    app.clipboard.set_text("the user's clipboard");
    ::testing::internal::CaptureStderr();
    capture_selection(app.app, gate, sleeper);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    EXPECT_TRUE(app.input.posted().empty());
    EXPECT_EQ(app.clipboard.text(), "the user's clipboard");
    // Equal text alone would also pass after a copy and a restore. Zero writes and restores proves
    // the clipboard was not touched; the set_text above does not count as a write.
    EXPECT_EQ(app.clipboard.writes() + app.clipboard.restores(), 0);
    if (c.sent) {
      EXPECT_EQ(app.events.events(), (std::vector<std::pair<std::string, nlohmann::json>>{{"hotkey-capture", *c.text}}));
      EXPECT_TRUE(app.notifier.shown().empty());
    } else {
      EXPECT_TRUE(app.events.events().empty());
      // With no keystroke to fall back on, the user is told why nothing was sent; blank, stale and
      // absent selections get the same notice.
      EXPECT_EQ(app.notifier.shown(), (std::vector<std::pair<std::string, std::string>>{
                                          {"Nothing selected just now",
                                           "Select the text to share, then press the hotkey within 30 seconds."}}));
    }
  }
}

// With a keystroke behind it (X11), the fresh selection is still read as it is, and only a
// selection gone stale, or never seen, is copied with Control+C and the clipboard put back.
TEST_F(CaptureTest, WithAKeystrokeBehindItOnlyAStaleSelectionIsCopied) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::optional<std::string> selected;
    milliseconds age;
    bool owned;
    // The keystroke copies a text of its own, so the event shows which route was taken. Fresh
    // white space ends the capture, while a fresh selection without text falls through to the
    // keystroke.
    std::optional<std::string> sent;
    bool typed;
  };
  const Case cases[] = {
      {"fresh: read, nothing typed", " the selection ", 2s, true, " the selection ", false},
      {"fresh but only white space: nothing", " \n", 2s, true, std::nullopt, false},
      {"stale: copied", "the selection", 31s, true, "copied by the keystroke", true},
      {"never seen: copied", std::nullopt, 0ms, false, "copied by the keystroke", true},
      {"fresh without text (an image): copied", std::nullopt, 2s, true, "copied by the keystroke", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeApp app;
    fakes::FakeSelection selection;
    app.app.services.selection = &selection;
    if (c.owned) selection.set(c.selected, c.age);
    app.clipboard.set_text("the user's clipboard");
    app.input.on_post([&app](SynthKey key, bool down) {
      if (key == SynthKey::C && down) app.clipboard.set_text("copied by the keystroke");
    });
    capture_selection(app.app, gate, sleeper);

    EXPECT_EQ(app.input.posted(), c.typed ? kCopyKeystroke : decltype(kCopyKeystroke){});
    EXPECT_EQ(app.clipboard.text(), "the user's clipboard");
    if (!c.typed) {
      EXPECT_EQ(app.clipboard.writes() + app.clipboard.restores(), 0);
    }
    std::vector<std::pair<std::string, nlohmann::json>> expected;
    if (c.sent) expected.emplace_back("hotkey-capture", *c.sent);
    EXPECT_EQ(app.events.events(), expected);
    // No notice here, not even for the white space case, unlike a session without a keystroke.
    EXPECT_TRUE(app.notifier.shown().empty());
  }
}

struct HotkeyTest : CaptureTest {
  int started = 0;
  // Runs the capture at once, on this thread, so what happens during it can be arranged.
  CaptureStarter inline_start = [this](std::function<void()> run) {
    ++started;
    run();
  };
  // The starter runs the capture on this thread, so a press that starts one returns after that
  // capture has ended.
  void press(KeyState state) { on_hotkey(fake.app, state, gate, sleeper, inline_start); }
};

TEST_F(HotkeyTest, KeyUpStartsNothing) {
  press(KeyState::Up);
  EXPECT_EQ(started, 0);
  EXPECT_TRUE(fake.input.posted().empty());
}

TEST_F(HotkeyTest, APressDuringACaptureIsDroppedAndTheNextOneRuns) {
  fake.clipboard.set_text("previous");
  frontmost_copies("hello");
  // Held modifiers keep the first capture in its polling loop, which is what lets the sleep hook
  // below run in the middle of it.
  fake.input.held = shell::kControl;
  sleeper.on_sleep = [&](std::size_t count) {
    if (count == 2) {  // the user presses the hotkey again while the first capture waits
      // Calls on_hotkey again while the outer press is still on the stack. The release comes first
      // so that the following Down is a new press; clearing the modifiers then lets the first
      // capture finish.
      press(KeyState::Up);
      press(KeyState::Down);
      press(KeyState::Up);
      fake.input.held = 0;
    }
  };
  press(KeyState::Down);
  // Still 1, with one event: the second press was dropped, not queued for later.
  EXPECT_EQ(started, 1);
  EXPECT_EQ(fake.input.posted(), kCopyKeystroke);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(fake.clipboard.text(), "previous");

  sleeper.on_sleep = nullptr;
  press(KeyState::Down);
  press(KeyState::Up);
  EXPECT_EQ(started, 2) << "the gate opens again once a capture ends";
}

// Quitting waits for a capture under way, so the user's clipboard is back before the services go;
// no press starts a capture after that.
TEST_F(HotkeyTest, QuitWaitsForTheRunningCaptureAndStartsNoMore) {
  fake.clipboard.set_text("previous");
  frontmost_copies("secret");
  std::atomic<bool> let_go{false};
  std::atomic<bool> waiting{false};
  fake.input.held_by([&]() -> uint8_t {
    // Tells the test thread that the capture has reached its polling loop, so quitting cannot
    // begin before there is something to wait for.
    waiting = true;
    return let_go ? 0 : shell::kControl;
  });
  // Blocks the capture thread. Instant sleeps would otherwise use up the 67 polls at once and the
  // capture would end without being released.
  sleeper.on_sleep = [&](std::size_t) {
    while (!let_go) std::this_thread::yield();
  };
  std::thread capture;
  on_hotkey(fake.app, KeyState::Down, gate, sleeper, [&](std::function<void()> run) { capture = std::thread(run); });
  while (!waiting) std::this_thread::yield();

  int pumped = 0;
  const bool finished = finish_captures(gate, [&] {
    // Released from inside the pump callback, so the capture can finish only if finish_captures
    // keeps calling it while it waits.
    if (++pumped == 3) let_go = true;  // the keys come up while quitting
    std::this_thread::sleep_for(milliseconds(1));
  }, std::chrono::seconds(10));
  // Joined before the checks, because the thread's hooks use locals of this test and its clipboard
  // changes must be visible here.
  capture.join();
  EXPECT_TRUE(finished);
  EXPECT_GE(pumped, 3);
  EXPECT_EQ(fake.clipboard.text(), "previous") << "the user's clipboard is back";

  press(KeyState::Up);
  press(KeyState::Down);
  // The first capture used its own starter, so this counter was still 0 and shows the late press
  // alone.
  EXPECT_EQ(started, 0) << "no capture starts once quitting began";
}

TEST_F(HotkeyTest, QuitGivesUpOnACaptureThatDoesNotEnd) {
  // Claims the gate with no capture behind it, so nothing will ever open it again and only the 50
  // ms limit can end the wait.
  ASSERT_TRUE(gate.try_begin());
  int pumped = 0;
  EXPECT_FALSE(finish_captures(gate, [&] {
    ++pumped;
    std::this_thread::sleep_for(milliseconds(5));
  }, milliseconds(50)));
  EXPECT_GT(pumped, 0);
}

}  // namespace
}  // namespace hushlet
