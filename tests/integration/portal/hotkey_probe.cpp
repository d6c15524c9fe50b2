// Registers a hotkey through the session's desktop portal as the app does (its id first, then a
// bind waited for off the main thread) and prints the outcome the settings view would show:
// "registered", or "not registered: " and the reason. The real-desktop tests run it inside a
// desktop session to see what that desktop answers. With --watch, it then prints each press and
// release the app would see, "[monotonic seconds] hotkey down|up" (as the key injectors stamp
// theirs), for SECONDS.
//   portal_hotkey_probe [ACCELERATOR [--watch SECONDS]]   (default Control+Alt+K)
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/accelerator.h"
#include "core/config.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/portal/portal_shortcuts.h"
#include "shell/gtk/session_probe.h"

int main(int argc, char** argv) {
  using namespace hushlet;
  const std::string accelerator = argc > 1 ? argv[1] : "Control+Alt+K";
  auto hotkey = parse_accelerator(accelerator);
  if (!hotkey) {
    std::fprintf(stderr, "portal_hotkey_probe: '%s' is not a shortcut\n", accelerator.c_str());
    return 2;
  }
  const auto caps = shell::gtk::probe_session(std::string(config::kBundleId));
  if (!caps.global_shortcuts) {
    std::puts("not registered: no GlobalShortcuts portal");
    return 1;
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  shell::gtk::GlibMainThread main_thread;
  auto stamp = [](const shell::Hotkey&, shell::KeyState state) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
    std::printf("[%lld.%03lld] hotkey %s\n", static_cast<long long>(now / 1000), static_cast<long long>(now % 1000),
                state == shell::KeyState::Down ? "down" : "up");
    std::fflush(stdout);
  };
  auto service = shell::gtk::make_portal_hotkey_service(main_thread, stamp, nullptr, bus, {}, caps.app_id);
  Result<void> outcome;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    outcome = service->register_hotkey(*hotkey);
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  worker.join();
  if (outcome) std::puts("registered");
  else std::printf("not registered: %s\n", outcome.error().c_str());
  std::fflush(stdout);
  if (outcome && argc > 3 && std::string(argv[2]) == "--watch") {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add_seconds(static_cast<guint>(std::atoi(argv[3])), +[](gpointer data) {
      g_main_loop_quit(static_cast<GMainLoop*>(data));
      return G_SOURCE_REMOVE;
    }, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
  }
  service.reset();
  g_object_unref(bus);
  return outcome ? 0 : 1;
}
