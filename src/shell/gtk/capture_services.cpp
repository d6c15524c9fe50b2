#include "shell/gtk/capture_services.h"

#include "shell/gtk/clipboard/clipboard.h"
#include "shell/gtk/clipboard/data_control_clipboard.h"
#include "shell/gtk/portal/portal.h"
#include "shell/gtk/unavailable.h"
#include "shell/gtk/wayland/virtual_keyboard.h"
#include "shell/gtk/x11/x11_hotkeys.h"
#include "shell/gtk/x11/xtest_input.h"

namespace hushlet::shell::gtk {

namespace {

std::unique_ptr<GlobalHotkeyService> build(HotkeyMechanism mechanism, const SessionCaps& caps,
                                           MainThread& main_thread, Paths& paths, const HotkeyHandler& handler,
                                           const RegistrationHandler& settled) {
  switch (mechanism) {
    case HotkeyMechanism::PortalGlobalShortcuts:
      return make_portal_hotkeys({main_thread, paths, caps.global_shortcuts, caps.app_id}, handler, settled);
    case HotkeyMechanism::X11Grabs: return make_hotkey_service(main_thread, handler);
    case HotkeyMechanism::None: return make_unavailable_hotkeys();
  }
  return nullptr;
}

std::unique_ptr<InputSynthesizer> build(InputMechanism mechanism, const SessionCaps& caps, MainThread& main_thread,
                                        Paths& paths) {
  switch (mechanism) {
    case InputMechanism::PortalRemoteDesktop: return make_portal_input({main_thread, paths, caps.remote_desktop});
    case InputMechanism::VirtualKeyboard: return make_virtual_keyboard_input();
    case InputMechanism::XTest: return make_input_synthesizer();
    case InputMechanism::None: return make_unavailable_input();
  }
  return nullptr;
}

std::unique_ptr<Clipboard> build(ClipboardMechanism mechanism, const SessionCaps& caps, MainThread& main_thread) {
  switch (mechanism) {
    case ClipboardMechanism::DataControl: return make_data_control_clipboard(main_thread);
    // On Wayland without data-control (GNOME), XWayland bridges the primary selection to X11.
    case ClipboardMechanism::Gtk:
      return make_clipboard(main_thread, caps.wayland ? PrimaryWatch::kSeenChanges : PrimaryWatch::kServerTime);
  }
  return nullptr;
}

}  // namespace

CaptureServices make_capture_services(const SessionCaps& caps, MainThread& main_thread, Paths& paths,
                                      HotkeyHandler handler, RegistrationHandler settled) {
  CaptureServices services;
  for (auto mechanism : hotkey_candidates(caps)) {
    if ((services.hotkeys = build(mechanism, caps, main_thread, paths, handler, settled))) {
      services.hotkey_mechanism = mechanism;
      break;
    }
  }
  for (auto mechanism : clipboard_candidates(caps)) {
    if ((services.clipboard = build(mechanism, caps, main_thread))) {
      services.clipboard_mechanism = mechanism;
      break;
    }
  }
  // A capture reads the fresh primary selection and types nothing: the text never passes through
  // the clipboard, and nothing waits for the keys to come up. On Wayland an injected Control+C can
  // reach the user's document as a plain "c", or merge with keys still held, so there a session
  // with a primary selection gets no keystroke at all; on X11 it stays for a selection gone stale.
  services.selection = services.clipboard->primary_selection();
  services.dates_earlier_selection = services.selection && !caps.wayland &&
                                     services.clipboard_mechanism == ClipboardMechanism::Gtk;
  const bool keystroke = !services.selection || !caps.wayland;
  for (auto mechanism : keystroke ? input_candidates(caps) : std::vector<InputMechanism>{}) {
    if ((services.input = build(mechanism, caps, main_thread, paths))) {
      services.input_mechanism = mechanism;
      break;
    }
  }
  return services;
}

}  // namespace hushlet::shell::gtk
