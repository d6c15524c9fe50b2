/*
 * Posts key presses and releases to an X display through XTest and reads which modifiers are held.
 * The factory asks about XTest on GTK's connection, then the object opens a second connection and
 * sends everything over that one. The lock and the release of held keys come from the
 * KeySynthesizer base, which reaches this class through the private send_key and send_releases.
 */
#include "shell/gtk/x11/xtest_input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <mutex>
#include <set>

#include "shell/gtk/keyboard/key_synthesizer.h"
#include "shell/gtk/keyboard/keymap.h"

namespace hushlet::shell::gtk {

namespace {

class XTestInput final : public KeySynthesizer {
 public:
  // A connection of our own: capture threads call in while GTK's connection belongs to the main thread.
  // Whether the display offers XTest at all was asked on GTK's connection.
  XTestInput(const char* display_name, bool xtest_on_display)
      : dpy_(XOpenDisplay(display_name)), trusted_(xtest_on_display) {
    if (!dpy_) return;
    int event_base, error_base, major, minor;
    xtest_ = XTestQueryExtension(dpy_, &event_base, &error_base, &major, &minor);
    shift_ = ShiftMask;
    control_ = ControlMask;
    // X fixes the Shift and Control masks, but the keymap decides which of Mod1 to Mod5 carries
    // Alt and Super, so those two are looked up. A result of 0 means the keysym is bound to no
    // modifier, and the usual Mod1 and Mod4 are used.
    alt_ = XkbKeysymToModifiers(dpy_, XK_Alt_L);
    super_ = XkbKeysymToModifiers(dpy_, XK_Super_L);
    if (!alt_) alt_ = Mod1Mask;
    if (!super_) super_ = Mod4Mask;
  }

  ~XTestInput() override {
    if (!dpy_) return;
    {
      std::lock_guard lock(mutex_);
      // This has to happen here: the releases need dpy_ open, and once the base's destructor runs,
      // a virtual call no longer reaches this class's send_releases.
      release_held();
    }
    XCloseDisplay(dpy_);
  }

  bool is_trusted() override { return trusted_; }
  bool has_event_source() override { return dpy_ && xtest_; }

  uint8_t held_modifiers() override {
    std::lock_guard lock(mutex_);
    if (!dpy_) return 0;
    XkbStateRec state{};
    if (XkbGetState(dpy_, XkbUseCoreKbd, &state) != Success) return 0;
    // Pressed or latched only: a locked Caps Lock or Num Lock is not a key being held.
    unsigned mods = state.base_mods | state.latched_mods;
    uint8_t held = 0;
    // With Shift and Alt down and alt_ at Mod1Mask, mods is 1 | 8 = 9 and held becomes kShift |
    // kAlt = 5.
    if (mods & shift_) held |= kShift;
    if (mods & control_) held |= kControl;
    if (mods & alt_) held |= kAlt;
    if (mods & super_) held |= kSuper;
    return held;
  }

 private:
  bool send_key(SynthKey, unsigned code, bool down) override {
    if (!has_event_source() || !XTestFakeKeyEvent(dpy_, code + kXKeycodeOffset, down ? True : False, CurrentTime)) {
      return false;
    }
    // Xlib only buffers the request; without the flush the key could sit unsent until a later
    // call.
    XFlush(dpy_);
    return true;
  }

  void send_releases(const std::set<unsigned>& codes) override {
    if (!has_event_source()) return;
    for (unsigned code : codes) XTestFakeKeyEvent(dpy_, code + kXKeycodeOffset, False, CurrentTime);
    XFlush(dpy_);
  }

  Display* dpy_;
  bool trusted_;
  bool xtest_ = false;
  unsigned shift_ = 0, control_ = 0, alt_ = 0, super_ = 0;
};

}  // namespace

std::unique_ptr<InputSynthesizer> make_input_synthesizer() {
  GdkDisplay* display = gdk_display_get_default();
  const bool x11 = display && GDK_IS_X11_DISPLAY(display);
  int event_base, error_base, major, minor;
  const bool xtest = x11 && XTestQueryExtension(gdk_x11_display_get_xdisplay(display), &event_base, &error_base,
                                                &major, &minor);
  // Off X11 the name is null, so XOpenDisplay falls back to the DISPLAY variable. A connection may
  // then still open, while is_trusted() stays false.
  return std::make_unique<XTestInput>(x11 ? gdk_display_get_name(display) : nullptr, xtest);
}

}  // namespace hushlet::shell::gtk
