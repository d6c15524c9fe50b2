#pragma once
// The "main" window: undecorated, transparent, sized by its page, hidden instead of closed.
#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <utility>

#include "core/config.h"
#include "shell/bridge.h"

namespace hushlet::shell::gtk {

// What the window waits on before it shows: its page. Main thread.
class PageGate {
 public:
  virtual ~PageGate() = default;
  // Runs `show` once the page can be seen: at once when it has loaded, else after it has.
  virtual void before_show(std::function<void()> show) = 0;
  // A hide: the window is hidden, and shows still waiting for the page are dropped.
  virtual void hidden() = 0;
  virtual void shown() = 0;
};

class MainWindow final : public PageWindow {
 public:
  MainWindow(GtkApplication* app, const config::WindowConfig& config, MainThread& main_thread);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* gtk() const { return window_; }
  // Shows and focus requests wait for this gate from now on (main thread; null: none).
  void set_page(PageGate* page) { page_ = page; }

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
  void when_page_ready(std::function<void()> fn);
  void do_hide();
  void update_shape();

  GtkWindow* window_;
  MainThread& main_thread_;
  double corner_radius_;
  PageGate* page_ = nullptr;
  bool placed_ = false;  // the window manager has placed the window since it was last shown
  std::optional<std::pair<int, int>> position_;
};

}  // namespace hushlet::shell::gtk
