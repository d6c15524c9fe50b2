#include <glib.h>

#include <cstdio>
#include <memory>

#include "shell/gtk/services.h"

namespace hushlet::shell::gtk {

namespace {

class PoolRunner final : public TaskRunner {
 public:
  PoolRunner() : pool_(g_thread_pool_new(run, nullptr, kThreads, FALSE, nullptr)) {}
  // Tasks still running when the program ends are abandoned, not waited for.
  ~PoolRunner() override { g_thread_pool_free(pool_, TRUE, FALSE); }

  void spawn(std::function<void()> task) override {
    g_thread_pool_push(pool_, new std::function<void()>(std::move(task)), nullptr);
  }

 private:
  static constexpr int kThreads = 4;  // uploads and hotkey changes may overlap

  static void run(gpointer data, gpointer) {
    std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
    // The callers reply from inside their task; whatever still escapes must not end the program.
    try {
      (*task)();
    } catch (...) {
      std::fputs("Hushlet: a background task ended with an exception\n", stderr);
    }
  }

  GThreadPool* pool_;
};

}  // namespace

std::unique_ptr<TaskRunner> make_task_runner() { return std::make_unique<PoolRunner>(); }

}  // namespace hushlet::shell::gtk
