// Registers a hotkey through the session's desktop portal as the app does (its id first, then a
// bind waited for off the main thread) and prints the outcome the settings view would show:
// "registered", or "not registered: " and the reason. The real-desktop tests run it inside a
// desktop session to see what that desktop answers.
//   portal_hotkey_probe [ACCELERATOR]   (default Control+Alt+K)
#include <gio/gio.h>

#include <atomic>
#include <cstdio>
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
  auto service = shell::gtk::make_portal_hotkey_service(main_thread, [](const shell::Hotkey&, shell::KeyState) {},
                                                        nullptr, bus, {}, caps.app_id);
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
  service.reset();
  g_object_unref(bus);
  return outcome ? 0 : 1;
}
