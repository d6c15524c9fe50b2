#include "shell/gtk/app_control.h"

namespace hushlet::shell::gtk {

void LoopControl::exit(int code) {
  status_ = code;
  quit();
}

// The new process starts once the loop has ended and the single-instance name is released;
// started any earlier it would only reopen this one.
void LoopControl::restart() {
  restart_ = true;
  status_ = 0;
  quit();
}

void LoopControl::quit() {
  main_thread_.post([app = app_] { g_application_quit(app); });
}

}  // namespace hushlet::shell::gtk
