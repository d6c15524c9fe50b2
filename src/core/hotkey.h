#pragma once
// The hotkey registry: the user's global hotkey, its registration, and the four hotkey commands.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app.h"

namespace hushlet {

// Whether the accelerator is registered, and when the service refused it, its reason.
struct HotkeyRegistration {
  bool registered = false;
  std::string reason;
  bool operator==(const HotkeyRegistration&) const = default;
};

// Removes every registration, then registers the accelerator when enabled.
HotkeyRegistration apply_hotkey(App& app, bool enabled, const std::optional<std::string>& accelerator);

// Stores an outcome in `hotkey_registered` and `hotkey_reason`, under their one lock.
void store_registration(AppState& s, const HotkeyRegistration& registration);

// A registration the service could only confirm after apply_hotkey returned (the desktop asked
// the user first): recorded when that hotkey is still the one in force, and sent to the page as
// "hotkey-changed" with the status. Never waits for a hotkey command: while one runs, it tries again shortly after.
void hotkey_registration_settled(App& app, const shell::Hotkey& hotkey, const Result<void>& outcome);

// {"enabled","accelerator","registered","reason"} in that order, read under all three locks;
// "reason" is null unless the service refused the hotkey and said why.
nlohmann::ordered_json hotkey_status(App& app);

nlohmann::ordered_json get_hotkey_status(App& app);
Result<nlohmann::ordered_json> set_hotkey(App& app, const std::optional<std::string>& accelerator);
nlohmann::ordered_json set_hotkey_enabled(App& app, bool enabled);
nlohmann::ordered_json recheck_hotkey(App& app);

}  // namespace hushlet
