// Entry point: the Linux shell's start-up, then a restart once the run loop has ended.
#include <cstdlib>

#include "core/app.h"
#include "core/build_config.h"
#include "core/relaunch.h"
#include "shell/gtk/application.h"
#include "shell/gtk/services.h"

// Sanitizer builds only: fontconfig and JavaScriptCore keep caches until the process ends, which
// LeakSanitizer would report at every exit. GTK's accessibility bridge talks to its bus through
// libdbus (we use GDBus, never libdbus), and a call of its still unanswered at a quick exit (a
// start ended within a second or two) leaves its message behind. Leaks of our own still show.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libdbus-1.so\n";
}

int main(int argc, char** argv) {
  // Without the automation build no inspector may be opened on the page, whatever the environment says.
  if constexpr (!hushlet::build::kAutomation) {
    for (const char* name : {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER", "WEBKIT_INSPECTOR_P2P_SERVER"})
      unsetenv(name);
  }

  hushlet::App app;
  app.args.assign(argv + 1, argv + argc);
  const auto outcome = hushlet::shell::gtk::run_application(app);
  if (!outcome.restart) return outcome.status;

  // A restart ends this process with 0 whether or not the new one could be started; nothing is reported.
  if (auto executable = hushlet::shell::gtk::make_paths()->executable())
    (void)hushlet::spawn_program(hushlet::relaunch_target(*executable), app.args);
  return 0;
}
