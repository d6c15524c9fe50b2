#pragma once
// The settings file: the two hotkey choices, kept across runs in settings.json.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/files.h"

namespace hushlet {

struct StoredSettings {
  bool enabled = false;
  std::optional<std::string> hotkey;
  bool operator==(const StoredSettings&) const = default;
};

// <config dir>/settings.json, or the path service's error.
Result<std::filesystem::path> settings_path(App& app);

// Never fails: anything missing, unreadable or mistyped gives its default (false, absent).
StoredSettings load_settings(App& app);
// The same for the file's text: larger than kMaxSettingsBytes, or nested deeper than a record
// could be, gives the defaults too.
StoredSettings settings_from_text(std::string_view text);
inline constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

// The file's exact contents: four lines, "enabled" first, no line break after the closing brace.
std::string settings_text(bool enabled, const std::optional<std::string>& hotkey);

// Replaces the file as a whole (temporary file, flushed, renamed over it), so a save cut short
// leaves the previous record. A settings.json that is a symbolic link is followed: the file it
// points to is replaced, beside itself. A file or folder whose owner may not write it is left
// as it is and the save fails ("Permission denied"), even for root. Overlapping saves reach the
// file one after the other. `write` is replaceable so tests can cut a save short.
Result<void> save_settings(App& app, bool enabled, const std::optional<std::string>& hotkey,
                           FileWriter write = write_all);

}  // namespace hushlet
