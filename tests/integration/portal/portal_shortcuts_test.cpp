// The GlobalShortcuts hotkey service against the real xdg-desktop-portal frontend and our own
// desktop behind it (fake_desktop.h).
#include "shell/gtk/portal/portal_shortcuts.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fake_desktop.h"
#include "shell/gtk/main_thread.h"

namespace hushlet::shell::gtk {
namespace {

using namespace std::chrono_literals;
using testing::FakeDesktop;
using testing::pump_until;
using Methods = std::vector<std::string>;

const Hotkey kCtrlAltK{kControl | kAlt, "KeyK"};
const Hotkey kShiftSuperL{kShift | kSuper, "KeyL"};
constexpr char kCtrlAltKId[] = "capture-CTRL+ALT+k";
constexpr char kShiftSuperLId[] = "capture-SHIFT+LOGO+l";

struct Events {
  std::vector<std::pair<std::string, KeyState>> seen;
  HotkeyHandler handler() {
    return [this](const Hotkey& hotkey, KeyState state) { seen.emplace_back(hotkey.code, state); };
  }
};

class PortalShortcutsTest : public ::testing::Test {
 protected:
  std::unique_ptr<GlobalHotkeyService> make(PortalWaits waits = {}) {
    return make_portal_hotkey_service(main_thread, events.handler(), desktop.client(), waits);
  }
  // Lets the frontend deliver what the desktop emitted, then checks what reached the handler.
  void press(const std::string& id) {
    desktop.key_event(id, true);
    desktop.key_event(id, false);
  }

