#pragma once
// The application handle the core's operations take: the services, the shared state and the
// command line.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/receipts.h"
#include "core/requests.h"
#include "shell/services.h"

namespace hushlet {

// The start-up line's fields while it waits for the desktop's answer to the hotkey's registration.
struct PendingStartLine {
  bool enabled = false;
  std::optional<std::string> combo;
};

struct App {
  shell::Services services;
  AppState state;
  std::vector<std::string> args;  // command-line arguments, the program path excepted
  // Declared before the watcher, so the watcher that asks about its requests ends first.
  std::unique_ptr<Requests> requests;  // the secret requests; none without a data folder
  std::unique_ptr<Receipts> receipts;  // the sent list and its watcher; none without a data folder
  std::optional<PendingStartLine> start_line;  // main thread only: written once, then cleared
};

}  // namespace hushlet
