/*
 * Sends key presses and releases through a backend's hooks and records which codes are down, so
 * that release() can let go of whatever a capture left held and then wait out the settling pause.
 */
#include "shell/gtk/keyboard/key_synthesizer.h"

#include <linux/input-event-codes.h>

#include <thread>

#include "shell/gtk/keyboard/keymap.h"

namespace hushlet::shell::gtk {

namespace {

// Key positions: the C of a QWERTY keyboard, whatever letter the layout puts there.
unsigned evdev_of(SynthKey key) {
  switch (key) {
    case SynthKey::Control: return KEY_LEFTCTRL;
    case SynthKey::C: return static_cast<unsigned>(*evdev_code("KeyC"));
  }
  return 0;
}

}  // namespace

Result<void> KeySynthesizer::post_key(SynthKey key, bool down) {
  std::lock_guard lock(mutex_);
  const unsigned code = evdev_of(key);
  if (!send_key(key, code, down)) {
    return fail(down ? "failed creating event to press the key" : "failed creating event to release the key");
  }
  // Reached only when the event went out: a failed press is not recorded, and a failed release
  // stays in held_ for release() to send.
  if (down) {
    held_.insert(code);
  } else {
    held_.erase(code);
  }
  settle_.add();
  return {};
}

void KeySynthesizer::release() {
  SettleBudget::Clock::duration pause{};
  {
    std::lock_guard lock(mutex_);
    release_held();
    confirm_sent();
    pause = settle_.take();
  }
  std::this_thread::sleep_for(pause);
}

void KeySynthesizer::release_held() {
  if (held_.empty()) return;
  send_releases(held_);
  held_.clear();
}

}  // namespace hushlet::shell::gtk
