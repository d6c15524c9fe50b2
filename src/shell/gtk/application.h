#pragma once
// The Linux shell's start-up and run loop: single instance through GtkApplication, the platform
// services, the "main" window with its page and bridge, then the core's setup.
#include "core/app.h"

namespace hushlet::shell::gtk {

struct Outcome {
  int status = 0;        // the process's exit status
  bool restart = false;  // start the program again now that the loop has ended
};

// Runs until exit or restart. A second launch hands a reopen to the running instance and returns 0.
// Start-up failures are reported on stderr and give status 1.
Outcome run_application(App& app);

}  // namespace hushlet::shell::gtk
