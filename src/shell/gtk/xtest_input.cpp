/*
 * Types keys into other X clients through XTest over a private connection and keeps track of those
 * it has pressed. post_key sends one event, notes the key as held or let go, and adds to a settle
 * budget. release() lets go of whatever is still held, takes the pause from that budget and sleeps
 * for it, so a caller ends a key sequence with it. held_modifiers() asks the server for the
 * keyboard's state instead of consulting held_.
 */
#include "shell/gtk/xtest_input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <linux/input-event-codes.h>

#include <mutex>
#include <set>
#include <thread>

#include "shell/gtk/keymap.h"
#include "shell/gtk/settle.h"

namespace hushlet::shell::gtk {

namespace {

class XTestInput final : public InputSynthesizer {
 public:
  // A connection of our own: capture threads call in while GTK's connection belongs to the main thread.
  // Whether the display offers XTest at all was asked on GTK's connection.
  XTestInput(const char* display_name, bool xtest_on_display)
      : dpy_(XOpenDisplay(display_name)), trusted_(xtest_on_display) {
    // With no connection xtest_ stays false, so has_event_source() is false and post_key fails
    // before it touches dpy_.
    if (!dpy_) return;
    int event_base, error_base, major, minor;
    xtest_ = XTestQueryExtension(dpy_, &event_base, &error_base, &major, &minor);
    shift_ = ShiftMask;
    control_ = ControlMask;
    alt_ = XkbKeysymToModifiers(dpy_, XK_Alt_L);
    super_ = XkbKeysymToModifiers(dpy_, XK_Super_L);
    // Zero means the keymap ties the keysym to no modifier. A zero mask would never match in
    // held_modifiers(), so the customary Mod1 and Mod4 stand in.
    if (!alt_) alt_ = Mod1Mask;
    if (!super_) super_ = Mod4Mask;
  }

  ~XTestInput() override {
    if (!dpy_) return;
    release_held();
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
    if (mods & shift_) held |= kShift;
    if (mods & control_) held |= kControl;
    if (mods & alt_) held |= kAlt;
    if (mods & super_) held |= kSuper;
    return held;
  }

  Result<void> post_key(SynthKey key, bool down) override {
    std::lock_guard lock(mutex_);
    if (!has_event_source()) {
      return fail(down ? "failed creating event to press the key" : "failed creating event to release the key");
    }
    unsigned keycode = keycode_of(key);
    if (!XTestFakeKeyEvent(dpy_, keycode, down ? True : False, CurrentTime)) {
      return fail(down ? "failed creating event to press the key" : "failed creating event to release the key");
    }
    XFlush(dpy_);
    if (down) {
      // Reached only once the event was accepted, so a failed press is not tracked and a failed
      // release stays tracked for release_held(). Pressing the same key twice leaves one entry.
      held_.insert(keycode);
    } else {
      held_.erase(keycode);
    }
    settle_.add();
    return {};
  }

  void release() override {
    SettleBudget::Clock::duration pause{};
    {
      std::lock_guard lock(mutex_);
      release_held();
      pause = settle_.take();
    }
    // The pause is taken under the lock but slept outside it, so other threads can post keys or
    // read modifiers meanwhile.
    std::this_thread::sleep_for(pause);
  }

 private:
  static unsigned keycode_of(SynthKey key) {
    // Key positions: the C of a QWERTY keyboard, whatever letter the layout puts there.
    switch (key) {
      // X keycodes are the kernel's key codes plus 8: KEY_LEFTCTRL is 29, so this gives 37.
      case SynthKey::Control: return KEY_LEFTCTRL + 8;
      case SynthKey::C: return static_cast<unsigned>(*x_keycode("KeyC"));
    }
    return 0;
  }

  // Takes no lock itself: release() already holds mutex_, and a std::mutex cannot be locked twice
  // by one thread. Keys go up in ascending keycode order, not in the order they were pressed.
  void release_held() {
    if (!dpy_ || !xtest_ || held_.empty()) return;
    for (unsigned keycode : held_) XTestFakeKeyEvent(dpy_, keycode, False, CurrentTime);
    XFlush(dpy_);
    held_.clear();
  }

  std::mutex mutex_;
  Display* dpy_;
  bool trusted_;
  bool xtest_ = false;
  unsigned shift_ = 0, control_ = 0, alt_ = 0, super_ = 0;
  std::set<unsigned> held_;
  SettleBudget settle_;
};

}  // namespace

std::unique_ptr<InputSynthesizer> make_input_synthesizer() {
  GdkDisplay* display = gdk_display_get_default();
  const bool x11 = display && GDK_IS_X11_DISPLAY(display);
  int event_base, error_base, major, minor;
  // The x11 test comes first because gdk_x11_display_get_xdisplay() accepts only an X11 display.
  const bool xtest = x11 && XTestQueryExtension(gdk_x11_display_get_xdisplay(display), &event_base, &error_base,
                                                &major, &minor);
  return std::make_unique<XTestInput>(x11 ? gdk_display_get_name(display) : nullptr, xtest);
}

}  // namespace hushlet::shell::gtk
