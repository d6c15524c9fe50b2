/*
 * Runs the real hotkey, clipboard and input services on a GTK loop in its own thread, while tests
 * drive them from outside. A key press reaches the hotkey callback, which logs it under Desktop's
 * mutex and passes it to on_hotkey; what is then emitted lands in RecordingEmitter, whose
 * condition variable wakes a waiting test. The three services are created and destroyed on the UI
 * thread, so the constructor waits for them and the destructor posts their end. The helpers play
 * the other X clients through child processes or a second connection.
 */
#include "desktop.h"

#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "core/capture.h"
#include "shell/gtk/clipboard/clipboard.h"
#include "shell/gtk/keyboard/keymap.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/x11/x11_hotkeys.h"
#include "shell/gtk/x11/xtest_input.h"

namespace hushlet::testing {

Result<void> RecordingEmitter::emit(const std::string& event, const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  // The time is taken under the lock, so times never decrease along the list.
  events_.push_back({event, payload, Clock::now()});
  changed_.notify_all();
  return {};
}

std::vector<RecordingEmitter::Event> RecordingEmitter::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

bool RecordingEmitter::wait_for(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The count is the total since the emitter was made, not the number of new events; if it is
  // already reached, this returns at once.
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

Desktop::Desktop() {
  ui_ = std::thread([this] { run(); });
  std::unique_lock lock(mutex_);
  // Testing started_ covers the case where the UI thread notifies before this wait begins.
  ready_.wait(lock, [&] { return started_; });
}

Desktop::~Desktop() {
  // The hotkeys go first, so no new press can call in while the input and clipboard services are
  // taken down.
  main_thread_->post([this] {
    hotkeys_.reset();
    input_.reset();
    clipboard_.reset();
    gtk_main_quit();
  });
  // The thread uses the members, so it must have ended before they are destroyed.
  ui_.join();
}

void Desktop::run() {
  // GDK reads this when it opens the display, so it has to come before gtk_init_check.
  gdk_set_allowed_backends("x11");
  // Nothing on this thread catches the exception, so it ends the process instead of leaving the
  // constructor waiting.
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("no X display");
  main_thread_ = std::make_unique<shell::gtk::GlibMainThread>();
  clipboard_ = shell::gtk::make_clipboard(*main_thread_);
  input_ = shell::gtk::make_input_synthesizer();
  hotkeys_ = shell::gtk::make_hotkey_service(*main_thread_, [this](const shell::Hotkey& hotkey, shell::KeyState state) {
    {
      // The guard's block ends before on_hotkey runs, so a test can read the key log during a
      // capture.
      std::lock_guard lock(mutex_);
      keys_.push_back({state, Clock::now()});
    }
    on_hotkey(app, hotkey, state);
  });
  app.services.hotkeys = hotkeys_.get();
  app.services.clipboard = clipboard_.get();
  app.services.input = input_.get();
  app.services.main_thread = main_thread_.get();
  app.services.events = &events;
  {
    // Comes after the services are set: this lock makes them visible to the thread in the
    // constructor.
    std::lock_guard lock(mutex_);
    started_ = true;
    ready_.notify_all();
  }
  gtk_main();
}

std::vector<Desktop::KeyEvent> Desktop::key_events() {
  std::lock_guard lock(mutex_);
  return keys_;
}

void Desktop::clear() {
  std::lock_guard lock(mutex_);
  keys_.clear();
}

SelectionApp::SelectionApp(const std::string& text, const char* gdk_backend) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    if (gdk_backend) setenv("GDK_BACKEND", gdk_backend, 1);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(SELECTION_APP, SELECTION_APP, text.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit skips the exit handlers and unwritten buffers copied from
    // the parent.
    _exit(127);
  }
  // With the parent's write end closed, a child that dies early gives end of file, so the loop
  // stops and the check for "ready" throws.
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  if (line != "ready") throw std::runtime_error("the selection app did not get the focus");
}

SelectionApp::~SelectionApp() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Waits until the process is gone, so its window cannot keep the focus in the next test.
  waitpid(pid_, nullptr, 0);
}

ForeignGrab::ForeignGrab(const shell::Hotkey& hotkey) : display_(XOpenDisplay(nullptr)) {
  auto* dpy = static_cast<Display*>(display_);
  unsigned mods = 0;
  if (hotkey.modifiers & shell::kShift) mods |= ShiftMask;
  if (hotkey.modifiers & shell::kControl) mods |= ControlMask;
  if (hotkey.modifiers & shell::kAlt) mods |= Mod1Mask;
  if (hotkey.modifiers & shell::kSuper) mods |= Mod4Mask;
  XGrabKey(dpy, *shell::gtk::x_keycode(hotkey.code), mods, DefaultRootWindow(dpy), False, GrabModeAsync,
           GrabModeAsync);
  // XGrabKey only queues the request; XSync waits until the server has handled it, so the grab
  // holds on return.
  XSync(dpy, False);
}

ForeignGrab::~ForeignGrab() { XCloseDisplay(static_cast<Display*>(display_)); }

std::string sh(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer;
  for (std::size_t n; (n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) out.append(buffer.data(), n);
  // Waits for the command to exit, so the sleeps in an xdotool line hold up the test as well.
  pclose(pipe);
  return out;
}

void sh_with_input(const std::string& command, const std::string& data) {
  char path[] = "/tmp/hushlet-input.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  close(fd);
  // The temporary stream is flushed and closed at the end of this statement, before the command
  // reads the file.
  std::ofstream(path, std::ios::binary) << data;
  // An xclip left behind would hold a popen pipe open and keep sh reading, so this uses system
  // with the output discarded.
  std::system((command + " < " + path + " >/dev/null 2>&1").c_str());
  unlink(path);
}

void offer_clipboard(const std::string& data, const std::string& target) {
  // xclip stays behind as the owner until someone else takes the clipboard.
  sh_with_input("xclip -selection clipboard -t '" + target + "' -i", data);
}

std::string clipboard(const std::string& target) {
  return sh("xclip -selection clipboard -t '" + target + "' -o 2>/dev/null");
}

}  // namespace hushlet::testing
