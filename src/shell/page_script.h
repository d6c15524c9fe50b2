#pragma once
// The script the shell puts into its page at document start, and the script that delivers an event.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hushlet::shell {

// Defines the frozen window.__HUSHLET__ {key, invoke, listen, keepWhile, hotkeysSupported} and the link
// handler that sends outside links to the system's opener. `handler` is the script message handler's
// name; `hotkeys_supported` is false where the desktop offers apps no global hotkey at all.
std::string bridge_script(std::string_view key, std::string_view handler, bool hotkeys_supported);

// Hands one event to every listener in the page through the key-checked dispatcher.
std::string event_script(std::string_view key, std::string_view event, const nlohmann::json& payload);

// Evaluates to whether the page holds anything the user would miss: true unless the page has said
// it holds nothing (through keepWhile); false when the page has no bridge at all.
std::string keep_query_script(std::string_view key);

}  // namespace hushlet::shell
