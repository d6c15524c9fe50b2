#include "shell/gtk/wayland/virtual_keyboard.h"

#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "shell/gtk/keyboard/key_synthesizer.h"
#include "shell/gtk/wayland/wayland_client.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace hushlet::shell::gtk {

namespace {

using namespace std::chrono_literals;

constexpr auto kSetupTimeout = 2s;
// Enough for the compositor to take a few key requests; a compositor that stops answering makes
// the next capture fail instead of hanging this one.
constexpr auto kFlushTimeout = 500ms;

constexpr uint32_t kKeymapFormatXkbV1 = 1;  // wl_keyboard keymap_format xkb_v1
constexpr uint32_t kPressed = 1, kReleased = 0;

// A complete keymap text for the default layout (XKB_DEFAULT_* or the system's default rules).
// Clients compile what we upload, and GTK 3 misbehaves on a cut-down keymap.
struct Keymap {
  std::string text;
  uint32_t control_mask = 0;
};

std::optional<Keymap> default_keymap() {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!context) return std::nullopt;
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
  std::optional<Keymap> result;
  if (keymap) {
    if (char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1)) {
      xkb_mod_index_t control = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
      result = Keymap{text, control == XKB_MOD_INVALID ? 0u : 1u << control};
      std::free(text);
    }
    xkb_keymap_unref(keymap);
  }
  xkb_context_unref(context);
  return result;
}

// The keymap as the protocol wants it: a file the compositor can map, NUL included.
int keymap_file(const std::string& text) {
  int fd = memfd_create("hushlet-keymap", MFD_CLOEXEC);
  if (fd < 0) return -1;
  const std::size_t size = text.size() + 1;
  std::size_t written = 0;
  while (written < size) {
    ssize_t n = write(fd, text.c_str() + written, size - written);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    written += static_cast<std::size_t>(n);
  }
  return fd;
}

uint32_t now_ms() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

class VirtualKeyboardInput final : public KeySynthesizer {
 public:
  ~VirtualKeyboardInput() override {
    std::lock_guard lock(mutex_);
    release_held();
    if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
    if (manager_) zwp_virtual_keyboard_manager_v1_destroy(manager_);
    if (seat_) wl_seat_destroy(seat_);
    if (display_) wl_display_flush(display_.get());
  }

  // The device is made once and kept: the first presses on a fresh keyboard device can be lost
  // while the compositor and the focused client take in its keymap.
  bool start() {
    auto keymap = default_keymap();
    if (!keymap) return false;
    control_mask_ = keymap->control_mask;
    display_ = connect_wayland();
    if (!display_ || !globals_.read(display_.get(), kSetupTimeout)) return false;
    seat_ = static_cast<wl_seat*>(globals_.bind(&wl_seat_interface, 1));
    manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
        globals_.bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    if (!seat_ || !manager_) return false;
    keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager_, seat_);
    int fd = keymap_file(keymap->text);
    if (fd < 0) return false;
    zwp_virtual_keyboard_v1_keymap(keyboard_, kKeymapFormatXkbV1, fd, static_cast<uint32_t>(keymap->text.size() + 1));
    close(fd);
    // An unauthorised client gets a protocol error here.
    working_ = roundtrip(display_.get(), kSetupTimeout);
    return working_;
  }

  // Being offered the global is the permission on wlroots: there is nothing to grant.
  bool is_trusted() override {
    std::lock_guard lock(mutex_);
    return working_;
  }

  // Wayland has no global query of the keys a user holds. The capture waits for the hotkey
  // service's key-up instead (the portal's Deactivated), and our device's own modifier state is
  // what the focused client sees while we type: the user's held Alt or Shift does not mix in.
  uint8_t held_modifiers() override { return 0; }

 private:
  bool send_key(SynthKey key, unsigned code, bool down) override {
    if (!working_) return false;
    if (!holding_keys() && down) {
      // A fresh keystroke starts from no modifiers, whatever this device sent before.
      zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
    }
    zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), code, down ? kPressed : kReleased);
    if (key == SynthKey::Control) zwp_virtual_keyboard_v1_modifiers(keyboard_, down ? control_mask_ : 0, 0, 0, 0);
    if (wl_display_flush(display_.get()) < 0 && errno != EAGAIN) {
      working_ = false;
      return false;
    }
    return true;
  }

  void send_releases(const std::set<unsigned>& codes) override {
    if (!keyboard_) return;
    for (unsigned code : codes) zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), code, kReleased);
    zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
    wl_display_flush(display_.get());
  }

  // The compositor has taken every key once it answers; a refusal shows up here too.
  void confirm_sent() override {
    if (working_) working_ = roundtrip(display_.get(), kFlushTimeout);
  }

  WaylandDisplay display_;
  WaylandGlobals globals_;
  wl_seat* seat_ = nullptr;
  zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  uint32_t control_mask_ = 0;
  bool working_ = false;
};

}  // namespace

std::unique_ptr<InputSynthesizer> make_virtual_keyboard_input() {
  auto input = std::make_unique<VirtualKeyboardInput>();
  if (!input->start()) return nullptr;
  return input;
}

}  // namespace hushlet::shell::gtk
