/*
 * Takes global hotkeys through passive key grabs on the X root window and reports their presses
 * and releases to one handler. Registration runs through the main thread, where the hotkey becomes
 * a keycode and a modifier mask, is grabbed once per lock-key combination and is stored in grabs_.
 * The filter on the root window then compares key events with grabs_, calls the handler and
 * swallows what matched. When the keyboard mapping changes, the grabs are released, recomputed and
 * taken again.
 */
#include "shell/gtk/x11/x11_hotkeys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "shell/gtk/keyboard/keymap.h"

namespace hushlet::shell::gtk {

namespace {

constexpr int kBadAccess = 10;

// One hotkey the server has granted us, with the keycode and mask it was grabbed under; ungrabbing
// needs those same values.
struct Grab {
  Hotkey hotkey;
  KeyCode keycode = 0;
  unsigned mods = 0;   // X modifier mask of the hotkey
  bool down = false;   // the key is held: its auto-repeated presses are not new presses
};

class X11Hotkeys final : public GlobalHotkeyService {
 public:
  X11Hotkeys(MainThread& main_thread, HotkeyHandler handler)
      : main_thread_(main_thread), handler_(std::move(handler)) {
    display_ = gdk_display_get_default();
    if (!display_ || !GDK_IS_X11_DISPLAY(display_)) {
      display_ = nullptr;
      return;
    }
    dpy_ = gdk_x11_display_get_xdisplay(display_);
    root_ = gdk_get_default_root_window();
    // Without this the server sends a release before every repeated press while a key is held.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy_, True, &supported);
    // GDK hands the filter raw X events before translating them; `this` must stay valid until the
    // destructor removes the filter.
    gdk_window_add_filter(root_, &X11Hotkeys::filter, this);
    keymap_ = gdk_keymap_get_for_display(display_);
    keys_changed_ = g_signal_connect_swapped(keymap_, "keys-changed", G_CALLBACK(&X11Hotkeys::on_keys_changed), this);
    read_modifier_masks();
  }

  ~X11Hotkeys() override {
    // Without an X11 display the constructor connected nothing, so there is nothing to undo.
    if (!display_) return;
    g_signal_handler_disconnect(keymap_, keys_changed_);
    gdk_window_remove_filter(root_, &X11Hotkeys::filter, this);
    for (auto& grab : grabs_) ungrab(grab);
  }

  Result<void> remove_all() override {
    auto handed = main_thread_.run_sync([this] {
      // With no X11 display grabs_ stays empty, so ungrab is never reached with a null display.
      for (auto& grab : grabs_) ungrab(grab);
      grabs_.clear();
    });
    return handed;
  }

  Result<void> register_hotkey(const Hotkey& hotkey) override {
    return main_thread_.run_sync_result([&] { return add(hotkey); });
  }

 private:
  void read_modifier_masks() {
    // Which modifier bit carries Num Lock, Alt or Super depends on the keyboard mapping, so it is
    // looked up. Num Lock may come back as 0; lock_variants() then just repeats two masks.
    numlock_ = XkbKeysymToModifiers(dpy_, XK_Num_Lock);
    alt_ = XkbKeysymToModifiers(dpy_, XK_Alt_L);
    super_ = XkbKeysymToModifiers(dpy_, XK_Super_L);
    // A mask of 0 would turn an Alt hotkey into a grab of the bare key, so the usual bits step in.
    if (!alt_) alt_ = Mod1Mask;
    if (!super_) super_ = Mod4Mask;
  }

  unsigned x_mods(uint8_t modifiers) const {
    unsigned mods = 0;
    if (modifiers & kShift) mods |= ShiftMask;
    if (modifiers & kControl) mods |= ControlMask;
    if (modifiers & kAlt) mods |= alt_;
    if (modifiers & kSuper) mods |= super_;
    return mods;
  }

  // The lock keys change the state word but not the combination the user meant.
  std::array<unsigned, 4> lock_variants() const { return {0u, LockMask, numlock_, LockMask | numlock_}; }

  // A keycode this keyboard has no key for cannot be pressed, so it cannot be a hotkey here.
  bool has_key(int keycode) const {
    int min_keycode = 0, max_keycode = 0;
    XDisplayKeycodes(dpy_, &min_keycode, &max_keycode);
    // Checked before the cast, since KeyCode is one byte: 300 would wrap to 44 and name another
    // key.
    if (keycode < min_keycode || keycode > max_keycode) return false;
    return XkbKeycodeToKeysym(dpy_, static_cast<KeyCode>(keycode), 0, 0) != NoSymbol;
  }

