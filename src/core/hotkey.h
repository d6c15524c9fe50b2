#pragma once
// The hotkey registry: the user's global hotkey, its registration, and the four hotkey commands.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app.h"

namespace hushlet {

// Removes every registration, then registers the accelerator when enabled; whether it is registered.
bool apply_hotkey(App& app, bool enabled, const std::optional<std::string>& accelerator);

// A registration the service could only confirm after apply_hotkey returned (the desktop asked
// the user first): recorded in `hotkey_registered` when that hotkey is still the one in force.
// Never waits for a hotkey command; one under way records its own outcome instead.
void hotkey_registration_settled(App& app, const shell::Hotkey& hotkey, bool registered);

// {"enabled","accelerator","registered"} in that order, read under all three locks.
nlohmann::ordered_json hotkey_status(App& app);

nlohmann::ordered_json get_hotkey_status(App& app);
Result<nlohmann::ordered_json> set_hotkey(App& app, const std::optional<std::string>& accelerator);
nlohmann::ordered_json set_hotkey_enabled(App& app, bool enabled);
nlohmann::ordered_json recheck_hotkey(App& app);

}  // namespace hushlet
