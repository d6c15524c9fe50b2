#include "wayland_desktop.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "shell/gtk/data_control_clipboard.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/virtual_keyboard.h"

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

bool WaylandDesktop::wait_for_change(uint32_t before, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (clipboard_->change_count() != before) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

WaylandSelectionApp::WaylandSelectionApp(const std::string& text) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    setenv("GDK_BACKEND", "wayland", 1);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(SELECTION_APP, SELECTION_APP, text.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  if (line != "ready") throw std::runtime_error("the Wayland selection app did not get the focus");
}

WaylandSelectionApp::~WaylandSelectionApp() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

void wl_copy(const std::string& data, const std::string& type) {
  char path[] = "/tmp/hushlet-wl.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  close(fd);
  std::ofstream(path, std::ios::binary) << data;
  const std::string option = type.empty() ? "" : " --type '" + type + "'";
  // wl-copy stays behind as the owner until someone else takes the clipboard.
  std::system(("wl-copy" + option + " < " + path + " >/dev/null 2>&1").c_str());
  unlink(path);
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
