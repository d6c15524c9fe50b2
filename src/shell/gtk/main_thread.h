#pragma once
// MainThread on the GLib default main context.
#include "shell/services.h"

namespace hushlet::shell::gtk {

// Must be created on the thread that runs the GLib main loop.
class GlibMainThread final : public MainThread {
 public:
  GlibMainThread();
  bool is_main_thread() override;
  void post(std::function<void()> fn) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  Result<void> run_sync(std::function<void()> fn) override;

 private:
  void* owner_;  // the GThread that runs the loop
};

}  // namespace hushlet::shell::gtk
