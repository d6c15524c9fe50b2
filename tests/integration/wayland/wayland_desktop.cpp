/*
 * Runs a GLib main loop on its own thread, creates the clipboard and the virtual keyboard there
 * and hands them to an App through its services. The constructor returns only once that thread has
 * tried to create both. To shut down, the loop is told to quit, and the thread drops both objects
 * itself before it is joined. The free functions act as another client by running wl-copy and
 * wl-paste in a shell.
 */
#include "wayland_desktop.h"

#include <sstream>
#include <stdexcept>

#include "shell/gtk/clipboard/data_control_clipboard.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/wayland/virtual_keyboard.h"

namespace hushlet::testing {

using namespace std::chrono_literals;

WaylandDesktop::WaylandDesktop() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  thread_ = std::thread([this] {
    main_thread_ = std::make_unique<shell::gtk::GlibMainThread>();
    clipboard_ = shell::gtk::make_data_control_clipboard(*main_thread_);
    input_ = shell::gtk::make_virtual_keyboard_input();
    {
      std::lock_guard lock(mutex_);
      started_ = true;
      ready_.notify_all();
    }
    g_main_loop_run(loop_);
    clipboard_.reset();
    input_.reset();
  });
  {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return started_; });
  }
  if (!clipboard_ || !input_) {
    g_main_loop_quit(loop_);
    // Join before throwing: destroying a thread that is still joinable ends the program.
    thread_.join();
    g_main_loop_unref(loop_);
    throw std::runtime_error("the compositor offers no data-control or no virtual keyboard");
  }
  app.services.main_thread = main_thread_.get();
  app.services.clipboard = clipboard_.get();
  app.services.input = input_.get();
  app.services.events = &events;
}

WaylandDesktop::~WaylandDesktop() {
  g_main_loop_quit(loop_);
  thread_.join();
  g_main_loop_unref(loop_);
}

// Polls the count every 5 ms. A value lower than `before` counts as a change too.
bool WaylandDesktop::wait_for_change(uint32_t before, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (clipboard_->change_count() != before) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

void wl_copy(const std::string& data, const std::string& type) {
  // wl-copy stays behind as the owner until someone else takes the clipboard.
  sh_with_input("wl-copy" + (type.empty() ? std::string() : " --type '" + type + "'"), data);
}

std::string wl_paste(const std::string& type) {
  return sh("wl-paste --no-newline" + (type.empty() ? std::string() : " --type '" + type + "'") + " 2>/dev/null");
}

std::set<std::string> wl_types() {
  std::set<std::string> types;
  std::istringstream lines(sh("wl-paste --list-types 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) types.insert(line);
  return types;
}

}  // namespace hushlet::testing
