#pragma once
// The command table and its dispatch: the page's only way into the core.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app.h"

namespace hushlet {

// A reply's value keeps its members in the order they were built (HotkeyStatus is
// enabled, accelerator, registered on the wire).
using Value = nlohmann::ordered_json;

// Called exactly once per accepted call, from whichever thread finished the command.
using Reply = std::function<void(Result<Value>)>;

// Handles one page command. Returns false, without replying, when `name` is not a command; the
// shell then fails the call with "Command {} not found". At-once commands reply before returning;
// task commands run on app.services.tasks and reply when they end.
bool dispatch_command(App& app, const std::string& name, const nlohmann::json& args, Reply reply);

}  // namespace hushlet