  Result<void> add(const Hotkey& hotkey) {
    if (!display_) return fail("no X11 display");
    auto keycode = x_keycode(hotkey.code);
    if (!keycode) return fail("'" + hotkey.code + "' is not a key");
    if (!has_key(*keycode)) return fail("this keyboard has no " + hotkey.code + " key");
    Grab grab{hotkey, static_cast<KeyCode>(*keycode), x_mods(hotkey.modifiers), false};
    // Stored only after the server has granted it, so a refused hotkey leaves grabs_ as it was.
    if (auto grabbed = this->grab(grab); !grabbed) return grabbed;
    grabs_.push_back(grab);
    return {};
  }

  Result<void> grab(const Grab& grab) {
    // XGrabKey reports a refusal as an asynchronous X error, which would end the program without a
    // trap. One trap spans the four requests, so a single refused variant fails the whole hotkey.
    gdk_x11_display_error_trap_push(display_);
    ::Window root = GDK_WINDOW_XID(root_);
    for (unsigned lock : lock_variants()) {
      // X matches the modifier state exactly: a grab for Control alone would miss Control with
      // Caps Lock on.
      XGrabKey(dpy_, grab.keycode, grab.mods | lock, root, False, GrabModeAsync, GrabModeAsync);
    }
    int error = gdk_x11_display_error_trap_pop(display_);
    if (error == 0) return {};
    // Some variants may have been taken before the refusal: give back what we hold.
    ungrab(grab);
    if (error == kBadAccess) return fail("another app already uses it; pick a different combo");
    return fail("the key could not be grabbed (X error " + std::to_string(error) + ")");
  }

  void ungrab(const Grab& grab) {
    gdk_x11_display_error_trap_push(display_);
    ::Window root = GDK_WINDOW_XID(root_);
    for (unsigned lock : lock_variants()) XUngrabKey(dpy_, grab.keycode, grab.mods | lock, root);
    gdk_x11_display_error_trap_pop_ignored(display_);
  }

  // A new keyboard mapping can move keycodes or modifier bits: grab everything again.
  static void on_keys_changed(X11Hotkeys* self) {
    // Must come before the masks are read again: ungrab() builds its variants from numlock_, which
    // has to be the value used for grabbing.
    for (auto& grab : self->grabs_) self->ungrab(grab);
    self->read_modifier_masks();
    std::vector<Grab> kept;
    for (auto grab : self->grabs_) {
      auto keycode = x_keycode(grab.hotkey.code);
      if (!keycode || !self->has_key(*keycode)) continue;
      grab.keycode = static_cast<KeyCode>(*keycode);
      grab.mods = self->x_mods(grab.hotkey.modifiers);
      grab.down = false;
      // A hotkey whose key is gone or whose new combination is refused drops out of the list.
      if (self->grab(grab)) kept.push_back(grab);
    }
    self->grabs_ = std::move(kept);
  }

  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Hotkeys*>(data);
    auto* event = static_cast<XEvent*>(xevent);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const XKeyEvent& key = event->xkey;
    // Leaves out the lock bits. Control+Shift with Caps Lock on arrives as 4|1|2 = 7; masked it is
    // 5, equal to the stored mods.
    unsigned relevant = ShiftMask | ControlMask | self->alt_ | self->super_;
    for (auto& grab : self->grabs_) {
      if (grab.keycode != key.keycode) continue;
      if (event->type == KeyPress) {
        if ((key.state & relevant) != grab.mods) continue;
        // An auto-repeat of a held key is swallowed without a second Down.
        if (grab.down) return GDK_FILTER_REMOVE;
        grab.down = true;
        // Copied because the handler may change grabs_, which would leave `grab` dangling; nothing
        // touches it after the call.
        Hotkey hotkey = grab.hotkey;
        self->handler_(hotkey, KeyState::Down);
        return GDK_FILTER_REMOVE;
      }
      // The user may let go of the modifiers first, so a release matches by keycode alone.
      if (!grab.down) continue;
      // Cleared before the handler runs, so the next press counts as new.
      grab.down = false;
      Hotkey hotkey = grab.hotkey;
      self->handler_(hotkey, KeyState::Up);
      return GDK_FILTER_REMOVE;
    }
    // Keys that match no grab go on to GDK's normal handling.
    return GDK_FILTER_CONTINUE;
  }

  MainThread& main_thread_;
  HotkeyHandler handler_;
  GdkDisplay* display_ = nullptr;
  Display* dpy_ = nullptr;
  GdkWindow* root_ = nullptr;
  GdkKeymap* keymap_ = nullptr;
  gulong keys_changed_ = 0;
  unsigned numlock_ = 0, alt_ = Mod1Mask, super_ = Mod4Mask;
  std::vector<Grab> grabs_;  // main thread only
};

}  // namespace

std::unique_ptr<GlobalHotkeyService> make_hotkey_service(MainThread& main_thread, HotkeyHandler handler) {
  return std::make_unique<X11Hotkeys>(main_thread, std::move(handler));
}

}  // namespace hushlet::shell::gtk
