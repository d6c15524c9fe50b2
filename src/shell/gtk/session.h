#pragma once
// What the desktop session offers for capture, and which mechanism serves each concern. The
// choice is made from probed capabilities only, never from the desktop's name. Plain logic: the
// probe that fills SessionCaps lives in session_probe.cpp.
#include <cstdint>
#include <string>
#include <vector>

namespace hushlet::shell::gtk {

struct SessionCaps {
  bool wayland = false;           // a reachable WAYLAND_DISPLAY socket
  bool seat = false;              // the compositor offers a wl_seat
  bool data_control = false;      // zwlr_data_control_manager_v1
  bool virtual_keyboard = false;  // zwp_virtual_keyboard_manager_v1
  uint32_t global_shortcuts = 0;  // org.freedesktop.portal.GlobalShortcuts version; 0 = absent
  uint32_t remote_desktop = 0;    // org.freedesktop.portal.RemoteDesktop version; 0 = absent
  std::string app_id;             // the id this app registered with the portal; empty if none
};

enum class HotkeyMechanism { PortalGlobalShortcuts, X11Grabs, None };
enum class InputMechanism { PortalRemoteDesktop, VirtualKeyboard, XTest, None };
enum class ClipboardMechanism { DataControl, Gtk };

// Candidates in order of preference. The factory takes the first one it can build; the last of
// each list always builds. X11 grabs and XTest only reach X11 clients, so never on Wayland.
std::vector<HotkeyMechanism> hotkey_candidates(const SessionCaps& caps);
std::vector<InputMechanism> input_candidates(const SessionCaps& caps);
std::vector<ClipboardMechanism> clipboard_candidates(const SessionCaps& caps);

}  // namespace hushlet::shell::gtk
