// The GlobalShortcuts hotkey service against the real xdg-desktop-portal frontend and our own
// desktop behind it (fake_desktop.h), answering as the real desktops do.
#include "shell/gtk/portal/portal_shortcuts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "fake_desktop.h"
#include "shell/gtk/main_thread.h"

namespace hushlet::shell::gtk {
namespace {

using namespace std::chrono_literals;
using testing::FakeDesktop;
using testing::pump_until;
using Methods = std::vector<std::string>;
using Seen = std::vector<std::pair<std::string, KeyState>>;

const Hotkey kCtrlAltK{kControl | kAlt, "KeyK"};
const Hotkey kShiftSuperL{kShift | kSuper, "KeyL"};
constexpr char kCtrlAltKId[] = "capture-CTRL+ALT+k";
constexpr char kShiftSuperLId[] = "capture-SHIFT+LOGO+l";

class PortalShortcutsTest : public ::testing::Test {
 protected:
  std::unique_ptr<GlobalHotkeyService> make(PortalWaits waits = {}) {
    return make_portal_hotkey_service(
        main_thread, [this](const Hotkey& hotkey, KeyState state) { seen.emplace_back(hotkey.code, state); },
        [this](const Hotkey& hotkey, const Result<void>& outcome) { settled.emplace_back(hotkey.code, outcome.has_value()); },
        desktop.client(), waits);
  }
  // As the hotkey commands do: from a worker thread, which waits for the desktop's answer while
  // the main thread goes on.
  static Result<void> register_from_worker(GlobalHotkeyService& service, const Hotkey& hotkey) {
    auto done = std::async(std::launch::async, [&] { return service.register_hotkey(hotkey); });
    pump_until([&] { return done.wait_for(0ms) == std::future_status::ready; }, 10s);
    return done.get();
  }
  void press(const std::string& id) {
    desktop.key_event(id, true);
    desktop.key_event(id, false);
  }

