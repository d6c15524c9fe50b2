// The RemoteDesktop keyboard against the real xdg-desktop-portal frontend and our own desktop
// behind it, alone and behind a hotkey press through GlobalShortcuts.
#include "shell/gtk/portal/portal_input.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <future>
#include <thread>

#include "core/capture.h"
#include "fake_desktop.h"
#include "fakes/fakes.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/portal/portal_shortcuts.h"

namespace hushlet::shell::gtk {
namespace {

using namespace std::chrono_literals;
using testing::FakeDesktop;
using testing::pump_until;
using Methods = std::vector<std::string>;
using Keys = std::vector<std::pair<int, unsigned>>;

// What a granted session types first, to be lost in place of the copy's first key on GNOME.
const Keys kPrimer = {{KEY_LEFTSHIFT, 1}, {KEY_LEFTSHIFT, 0}};
// What the capture types once the keys are up: every modifier let go, then Control+C.
const Keys kCopyKeystroke = {
    {KEY_LEFTSHIFT, 0}, {KEY_RIGHTSHIFT, 0}, {KEY_LEFTALT, 0}, {KEY_RIGHTALT, 0}, {KEY_LEFTMETA, 0},
    {KEY_RIGHTMETA, 0}, {KEY_RIGHTCTRL, 0}, {KEY_LEFTCTRL, 1}, {KEY_C, 1},        {KEY_C, 0},
    {KEY_LEFTCTRL, 0}};

Keys primed(Keys keys) {
  keys.insert(keys.begin(), kPrimer.begin(), kPrimer.end());
  return keys;
}

void post_copy(InputSynthesizer& input) {
  for (auto [key, down] : {std::pair{SynthKey::Control, true}, {SynthKey::C, true}, {SynthKey::C, false},
                           {SynthKey::Control, false}}) {
    ASSERT_TRUE(input.post_key(key, down));
  }
  input.release();
}

class PortalInputTest : public ::testing::Test {
 protected:
  std::filesystem::path token_file = std::filesystem::temp_directory_path() /
                                     ("hushlet-input-" + std::to_string(::getpid())) / "remote-desktop.token";
  void TearDown() override { std::filesystem::remove_all(token_file.parent_path()); }
  std::unique_ptr<InputSynthesizer> make(unsigned version = 1) {
    return make_remote_desktop_input(desktop.client(), version, token_file);
  }
  FakeDesktop desktop;
};

TEST_F(PortalInputTest, AsksNothingUntilTheUserActsThenTypesControlCAfterLettingGoOfModifiers) {
  auto input = make();
  pump_until([] { return false; }, 200ms);
  EXPECT_TRUE(desktop.methods().empty()) << "no dialog at start-up";
  EXPECT_FALSE(input->is_trusted());
  EXPECT_FALSE(input->post_key(SynthKey::Control, true));

  ASSERT_TRUE(input->request_trust());
  ASSERT_TRUE(pump_until([&] { return input->is_trusted(); }));
  EXPECT_EQ(desktop.methods(), (Methods{"CreateSession", "SelectDevices", "Start"}));
  EXPECT_EQ(desktop.calls()[1].detail, "1") << "the keyboard only";
  EXPECT_EQ(input->held_modifiers(), 0);

  post_copy(*input);
  ASSERT_TRUE(pump_until([&] { return desktop.keys().size() >= kPrimer.size() + kCopyKeystroke.size(); }));
  EXPECT_EQ(desktop.keys(), primed(kCopyKeystroke));
}

TEST_F(PortalInputTest, RefusedOrKeyboardlessConsentIsNotTrust) {
  desktop.consent_answer = 1;
  auto input = make();
  ASSERT_TRUE(input->request_trust());
  ASSERT_TRUE(pump_until([&] { return desktop.methods().size() == 3; }));

  // Granted, but without the keyboard (GNOME with remote interaction switched off). Asking again
  // is a no-op until the refused attempt has ended, so ask until the desktop sees a new one.
  {
    std::lock_guard lock(desktop.mutex);
    desktop.consent_answer = 0;
    desktop.granted_devices = 2;
  }
  ASSERT_TRUE(pump_until([&] {
    (void)input->request_trust();
    return desktop.methods().size() == 6;
  }));
  ASSERT_TRUE(pump_until([&] { return desktop.closed_sessions().size() >= 2; }));
  EXPECT_FALSE(input->is_trusted());
  EXPECT_FALSE(input->post_key(SynthKey::C, true));
  EXPECT_FALSE(std::filesystem::exists(token_file));
}

TEST_F(PortalInputTest, TrustEndsWithThePortal) {
  auto input = make();
  ASSERT_TRUE(input->request_trust());
  ASSERT_TRUE(pump_until([&] { return input->is_trusted(); }));
  desktop.stop_frontend();
  EXPECT_TRUE(pump_until([&] { return !input->is_trusted(); }));
  EXPECT_FALSE(input->post_key(SynthKey::C, true));
}

class RealSleeper final : public Sleeper {
 public:
  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

TEST_F(PortalInputTest, HotkeyPressTypesOnlyAfterItsRelease) {
  fakes::FakeApp app;
  auto input = make();
  app.app.services.input = input.get();
  ASSERT_TRUE(input->request_trust());
  ASSERT_TRUE(pump_until([&] { return input->is_trusted(); }));

  GlibMainThread main_thread;
  CaptureGate gate;
  RealSleeper sleeper;
  std::thread capture;
  auto hotkeys = make_portal_hotkey_service(main_thread, [&](const Hotkey&, KeyState state) {
    on_hotkey(app.app, state, gate, sleeper, [&](std::function<void()> run) { capture = std::thread(run); });
  }, nullptr, desktop.client());
  // From a worker, as the hotkey commands register: it waits there for the desktop's answer.
  auto registered = std::async(std::launch::async, [&] { return hotkeys->register_hotkey(Hotkey{kControl | kAlt, "KeyK"}); });
  ASSERT_TRUE(pump_until([&] { return registered.wait_for(0ms) == std::future_status::ready; }));
  ASSERT_TRUE(registered.get());

  desktop.key_event("capture-CTRL+ALT+k", true);
  ASSERT_TRUE(pump_until([&] { return capture.joinable(); }));
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(desktop.keys(), kPrimer) << "nothing is typed while the hotkey is held";

  desktop.key_event("capture-CTRL+ALT+k", false);
  ASSERT_TRUE(pump_until([&] { return desktop.keys().size() >= kPrimer.size() + kCopyKeystroke.size(); }));
  capture.join();
  EXPECT_EQ(desktop.keys(), primed(kCopyKeystroke));
}

}  // namespace
}  // namespace hushlet::shell::gtk
