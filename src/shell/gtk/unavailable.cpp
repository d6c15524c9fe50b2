/*
 * Null implementations of the hotkey and input services, returned by the two factories at the end;
 * they keep no state and report failure as results.
 */
#include "shell/gtk/unavailable.h"

namespace hushlet::shell::gtk {

namespace {

class UnavailableHotkeys final : public GlobalHotkeyService {
 public:
  // register_hotkey never accepts anything, so there is nothing to undo.
  Result<void> remove_all() override { return {}; }
  Result<void> register_hotkey(const Hotkey&) override {
    return fail("this desktop offers applications no global shortcuts");
  }
};

class UnavailableInput final : public InputSynthesizer {
 public:
  bool is_trusted() override { return false; }
  uint8_t held_modifiers() override { return 0; }
  Result<void> post_key(SynthKey, bool down) override {
    return fail(down ? "failed creating event to press the key" : "failed creating event to release the key");
  }
  // post_key never presses a key, so none can be left held.
  void release() override {}
};

}  // namespace

std::unique_ptr<GlobalHotkeyService> make_unavailable_hotkeys() { return std::make_unique<UnavailableHotkeys>(); }

std::unique_ptr<InputSynthesizer> make_unavailable_input() { return std::make_unique<UnavailableInput>(); }

}  // namespace hushlet::shell::gtk
