#pragma once
// Exit and restart: both end the run loop; the caller of g_application_run reads the outcome.
#include <gio/gio.h>

#include <atomic>

#include "shell/services.h"

namespace hushlet::shell::gtk {

class LoopControl final : public AppControl {
 public:
  LoopControl(GApplication* app, MainThread& main_thread) : app_(app), main_thread_(main_thread) {}

  void exit(int code) override;
  void restart() override;

  int status() const { return status_; }
  bool restart_requested() const { return restart_; }

 private:
  void quit();

  GApplication* app_;
  MainThread& main_thread_;
  std::atomic<int> status_ = 0;
  std::atomic<bool> restart_ = false;
};

}  // namespace hushlet::shell::gtk
