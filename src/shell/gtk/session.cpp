#include "shell/gtk/session.h"

namespace hushlet::shell::gtk {

std::vector<HotkeyMechanism> hotkey_candidates(const SessionCaps& caps) {
  if (!caps.wayland) return {HotkeyMechanism::X11Grabs};
  // Without the portal no global shortcut reaches us; the user's own desktop shortcut can run
  // `hushlet-desktop --capture` instead.
  if (caps.global_shortcuts > 0) return {HotkeyMechanism::PortalGlobalShortcuts, HotkeyMechanism::None};
  return {HotkeyMechanism::None};
}

std::vector<InputMechanism> input_candidates(const SessionCaps& caps) {
  if (!caps.wayland) return {InputMechanism::XTest};
  std::vector<InputMechanism> list;
  if (caps.remote_desktop > 0) list.push_back(InputMechanism::PortalRemoteDesktop);
  if (caps.virtual_keyboard && caps.seat) list.push_back(InputMechanism::VirtualKeyboard);
  list.push_back(InputMechanism::None);
  return list;
}

std::vector<ClipboardMechanism> clipboard_candidates(const SessionCaps& caps) {
  // GNOME has no data-control, but there XWayland bridges the clipboard for an unfocused X11
  // client, so GtkClipboard serves.
  if (caps.wayland && caps.data_control && caps.seat) return {ClipboardMechanism::DataControl, ClipboardMechanism::Gtk};
  return {ClipboardMechanism::Gtk};
}

}  // namespace hushlet::shell::gtk
