#pragma once
// The real capture stack on a live X display: the XGrabKey hotkey service, the GTK clipboard and
// the XTest synthesiser, run by a GTK main loop on a thread of their own, with the real on_hotkey
// and an event emitter that records what would reach the page. Also the outside world of a
// capture: a focused application holding a selection, xclip and xdotool.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"

namespace hushlet::testing {

using Clock = std::chrono::steady_clock;

class RecordingEmitter final : public shell::EventEmitter {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
    Clock::time_point at;
  };
  Result<void> emit(const std::string& event, const nlohmann::json& payload) override;
  std::vector<Event> events();
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

class Desktop {
 public:
  struct KeyEvent {
    shell::KeyState state;
    Clock::time_point at;
  };

  Desktop();
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  App app;
  RecordingEmitter events;
  std::vector<KeyEvent> key_events();  // what the hotkey service delivered to on_hotkey
  void clear();

 private:
  void run();
  std::thread ui_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  std::vector<KeyEvent> keys_;
  std::unique_ptr<shell::MainThread> main_thread_;
  std::unique_ptr<shell::GlobalHotkeyService> hotkeys_;
  std::unique_ptr<shell::Clipboard> clipboard_;
  std::unique_ptr<shell::InputSynthesizer> input_;
};

// A window whose entry holds `text`, all selected and focused; closed with the object. An X11
// client unless `gdk_backend` names another.
class SelectionApp {
 public:
  explicit SelectionApp(const std::string& text, const char* gdk_backend = nullptr);
  ~SelectionApp();
  SelectionApp(const SelectionApp&) = delete;
  SelectionApp& operator=(const SelectionApp&) = delete;

 private:
  int pid_ = -1;
};

// Another X client holding a passive grab of the combination (no lock variants) until destroyed.
class ForeignGrab {
 public:
  explicit ForeignGrab(const shell::Hotkey& hotkey);
  ~ForeignGrab();
  ForeignGrab(const ForeignGrab&) = delete;
  ForeignGrab& operator=(const ForeignGrab&) = delete;

 private:
  void* display_;
};

// Runs a shell command; its standard output.
std::string sh(const std::string& command);
// Runs a shell command with `data` on its standard input; its output goes nowhere.
void sh_with_input(const std::string& command, const std::string& data);
// The CLIPBOARD offered by an xclip of its own, as any other application would.
void offer_clipboard(const std::string& data, const std::string& target = "UTF8_STRING");
std::string clipboard(const std::string& target = "UTF8_STRING");

}  // namespace hushlet::testing
