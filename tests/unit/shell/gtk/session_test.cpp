#include "shell/gtk/session.h"

#include <gtest/gtest.h>

namespace hushlet::shell::gtk {
namespace {

using H = HotkeyMechanism;
using I = InputMechanism;
using C = ClipboardMechanism;

// What each kind of session gets, in order of preference. Sessions are described by what they
// offer, as the probe finds them: an X11 desktop, GNOME 43 (RemoteDesktop only, no data-control),
// GNOME 48 and Plasma (both portals), sway (wlroots globals, no portal), and a bare compositor.
TEST(SessionChoice, EachSessionGetsItsMechanismsInOrder) {
  struct Case {
    const char* session;
    SessionCaps caps;
    std::vector<H> hotkeys;
    std::vector<I> input;
    std::vector<C> clipboard;
  };
  const Case cases[] = {
      {"x11", {}, {H::X11Grabs}, {I::XTest}, {C::Gtk}},
      {"x11 with portals (never used there)", {.global_shortcuts = 1, .remote_desktop = 2},
       {H::X11Grabs}, {I::XTest}, {C::Gtk}},
      {"gnome 43", {.wayland = true, .seat = true, .remote_desktop = 2},
       {H::None}, {I::PortalRemoteDesktop, I::None}, {C::Gtk}},
      {"gnome 48", {.wayland = true, .seat = true, .global_shortcuts = 1, .remote_desktop = 2},
       {H::PortalGlobalShortcuts, H::None}, {I::PortalRemoteDesktop, I::None}, {C::Gtk}},
      {"plasma", {.wayland = true, .seat = true, .data_control = true, .global_shortcuts = 1, .remote_desktop = 2},
       {H::PortalGlobalShortcuts, H::None}, {I::PortalRemoteDesktop, I::None}, {C::DataControl, C::Gtk}},
      {"sway", {.wayland = true, .seat = true, .data_control = true, .virtual_keyboard = true},
       {H::None}, {I::VirtualKeyboard, I::None}, {C::DataControl, C::Gtk}},
      {"wlroots with both portals", {.wayland = true, .seat = true, .data_control = true, .virtual_keyboard = true,
                                     .global_shortcuts = 1, .remote_desktop = 1},
       {H::PortalGlobalShortcuts, H::None}, {I::PortalRemoteDesktop, I::VirtualKeyboard, I::None},
       {C::DataControl, C::Gtk}},
      {"globals without a seat", {.wayland = true, .data_control = true, .virtual_keyboard = true},
       {H::None}, {I::None}, {C::Gtk}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    EXPECT_EQ(hotkey_candidates(c.caps), c.hotkeys);
    EXPECT_EQ(input_candidates(c.caps), c.input);
    EXPECT_EQ(clipboard_candidates(c.caps), c.clipboard);
  }
}

}  // namespace
}  // namespace hushlet::shell::gtk
