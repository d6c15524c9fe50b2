#pragma once
// Factories of the small Linux services the shell owns: paths, notifications, the URL opener,
// the worker pool and the run loop's exit and restart.
#include <memory>

#include "shell/services.h"

namespace hushlet::shell::gtk {

// $XDG_CONFIG_HOME/<bundle id>, $XDG_DATA_HOME/<bundle id>, the home folder, /proc/self/exe.
std::unique_ptr<Paths> make_paths();

// libnotify; call on the main thread after gtk_init.
std::unique_ptr<Notifier> make_notifier();

// xdg-open, waited for; a non-zero exit is an error.
std::unique_ptr<UrlOpener> make_url_opener();

// A GLib thread pool.
std::unique_ptr<TaskRunner> make_task_runner();

}  // namespace hushlet::shell::gtk
