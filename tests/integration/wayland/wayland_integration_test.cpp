// The Wayland mechanisms against a real compositor (headless sway): what the session probe finds,
// the data-control clipboard read, watched and put back without a focused surface, and a whole
// capture whose copy keystroke comes from the virtual keyboard into a native Wayland GTK app.
// Run inside tests/support/with-wayland-session; wl-copy and wl-paste are the other clients.
#include <gtest/gtest.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "capture.h"
#include "desktop.h"
#include "shell/gtk/data_control_clipboard.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/session_probe.h"
#include "shell/gtk/virtual_keyboard.h"
#include "shell/gtk/wayland_client.h"

namespace hushlet::testing {
namespace {

using namespace std::chrono_literals;

// Our services on a GLib main loop of their own thread, as the app runs them on its main loop.
class WaylandDesktop {
 public:
  WaylandDesktop() {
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
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return started_; });
    app.services.main_thread = main_thread_.get();
    app.services.clipboard = clipboard_.get();
    app.services.input = input_.get();
    app.services.events = &events;
  }
  ~WaylandDesktop() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
  }

  App app;
  RecordingEmitter events;
  shell::Clipboard& clipboard() { return *clipboard_; }

 private:
  GMainLoop* loop_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  std::unique_ptr<shell::MainThread> main_thread_;
  std::unique_ptr<shell::Clipboard> clipboard_;
  std::unique_ptr<shell::InputSynthesizer> input_;
};

WaylandDesktop* desktop = nullptr;

