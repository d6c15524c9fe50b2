#pragma once
// Selection capture: a hotkey press makes the frontmost application copy its selection.
#include <atomic>
#include <chrono>
#include <functional>

#include "app.h"

namespace hushlet {

// The handler given to the global hotkey service. Key-down starts a capture; never blocks.
void on_hotkey(App& app, const shell::Hotkey& hotkey, shell::KeyState state);

// One capture, on the calling thread: its outputs are "hotkey-capture", the clipboard and stderr.
void capture_selection(App& app);

// ---- the pieces behind those two, so tests can run the waits instantly --------------------------

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// One capture at a time: overlapping captures would interleave their clipboard steps, restore
// each other's captured text as "previous", and lose the user's own content. Also tracks whether
// the hotkey's key is still down, since a keystroke sent before its release goes to our own grab.
class CaptureGate {
 public:
  bool try_begin() { return !busy_.exchange(true); }
  void end() { busy_.store(false); }
  void key(shell::KeyState state) { key_down_.store(state == shell::KeyState::Down); }
  bool key_down() const { return key_down_.load(); }

 private:
  std::atomic<bool> busy_{false};
  std::atomic<bool> key_down_{false};
};

// Runs a capture somewhere that does not block the caller (a detached thread, in the app).
using CaptureStarter = std::function<void(std::function<void()>)>;

void on_hotkey(App& app, shell::KeyState state, CaptureGate& gate, Sleeper& sleeper, const CaptureStarter& start);
void capture_selection(App& app, const CaptureGate& gate, Sleeper& sleeper);

}  // namespace hushlet
