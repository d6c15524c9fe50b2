#pragma once
// Selection capture: a hotkey press makes the frontmost application copy its selection.
#include <atomic>
#include <chrono>
#include <functional>

#include "core/app.h"

namespace hushlet {

// The handler given to the global hotkey service. Key-down starts a capture; never blocks.
void on_hotkey(App& app, const shell::Hotkey& hotkey, shell::KeyState state);

// One capture, on the calling thread: its outputs are "hotkey-capture", the clipboard and stderr.
void capture_selection(App& app);

// At quit, before the services go: hotkeys start no more captures, and a capture already running
// is waited for, so it puts the user's clipboard back. The capture needs the main thread, so
// `pump` turns it meanwhile. False when `limit` passed first.
bool finish_captures(const std::function<void()>& pump, std::chrono::milliseconds limit);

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
  bool try_begin() {
    if (closed_.load()) return false;
    return !busy_.exchange(true);
  }
  void end() { busy_.store(false); }
  bool busy() const { return busy_.load(); }
  // No capture begins after this.
  void close() { closed_.store(true); }
  void key(shell::KeyState state) { key_down_.store(state == shell::KeyState::Down); }
  bool key_down() const { return key_down_.load(); }

 private:
  std::atomic<bool> busy_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> key_down_{false};
};

// Runs a capture somewhere that does not block the caller (a detached thread, in the app).
using CaptureStarter = std::function<void(std::function<void()>)>;

void on_hotkey(App& app, shell::KeyState state, CaptureGate& gate, Sleeper& sleeper, const CaptureStarter& start);
void capture_selection(App& app, const CaptureGate& gate, Sleeper& sleeper);
bool finish_captures(CaptureGate& gate, const std::function<void()>& pump, std::chrono::milliseconds limit);

}  // namespace hushlet