  FakeDesktop desktop;
  GlibMainThread main_thread;
  Events events;
};

TEST_F(PortalShortcutsTest, AlreadyBoundStartsWithoutAskingAndDeliversDownThenUp) {
  desktop.bound = {kCtrlAltKId};  // the user allowed it in an earlier run
  auto service = make();
  ASSERT_TRUE(service->register_hotkey(kCtrlAltK));
  EXPECT_EQ(desktop.methods(), (Methods{"CreateSession", "ListShortcuts"})) << "no BindShortcuts, so no dialog";
  EXPECT_EQ(desktop.calls()[0].detail, std::string(kCtrlAltKId) + "=CTRL+ALT+k");

  desktop.key_event(kCtrlAltKId, true);
  desktop.key_event(kCtrlAltKId, true);  // reported again while held: not a new press
  desktop.key_event("someone-else", true);
  desktop.key_event(kCtrlAltKId, false);
  ASSERT_TRUE(pump_until([&] { return events.seen.size() >= 2; }));
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(events.seen, (std::vector<std::pair<std::string, KeyState>>{{"KeyK", KeyState::Down},
                                                                        {"KeyK", KeyState::Up}}));
}

TEST_F(PortalShortcutsTest, ShortcutNamedAtCreateSessionIsBoundSilently) {
  desktop.bind_from_create = true;  // Plasma 5.27
  auto service = make();
  ASSERT_TRUE(service->register_hotkey(kCtrlAltK));
  EXPECT_EQ(desktop.methods(), (Methods{"CreateSession", "ListShortcuts"}));
}

TEST_F(PortalShortcutsTest, FirstRunAsksOnceThenFindsItBound) {
  auto service = make();
  ASSERT_TRUE(service->register_hotkey(kCtrlAltK));
  EXPECT_EQ(desktop.methods(), (Methods{"CreateSession", "ListShortcuts", "BindShortcuts"}));
  EXPECT_EQ(desktop.calls()[2].detail, std::string(kCtrlAltKId) + "=CTRL+ALT+k");

  // The settings view rechecks each time it opens: the same hotkey again asks nothing.
  ASSERT_TRUE(service->remove_all());
  ASSERT_TRUE(service->register_hotkey(kCtrlAltK));
  EXPECT_EQ(desktop.methods(), (Methods{"CreateSession", "ListShortcuts", "BindShortcuts", "ListShortcuts"}));
  press(kCtrlAltKId);
  EXPECT_TRUE(pump_until([&] { return events.seen.size() == 2; }));
}

TEST_F(PortalShortcutsTest, RefusedBindIsNotRegisteredAndAsksAgainOnANewSession) {
  desktop.bind_answer = 1;
  auto service = make();
  EXPECT_FALSE(service->register_hotkey(kCtrlAltK));
  press(kCtrlAltKId);
  pump_until([] { return false; }, 200ms);
  EXPECT_TRUE(events.seen.empty());

  // A session takes one BindShortcuts, so asking again (the user retries) needs a fresh one.
  desktop.bind_answer = 0;
  ASSERT_TRUE(service->register_hotkey(kCtrlAltK));
  EXPECT_EQ(desktop.methods(), (Methods{"CreateSession", "ListShortcuts", "BindShortcuts", "ListShortcuts",
                                        "CreateSession", "ListShortcuts", "BindShortcuts"}));
  EXPECT_EQ(desktop.closed_sessions().size(), 1u);
}

TEST_F(PortalShortcutsTest, ChangedHotkeyIsANewShortcutAndTheOldOneGoesQuiet) {
  desktop.bound = {kCtrlAltKId, kShiftSuperLId};
  auto service = make();
  ASSERT_TRUE(service->register_hotkey(kCtrlAltK));
  ASSERT_TRUE(service->remove_all());
  ASSERT_TRUE(service->register_hotkey(kShiftSuperL));
  EXPECT_EQ(desktop.methods(), (Methods{"CreateSession", "ListShortcuts", "CreateSession", "ListShortcuts"}));
  EXPECT_EQ(desktop.calls()[2].detail, std::string(kShiftSuperLId) + "=SHIFT+LOGO+l");
  EXPECT_EQ(desktop.closed_sessions().size(), 1u);

  press(kCtrlAltKId);
  press(kShiftSuperLId);
  ASSERT_TRUE(pump_until([&] { return events.seen.size() >= 2; }));
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(events.seen, (std::vector<std::pair<std::string, KeyState>>{{"KeyL", KeyState::Down},
                                                                        {"KeyL", KeyState::Up}}));
}

TEST_F(PortalShortcutsTest, RemovedHotkeyNoLongerFires) {
  desktop.bound = {kCtrlAltKId};
  auto service = make();
  ASSERT_TRUE(service->register_hotkey(kCtrlAltK));
  ASSERT_TRUE(service->remove_all());
  press(kCtrlAltKId);
  pump_until([] { return false; }, 300ms);
  EXPECT_TRUE(events.seen.empty());
}

TEST_F(PortalShortcutsTest, UnansweredDialogEndsWithinTheBoundedWait) {
  desktop.bind_hangs = true;
  auto service = make({.call = 2000ms, .user = 500ms});
  const auto start = std::chrono::steady_clock::now();
  auto registered = service->register_hotkey(kCtrlAltK);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(registered);
  EXPECT_LT(took, 2500ms);
}

TEST_F(PortalShortcutsTest, PortalGoneFailsAtOnceAndItsReturnBindsAgain) {
  desktop.bound = {kCtrlAltKId};
  auto service = make();
  ASSERT_TRUE(service->register_hotkey(kCtrlAltK));

  desktop.stop_frontend();
  pump_until([] { return false; }, 200ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(service->register_hotkey(kCtrlAltK));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // The hotkey in use is still the user's choice: a portal that comes back gets it again.
  desktop.start_frontend();
  ASSERT_TRUE(pump_until([&] { return desktop.methods().size() == 4; })) << ::testing::PrintToString(desktop.methods());
  EXPECT_EQ(desktop.methods(), (Methods{"CreateSession", "ListShortcuts", "CreateSession", "ListShortcuts"}));
  press(kCtrlAltKId);
  EXPECT_TRUE(pump_until([&] { return events.seen.size() == 2; }));
}

}  // namespace
}  // namespace hushlet::shell::gtk
