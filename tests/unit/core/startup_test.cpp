/*
 * Checks what the app does at start-up and when its window is brought back. setup() is driven on a
 * fake app: it loads the stored settings into app.state, registers the hotkey, builds the tray,
 * hides the window if asked and writes one line to stderr. The tests read the outcome from that
 * captured line, from app.state and from the calls the fakes recorded. The fakes keep their logs
 * between calls, so a test that runs setup repeatedly clears them or takes a new app.
 */
#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "core/settings.h"
#include "core/startup.h"

namespace hushlet {
namespace {

using Strings = std::vector<std::string>;

TEST(StartupLine, QuotesTheComboLikeADebugPrint) {
  struct Case {
    std::optional<std::string> combo;
    const char* shown;
  };
  // The row with \0 passes an explicit length of 4, since a plain literal would end at the NUL.
  const Case cases[] = {
      {std::nullopt, "None"},
      {"Control+Alt+K", R"(Some("Control+Alt+K"))"},
      {"", R"(Some(""))"},
      {"a\"b\\c", R"(Some("a\"b\\c"))"},
      {std::string("\n\r\t\0", 4), R"(Some("\n\r\t\0"))"},
      {"\x1b[31m\x7f\u0085", R"(Some("\u{1b}[31m\u{7f}\u{85}"))"},
      {"Control\u00A0+\u3000K", R"(Some("Control\u{a0}+\u{3000}K"))"},
      {"\u202EK+\u200B", R"(Some("\u{202e}K+\u{200b}"))"},
      {"é+ß'", "Some(\"é+ß'\")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(startup_line(true, c.combo, false),
              std::string("[hushlet] hotkey enabled: true, combo: ") + c.shown + ", registered: false");
}

class Setup : public ::testing::Test {
 protected:
  // Returns what setup wrote to stderr. The capture ends before the result is checked, and the
  // check is an EXPECT, so the text comes back even after a failure.
  std::string run_setup() {
    ::testing::internal::CaptureStderr();
    auto result = setup(app);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return err;
  }

  fakes::FakeApp fake;
  App& app = fake.app;
};

TEST_F(Setup, FirstStartWithoutSettings) {
  app.state.hotkey_enabled = true;  // setup replaces whatever was there
  app.state.hotkey_registered = true;
  EXPECT_EQ(run_setup(), "[hushlet] hotkey enabled: false, combo: None, registered: false\n");
  EXPECT_FALSE(app.state.hotkey_enabled);
  EXPECT_EQ(app.state.hotkey_accelerator, std::nullopt);
  EXPECT_FALSE(app.state.hotkey_registered);
  EXPECT_FALSE(std::filesystem::exists(fake.settings_file())) << "nothing is saved at start-up";
  EXPECT_EQ(fake.tray.builds(), 1);
  EXPECT_EQ(fake.tray.spec()->id, "main");
  EXPECT_TRUE(fake.window.calls().empty()) << "the window stays shown";
}

TEST_F(Setup, RestoresTheStoredHotkey) {
  struct Case {
    bool enabled;
    const char* combo;
    const char* line;
    bool registered;
  };
  const Case cases[] = {
      {true, "Control+Alt+K", "[hushlet] hotkey enabled: true, combo: Some(\"Control+Alt+K\"), registered: true\n", true},
      {false, "Control+Alt+K", "[hushlet] hotkey enabled: false, combo: Some(\"Control+Alt+K\"), registered: false\n", false},
      // Edited by hand into something that no longer parses: kept and shown as it is.
      {true, "Control+Foo", "[hushlet] hotkey enabled: true, combo: Some(\"Control+Foo\"), registered: false\n", false},
  };
  for (const auto& c : cases) {
    // The rows share one app, so each setup has to replace the state of the one before. The second
    // row follows a successful registration and thus also shows that the old hotkey is gone.
    ASSERT_TRUE(save_settings(app, c.enabled, c.combo));
    EXPECT_EQ(run_setup(), c.line);
    EXPECT_EQ(app.state.hotkey_enabled, c.enabled);
    EXPECT_EQ(app.state.hotkey_accelerator, c.combo);
    EXPECT_EQ(app.state.hotkey_registered, c.registered);
    EXPECT_EQ(fake.hotkeys.registered().has_value(), c.registered);
  }
}

TEST_F(Setup, HidesOnlyForTheExactMinimizedArgument) {
  struct Case {
    Strings args;
    bool hidden;
  };
  const Case cases[] = {
      {{"--minimized"}, true},
      {{"--other", "--minimized"}, true},
      {{"--minimized=1"}, false},
      {{"--MINIMIZED"}, false},
      {{"-minimized"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // Recorded calls pile up across setups, so an earlier "hide" would otherwise show in this row.
    fake.window.clear();
    app.args = c.args;
    run_setup();
    EXPECT_EQ(fake.window.calls(), c.hidden ? Strings{"hide"} : Strings{}) << ::testing::PrintToString(c.args);
  }
  // Without a "main" window the window steps are skipped and setup still succeeds.
  app.services.window = nullptr;
  run_setup();
}

// A desktop that answers the bind itself is reported when it answers; one that shows a dialog
// first gets "false" after the wait, and its answer still reaches the state. Setup never waits.
TEST_F(Setup, TheLineWaitsAboutASecondForTheDesktopsAnswer) {
  struct Case {
    const char* name;
    bool answered_in_time;
  };
  const Case cases[] = {{"answered without asking", true}, {"a dialog shown", false}};
  const std::string line = "[hushlet] hotkey enabled: true, combo: Some(\"Control+Alt+K\"), registered: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app per case keeps the delays, tray builds and state of the first out of the second.
    fakes::FakeApp f;
    ASSERT_TRUE(save_settings(f.app, true, "Control+Alt+K"));
    f.hotkeys.answers_later = true;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(setup(f.app));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no line before the answer";
    EXPECT_EQ(f.tray.builds(), 1) << "start-up goes on meanwhile";
    EXPECT_EQ(f.main_thread.delays(), std::vector{std::chrono::milliseconds(1000)});

    const shell::Hotkey hotkey{shell::kControl | shell::kAlt, "KeyK"};
    ::testing::internal::CaptureStderr();
    // The order of answer and timer decides the line. An answer first prints "true" and the timer
    // then adds nothing; the timer first prints "false" and the late answer changes the state
    // without a second line.
    if (c.answered_in_time) on_hotkey_settled(f.app, hotkey, {});
    f.main_thread.run_delayed();
    if (!c.answered_in_time) on_hotkey_settled(f.app, hotkey, {});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + (c.answered_in_time ? "true\n" : "false\n"));
    EXPECT_TRUE(f.app.state.hotkey_registered);
  }
}

TEST_F(Setup, TrayFailureIsFatalAfterTheStateIsStored) {
  ASSERT_TRUE(save_settings(app, true, "F5"));
  fake.tray.fail_with("could not create the status icon");
  // Asks for a hidden window, so the empty call list below shows that setup stopped at the tray
  // before reaching that step.
  app.args = {"--minimized"};
  ::testing::internal::CaptureStderr();
  auto result = setup(app);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "could not create the status icon");
  EXPECT_EQ(app.state.hotkey_accelerator, "F5");
  EXPECT_TRUE(fake.window.calls().empty());
}

TEST(MainWindow, ShowAndReopen) {
  fakes::FakeApp fake;
  show_main_window(fake.app);
  EXPECT_EQ(fake.window.calls(), (Strings{"unminimize", "show", "focus"}));
  EXPECT_TRUE(fake.events.events().empty());

  // Reopen shows, then tells the page; a failed send is ignored.
  fake.window.clear();
  // The fake still records a send that fails, which is why one event is expected below.
  fake.events.fail_with("no page");
  on_reopen(fake.app);
  EXPECT_EQ(fake.window.calls(), (Strings{"unminimize", "show", "focus"}));
  ASSERT_EQ(fake.events.events().size(), 1u);
  EXPECT_EQ(fake.events.events()[0].first, "window-activated");
  EXPECT_TRUE(fake.events.events()[0].second.is_null());

  // No window: nothing to show, the event still goes out.
  fake.app.services.window = nullptr;
  on_reopen(fake.app);
  // The log was not cleared: one event from the first reopen and one from this.
  EXPECT_EQ(fake.events.events().size(), 2u);
}

}  // namespace
}  // namespace hushlet