std::string temp_file(const std::string& data) {
  char path[] = "/tmp/hushlet-wl.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  close(fd);
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

// Another client owns the clipboard, as wl-copy leaves it: one type, or its usual text types.
void wl_copy(const std::string& data, const std::string& type = "") {
  const auto path = temp_file(data);
  const std::string option = type.empty() ? "" : " --type '" + type + "'";
  std::system(("wl-copy" + option + " < " + path + " >/dev/null 2>&1").c_str());
  unlink(path.c_str());
}

std::string wl_paste(const std::string& type = "") {
  return sh("wl-paste --no-newline" + (type.empty() ? std::string() : " --type '" + type + "'") + " 2>/dev/null");
}

std::set<std::string> wl_types() {
  std::set<std::string> types;
  std::istringstream lines(sh("wl-paste --list-types 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) types.insert(line);
  return types;
}

bool wait_for_change(uint32_t before, std::chrono::milliseconds timeout = 3s) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (desktop->clipboard().change_count() != before) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string random_png(std::size_t size) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::mt19937 random(11);
  while (png.size() < size) png.push_back(static_cast<char>(random()));
  return png;
}

// A native Wayland GTK window whose entry holds `text`, selected and focused.
class WaylandSelectionApp {
 public:
  explicit WaylandSelectionApp(const std::string& text) {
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
  ~WaylandSelectionApp() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(Probe, FindsTheSessionAndTheGlobalsItOffers) {
  const auto caps = shell::gtk::probe_session();
  EXPECT_TRUE(caps.wayland);
  EXPECT_TRUE(caps.seat);
  EXPECT_TRUE(caps.data_control);
  EXPECT_TRUE(caps.virtual_keyboard);
}

TEST(Probe, TheSocketIsNamedUnderTheRuntimeFolderOrByAPath) {
  const std::string name = std::getenv("WAYLAND_DISPLAY");
  const std::string absolute = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + name;
  struct Case {
    const char* value;  // null: unset
    bool reachable;
  };
  const Case cases[] = {{name.c_str(), true}, {absolute.c_str(), true}, {"wayland-none", false},
                        {"/nonexistent/wayland-0", false}, {"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("WAYLAND_DISPLAY", c.value, 1);
    } else {
      unsetenv("WAYLAND_DISPLAY");
    }
    EXPECT_EQ(shell::gtk::connect_wayland() != nullptr, c.reachable);
  }
  setenv("WAYLAND_DISPLAY", name.c_str(), 1);
}

TEST(DataControl, ReadsAndWatchesAnotherClientsClipboardWithoutFocus) {
  auto& clipboard = desktop->clipboard();
  auto before = clipboard.change_count();
  wl_copy("from another client");
  ASSERT_TRUE(wait_for_change(before));
  EXPECT_EQ(clipboard.read_text(), "from another client");

  before = clipboard.change_count();
  wl_copy(random_png(1000), "image/png");
  ASSERT_TRUE(wait_for_change(before));
  EXPECT_FALSE(clipboard.read_text()) << "an image is no text";
}

TEST(DataControl, PutsEveryFormatBackByteIdentical) {
  auto& clipboard = desktop->clipboard();
  const std::string png = random_png(600'000);  // larger than a pipe's buffer
  auto before = clipboard.change_count();
  wl_copy(png, "image/png");
  ASSERT_TRUE(wait_for_change(before));
  const auto image = clipboard.save();

  before = clipboard.change_count();
  wl_copy("plain words");
  ASSERT_TRUE(wait_for_change(before));
  const auto types = wl_types();
  const auto text = clipboard.save();

  ASSERT_TRUE(clipboard.restore(image));
  const std::string back = wl_paste("image/png");
  EXPECT_EQ(back.size(), png.size());
  EXPECT_TRUE(back == png);

  // Every text type the owner offered, not only the one we read.
  ASSERT_TRUE(clipboard.restore(text));
  EXPECT_EQ(wl_types(), types);
  for (const auto& type : types) EXPECT_EQ(wl_paste(type), "plain words") << type;
}

TEST(DataControl, OurLinkCarriesThePasswordManagerHint) {
  auto& clipboard = desktop->clipboard();
  const auto before = clipboard.change_count();
  ASSERT_TRUE(clipboard.write_text("http://127.0.0.1/n/abc#key", true));
  EXPECT_TRUE(wait_for_change(before)) << "our own change counts too";
  EXPECT_TRUE(wl_types().contains("x-kde-passwordManagerHint"));
  EXPECT_EQ(wl_paste("x-kde-passwordManagerHint"), "secret");
  EXPECT_EQ(wl_paste(), "http://127.0.0.1/n/abc#key");
  EXPECT_EQ(clipboard.read_text(), "http://127.0.0.1/n/abc#key");

  ASSERT_TRUE(clipboard.write_text("plain", false));
  EXPECT_FALSE(wl_types().contains("x-kde-passwordManagerHint"));
}

TEST(DataControl, AnOwnerThatNeverAnswersCostsOneBoundedWait) {
  auto& clipboard = desktop->clipboard();
  const auto before = clipboard.change_count();
  const std::string pid = sh("wl-copy --foreground 'stuck' >/dev/null 2>&1 & echo $!");
  ASSERT_TRUE(wait_for_change(before));
  sh("kill -STOP " + pid);
  const auto start = Clock::now();
  EXPECT_TRUE(clipboard.save().empty());
  EXPECT_LT(Clock::now() - start, 7s);
  sh("kill -KILL " + pid);
}

TEST(Capture, TheVirtualKeyboardCopiesFromANativeAppAndTheClipboardComesBack) {
  auto& app = desktop->app;
  ASSERT_TRUE(app.services.input->is_trusted());
  auto before = desktop->clipboard().change_count();
  wl_copy("previous text");
  ASSERT_TRUE(wait_for_change(before));
  const auto types = wl_types();

  WaylandSelectionApp selection("  hello wayland  ");
  const auto sent = desktop->events.events().size();
  capture_selection(app);
  ASSERT_TRUE(desktop->events.wait_for(sent + 1, 2s));
  EXPECT_EQ(desktop->events.events()[sent].name, "hotkey-capture");
  EXPECT_EQ(desktop->events.events()[sent].payload, "  hello wayland  ");
  EXPECT_EQ(wl_paste(), "previous text");
  EXPECT_EQ(wl_types(), types);
}

TEST(Capture, NothingSelectedSendsNothingAndLeavesTheClipboard) {
  auto& app = desktop->app;
  auto before = desktop->clipboard().change_count();
  wl_copy("kept");
  ASSERT_TRUE(wait_for_change(before));
  WaylandSelectionApp selection("");
  const auto sent = desktop->events.events().size();
  capture_selection(app);
  EXPECT_FALSE(desktop->events.wait_for(sent + 1, 300ms));
  EXPECT_EQ(wl_paste(), "kept");
}

}  // namespace
}  // namespace hushlet::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A child that dies early must not take the test runner with it through a broken pipe.
  signal(SIGPIPE, SIG_IGN);
  hushlet::testing::WaylandDesktop session;
  hushlet::testing::desktop = &session;
  return RUN_ALL_TESTS();
}
