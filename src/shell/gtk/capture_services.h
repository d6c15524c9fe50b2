#pragma once
// The services a capture needs (global hotkey, the primary selection or else the copy keystroke,
// clipboard), each built from the first mechanism of session.h's candidate lists that the
// session can serve. Call on the main
// thread after gtk_init.
#include <memory>

#include "shell/gtk/session.h"
#include "shell/services.h"

namespace hushlet::shell::gtk {

struct CaptureServices {
  std::unique_ptr<GlobalHotkeyService> hotkeys;
  std::unique_ptr<InputSynthesizer> input;
  std::unique_ptr<Clipboard> clipboard;
  SelectionSource* selection = nullptr;  // the clipboard's primary selection, where a capture reads it
  // Whether a selection made before we started can be dated (X11: its owner's TIMESTAMP), so a
  // capture asked for as the program starts can take it.
  bool dates_earlier_selection = false;
  HotkeyMechanism hotkey_mechanism = HotkeyMechanism::None;
  InputMechanism input_mechanism = InputMechanism::None;
  ClipboardMechanism clipboard_mechanism = ClipboardMechanism::Gtk;
};

CaptureServices make_capture_services(const SessionCaps& caps, MainThread& main_thread, Paths& paths,
                                      HotkeyHandler handler, RegistrationHandler settled);

}  // namespace hushlet::shell::gtk
