#pragma once
// The accessibility permission that capture needs, and restarting the application.
#include "core/app.h"

namespace hushlet {

inline constexpr char kAccessibilitySettingsUrl[] =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

bool accessibility_trusted(App& app);
Result<void> open_accessibility_settings(App& app);
void restart_app(App& app);  // does not return to the page: the process restarts

}  // namespace hushlet
