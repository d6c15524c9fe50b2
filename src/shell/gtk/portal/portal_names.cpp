/*
 * Builds portal strings by plain concatenation, keeping no state: both object paths share one form
 * of the sender's name, and a shortcut's id is derived from its trigger.
 */
#include "shell/gtk/portal/portal_names.h"

#include "shell/gtk/keyboard/keymap.h"

namespace hushlet::shell::gtk {

namespace {

// ":1.42" becomes "1_42": the unique name without its colon, dots as underscores.
std::string sender_element(std::string_view unique_name) {
  if (unique_name.starts_with(':')) unique_name.remove_prefix(1);
  std::string element(unique_name);
  for (char& c : element) {
    // An object path element may hold only letters, digits and underscores, so a dot left in would
    // make the path invalid.
    if (c == '.') c = '_';
  }
  return element;
}

}  // namespace

std::string request_path(std::string_view unique_name, std::string_view token) {
  return "/org/freedesktop/portal/desktop/request/" + sender_element(unique_name) + "/" + std::string(token);
}

std::string session_path(std::string_view unique_name, std::string_view token) {
  return "/org/freedesktop/portal/desktop/session/" + sender_element(unique_name) + "/" + std::string(token);
}

std::optional<std::string> shortcut_trigger(const Hotkey& hotkey) {
  auto key = keysym_name(hotkey.code);
  if (!key) return std::nullopt;
  std::string trigger;
  // The order is fixed, so equal hotkeys give equal triggers and equal ids, which registration
  // compares.
  if (hotkey.modifiers & kControl) trigger += "CTRL+";
  if (hotkey.modifiers & kAlt) trigger += "ALT+";
  if (hotkey.modifiers & kShift) trigger += "SHIFT+";
  if (hotkey.modifiers & kSuper) trigger += "LOGO+";
  trigger += *key;
  return trigger;
}

std::string shortcut_id(std::string_view trigger) { return "capture-" + std::string(trigger); }

}  // namespace hushlet::shell::gtk
