#pragma once
// AppState: the core's only shared mutable state. Three hotkey fields, each behind its own lock
// (the registration's outcome and its reason are one field). Whoever needs more than one lock
// takes them in the order enabled, accelerator, registered.
#include <mutex>
#include <optional>
#include <string>

namespace hushlet {

struct AppState {
  std::mutex enabled_lock;
  bool hotkey_enabled = false;
  std::mutex accelerator_lock;
  std::optional<std::string> hotkey_accelerator;
  std::mutex registered_lock;
  bool hotkey_registered = false;
  std::string hotkey_reason;  // why the hotkey is not registered, as the desktop said; empty when it is
};

}  // namespace hushlet
