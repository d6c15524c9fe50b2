#pragma once
// The Wayland capture stack against a live compositor: the data-control clipboard and the virtual
// keyboard on a GLib main loop of their own thread (as the app runs them on its main loop), with
// an event emitter that records what would reach the page. Also the outside world: a native
// Wayland GTK application holding a selection, and wl-copy / wl-paste as other clients.
// Shared by the integration tests and bench/wayland_capture; run inside with-wayland-session.
#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "desktop.h"

namespace hushlet::testing {

class WaylandDesktop {
 public:
  WaylandDesktop();  // throws when the compositor offers no data-control or virtual keyboard
  ~WaylandDesktop();
  WaylandDesktop(const WaylandDesktop&) = delete;
  WaylandDesktop& operator=(const WaylandDesktop&) = delete;

  App app;
  RecordingEmitter events;
  shell::Clipboard& clipboard() { return *clipboard_; }
  // Waits until the clipboard's change count leaves `before`.
  bool wait_for_change(uint32_t before, std::chrono::milliseconds timeout = std::chrono::seconds(3));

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

// The selection window as a native Wayland GTK application.
class WaylandSelectionApp : public SelectionApp {
 public:
  explicit WaylandSelectionApp(const std::string& text) : SelectionApp(text, "wayland") {}
};

// Another client owns the clipboard, as wl-copy leaves it: one type, or its usual text types.
void wl_copy(const std::string& data, const std::string& type = "");
std::string wl_paste(const std::string& type = "");
std::set<std::string> wl_types();

}  // namespace hushlet::testing
