#pragma once
// Start-up and lifecycle: the one-time setup, the start-up line and bringing the window back.
#include <filesystem>
#include <optional>
#include <string>

#include "core/app.h"

namespace hushlet {

// "[hushlet] hotkey enabled: {}, combo: {}, registered: {}" (no line feed).
std::string startup_line(bool enabled, const std::optional<std::string>& combo, bool registered);

// Setup, on the main thread once the window exists: settings, apply_hotkey, the start-up line on
// stderr, AppState, the tray, then the window steps. An error here is fatal to the caller.
// Where the desktop answers the registration later, the line waits for that answer, at most
// about a second, while setup goes on.
Result<void> setup(App& app);

// The desktop's answer to a registration made on the main thread (the shell's
// RegistrationHandler): recorded, and the start-up line written if it still waits.
void on_hotkey_settled(App& app, const shell::Hotkey& hotkey, const Result<void>& outcome);

// The sent list from <data dir>/sent.json and its watcher, started; stop_receipts ends the
// watcher while the services it notifies through still exist.
void start_receipts(App& app);
void stop_receipts(App& app);
// The secret requests from <dir>/requests.json, joined to the receipt watcher's wait.
void start_requests(App& app, const std::filesystem::path& dir);

// Un-minimise, show and focus the "main" window; failures are ignored.
void show_main_window(App& app);

// The reopen event (the program launched again while running).
void on_reopen(App& app);

}  // namespace hushlet