  FakeDesktop desktop;
  GlibMainThread main_thread;
  Seen seen;
  std::vector<std::pair<std::string, bool>> settled;
};

// What each desktop answers to an accepted bind, and to one it cannot give keys to.
TEST_F(PortalShortcutsTest, RegisteredIsReadFromWhatTheDesktopReportsNotFromTheCode) {
  struct Case {
    const char* desktop;
    uint32_t code;
    bool binds, reports;
    bool keys_taken, listed_keyless;
    bool registered;
  };
  const Case cases[] = {
      {"accepted, code 0", 0, true, true, false, false, true},
      {"GNOME 48.0: code 2 with the shortcut in the results", 2, true, true, false, false, true},
      {"Plasma 6.4.0: code 0 with empty results", 0, true, false, false, false, true},
      {"Plasma 6.3: another app holds the keys, code 0 and a trigger all the same", 0, true, true, true, false, false},
      {"listed with no keys", 0, true, true, false, true, false},
      {"the user cancelled", 1, false, false, false, false, false},
      {"GNOME, app id refused: code 2 and nothing", 2, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop);
    FakeDesktop fresh;
    fresh.bind_answer = c.code;
    fresh.bind_binds = c.binds;
    fresh.bind_reports = c.reports;
    if (c.keys_taken) fresh.keys_holder = "org.example.KeyHolder";
    if (c.listed_keyless) fresh.listed_keyless = {kCtrlAltKId};
    auto service = make_portal_hotkey_service(main_thread, [](const Hotkey&, KeyState) {}, nullptr, fresh.client(),
                                              {}, "app.hushlet.Hushlet");
    auto registered = register_from_worker(*service, kCtrlAltK);
    EXPECT_EQ(registered.has_value(), c.registered);
    if (c.keys_taken || c.listed_keyless) {
      EXPECT_EQ(registered.error(), "another app already uses these keys; pick a different combo");
    }
    // The daemon is asked by Qt's code of the keys: Control|Alt|K.
    if (c.keys_taken) EXPECT_EQ(fresh.keys_asked, (std::vector<int>{0x0C00004B}));
    EXPECT_EQ(fresh.methods(), (Methods{"CreateSession", "BindShortcuts", "ListShortcuts"}));
  }
}

TEST_F(PortalShortcutsTest, EveryNewSessionBindsAndTheSameHotkeyAgainAsksNothing) {
  auto service = make();
  ASSERT_TRUE(register_from_worker(*service, kCtrlAltK));
  EXPECT_EQ(desktop.calls()[1].detail, std::string(kCtrlAltKId) + "=CTRL+ALT+k");
  // The settings view rechecks each time it opens.
  ASSERT_TRUE(service->remove_all());
  ASSERT_TRUE(register_from_worker(*service, kCtrlAltK));
  EXPECT_EQ(desktop.methods(), (Methods{"CreateSession", "BindShortcuts", "ListShortcuts"}));

  // A changed hotkey is a new shortcut, bound on a new session.
  ASSERT_TRUE(service->remove_all());
  ASSERT_TRUE(register_from_worker(*service, kShiftSuperL));
  EXPECT_EQ(desktop.calls()[4].detail, std::string(kShiftSuperLId) + "=SHIFT+LOGO+l");
  EXPECT_EQ(desktop.closed_sessions().size(), 1u);
  press(kCtrlAltKId);
  press(kShiftSuperLId);
  ASSERT_TRUE(pump_until([&] { return seen.size() >= 2; }));
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(seen, (Seen{{"KeyL", KeyState::Down}, {"KeyL", KeyState::Up}})) << "the old shortcut went quiet";
}

// Start-up registers on the main thread: it must not wait there while a dialog is up.
TEST_F(PortalShortcutsTest, MainThreadRegistrationSettlesLaterWithoutBlocking) {
  desktop.bind_hangs = true;
  auto service = make({.call = 2000ms, .user = 800ms});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(service->register_hotkey(kCtrlAltK));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  // The settings view's recheck while the dialog is up is answered at once, not when the user
  // answers: that answer comes through `settled` alone.
  start = std::chrono::steady_clock::now();
  auto recheck = register_from_worker(*service, kCtrlAltK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  ASSERT_FALSE(recheck);
  EXPECT_EQ(recheck.error(), "the desktop hasn't confirmed it yet");
  ASSERT_TRUE(pump_until([&] { return !settled.empty(); }));
  EXPECT_EQ(settled, (std::vector<std::pair<std::string, bool>>{{"KeyK", false}})) << "the dialog was left open";

  desktop.bind_hangs = false;
  desktop.bind_answer = 2;  // GNOME 48.0
  EXPECT_FALSE(service->register_hotkey(kCtrlAltK));
  ASSERT_TRUE(pump_until([&] { return settled.size() == 2; }));
  EXPECT_EQ(settled.back(), std::make_pair(std::string("KeyK"), true));
  press(kCtrlAltKId);
  EXPECT_TRUE(pump_until([&] { return seen.size() == 2; }));
}

TEST_F(PortalShortcutsTest, HeldKeyIsOnePressAndAPressWithoutDeactivatedEnds) {
  auto service = make();
  ASSERT_TRUE(register_from_worker(*service, kCtrlAltK));
  desktop.key_event(kCtrlAltKId, true);
  desktop.key_event(kCtrlAltKId, true);  // reported again while held
  desktop.key_event("someone-else", true);
  desktop.key_event(kCtrlAltKId, false);
  ASSERT_TRUE(pump_until([&] { return seen.size() >= 2; }));
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(seen, (Seen{{"KeyK", KeyState::Down}, {"KeyK", KeyState::Up}}));

  // GNOME: modifiers let go before the key, so no Deactivated. The press still ends, and the
  // next one counts.
  seen.clear();
  desktop.key_event(kCtrlAltKId, true);
  ASSERT_TRUE(pump_until([&] { return seen.size() == 2; }, 3s));
  desktop.key_event(kCtrlAltKId, true);
  ASSERT_TRUE(pump_until([&] { return seen.size() == 3; }));
  EXPECT_EQ(seen, (Seen{{"KeyK", KeyState::Down}, {"KeyK", KeyState::Up}, {"KeyK", KeyState::Down}}));
}

TEST_F(PortalShortcutsTest, RemovedHotkeyNoLongerFires) {
  auto service = make();
  ASSERT_TRUE(register_from_worker(*service, kCtrlAltK));
  ASSERT_TRUE(service->remove_all());
  press(kCtrlAltKId);
  pump_until([] { return false; }, 300ms);
  EXPECT_TRUE(seen.empty());
}

TEST_F(PortalShortcutsTest, UnansweredDialogEndsWithinTheBoundedWait) {
  desktop.bind_hangs = true;
  auto service = make({.call = 2000ms, .user = 500ms});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(register_from_worker(*service, kCtrlAltK));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(PortalShortcutsTest, PortalGoneFailsAtOnceAndItsReturnBindsAgain) {
  auto service = make();
  ASSERT_TRUE(register_from_worker(*service, kCtrlAltK));

  desktop.stop_frontend();
  pump_until([] { return false; }, 200ms);
  ASSERT_TRUE(service->remove_all());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(register_from_worker(*service, kCtrlAltK));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // The hotkey in use is still the user's choice: a portal that comes back gets it again.
  desktop.start_frontend();
  ASSERT_TRUE(pump_until([&] { return settled.size() == 1; }));
  EXPECT_EQ(settled.back(), std::make_pair(std::string("KeyK"), true));
  press(kCtrlAltKId);
  EXPECT_TRUE(pump_until([&] { return seen.size() == 2; }));
}

}  // namespace
}  // namespace hushlet::shell::gtk
