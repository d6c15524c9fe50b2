/*
 * Checks the strings handed to the desktop portal: the trigger that describes a hotkey, the
 * shortcut id built from it, and the object paths of requests and sessions. Most triggers start as
 * accelerator text and go through parse_accelerator first. Hotkeys with an unknown key are built
 * by hand instead.
 */
#include "shell/gtk/portal/portal_names.h"

#include <gtest/gtest.h>

#include "core/accelerator.h"

namespace hushlet::shell::gtk {
namespace {

// Accelerator text as the user stores it, through the same parser the registry uses.
std::optional<std::string> trigger_of(const char* accelerator) {
  auto hotkey = parse_accelerator(accelerator);
  // EXPECT, because ASSERT cannot be used in a function that returns a value; the nullopt below
  // then fails the caller's comparison as well.
  EXPECT_TRUE(hotkey) << accelerator;
  return hotkey ? shortcut_trigger(*hotkey) : std::nullopt;
}

TEST(PortalNames, TriggerNamesModifiersInFixedOrderAndTheKeysKeysym) {
  struct Case {
    const char* accelerator;
    const char* trigger;
  };
  // The key part is a keysym name, so letters come out in lower case and "/" becomes "slash" even
  // with Shift held.
  const Case cases[] = {
      {"Control+Alt+K", "CTRL+ALT+k"},
      {"alt + control + k", "CTRL+ALT+k"},  // the user's order and case do not matter
      {"Super+Shift+Control+Alt+Space", "CTRL+ALT+SHIFT+LOGO+space"},
      {"CmdOrCtrl+1", "LOGO+1"},
      {"Control+F12", "CTRL+F12"},
      {"K", "k"},
      {"Shift+/", "SHIFT+slash"},
      {"Control+PageDown", "CTRL+Page_Down"},
      {"Alt+NumpadEnter", "ALT+KP_Enter"},
      {"Control+Enter", "CTRL+Return"},
      {"Control+Backspace", "CTRL+BackSpace"},
      {"MediaPlayPause", "XF86AudioPlay"},
      {"Control+MediaTrackPrevious", "CTRL+XF86AudioPrev"},
  };
  for (const auto& c : cases) EXPECT_EQ(trigger_of(c.accelerator), c.trigger) << c.accelerator;
}

TEST(PortalNames, KeyWithoutAKnownPositionHasNoTrigger) {
  EXPECT_EQ(shortcut_trigger(Hotkey{kControl, "IntlRo"}), std::nullopt);
  EXPECT_EQ(shortcut_trigger(Hotkey{kControl, ""}), std::nullopt);
}

// The id is "capture-" followed by the whole trigger, so two different triggers cannot share an
// id.
TEST(PortalNames, IdFollowsTheTriggerSoAChangeIsANewShortcut) {
  EXPECT_EQ(shortcut_id("CTRL+ALT+k"), "capture-CTRL+ALT+k");
  EXPECT_NE(shortcut_id("CTRL+ALT+k"), shortcut_id("CTRL+ALT+l"));
}

// The bus name loses its colon and its dots become underscores, as ":1.3.9" to "1_3_9". Knowing
// the path early lets a caller listen for the response before it makes the call.
TEST(PortalNames, PathsAreKnownBeforeTheCall) {
  EXPECT_EQ(request_path(":1.42", "hushlet7"), "/org/freedesktop/portal/desktop/request/1_42/hushlet7");
  EXPECT_EQ(session_path(":1.3.9", "s"), "/org/freedesktop/portal/desktop/session/1_3_9/s");
}

}  // namespace
}  // namespace hushlet::shell::gtk
