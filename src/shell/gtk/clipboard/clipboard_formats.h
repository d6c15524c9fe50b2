#pragma once
// What every clipboard backend offers and keeps, by target (X11) or MIME type (Wayland) name.
#include <algorithm>
#include <array>
#include <string_view>

namespace hushlet::shell::gtk {

// Tells clipboard history managers (Klipper, CopyQ, GPaste…) not to keep what we offer.
inline constexpr char kPasswordHintTarget[] = "x-kde-passwordManagerHint";
inline constexpr char kPasswordHintValue[] = "secret";

// Formats worth putting back after a capture. Self-contained data only: some targets
// (GTK_TEXT_BUFFER_CONTENTS and the like) are pointers into the process that offered them.
inline constexpr auto kSavedTargets = std::to_array<std::string_view>({
    "UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT", "text/plain", "text/plain;charset=utf-8",
    "text/html", "text/rtf", "application/rtf", "text/richtext", "text/uri-list",
    "x-special/gnome-copied-files", "image/png", "image/jpeg", "image/bmp", "image/gif",
    "image/tiff", "image/webp", "image/svg+xml", kPasswordHintTarget,
});

inline bool is_saved_target(std::string_view target) {
  return std::ranges::find(kSavedTargets, target) != kSavedTargets.end();
}

}  // namespace hushlet::shell::gtk
