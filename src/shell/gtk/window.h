#pragma once
// The "main" window: undecorated, transparent, sized by its page, hidden instead of closed.
#include <gtk/gtk.h>

#include <optional>
#include <utility>

#include "config.h"
#include "shell/bridge.h"

namespace hushlet::shell::gtk {

class MainWindow final : public PageWindow {
 public:
  MainWindow(GtkApplication* app, const config::WindowConfig& config, MainThread& main_thread);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* gtk() const { return window_; }

  // Window: from any thread, carried out on the main thread.
  void unminimize() override;
  void show() override;
  void focus() override;
  void hide() override;

  // PageWindow: main thread.
  void set_size(double width, double height) override;
  void start_dragging() override;
  WindowSize inner_size() override;
  double scale_factor() override;
  bool is_visible() override;
  bool is_focused() override;

 private:
  void on_main(std::function<void()> fn);
  void do_hide();
  void update_shape();

  GtkWindow* window_;
  MainThread& main_thread_;
  double corner_radius_;
  bool placed_ = false;  // the window manager has placed the window since it was last shown
  std::optional<std::pair<int, int>> position_;
};

}  // namespace hushlet::shell::gtk
