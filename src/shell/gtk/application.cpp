#include "shell/gtk/application.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/autostart.h"
#include "core/capture.h"
#include "core/config.h"
#include "core/hotkey.h"
#include "core/startup.h"
#include "shell/gtk/app_control.h"
#include "shell/gtk/page/bridge_glue.h"
#include "shell/gtk/capture_services.h"
#include "shell/gtk/page/event_emitter.h"
#include "shell/gtk/clipboard/clipboard.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/page/page_host.h"
#include "shell/gtk/page/page_notifications.h"
#include "shell/gtk/page/paint_mode.h"
#include "shell/gtk/services.h"
#include "shell/gtk/session_probe.h"
#include "shell/gtk/tray/tray.h"
#include "shell/gtk/page/webview.h"
#include "shell/gtk/page/window.h"
#include "shell/gtk/secret/secret_store.h"

namespace hushlet::shell::gtk {

namespace {

// Started by the user's own desktop shortcut where the session offers applications no global
// shortcut: hands a capture to the running instance, or starts one and captures there.
constexpr char kCaptureArgument[] = "--capture";
constexpr char kCaptureAction[] = "capture";

struct Shell {
  explicit Shell(App& a) : app(a) {}
  App& app;
  GtkApplication* gtk = nullptr;
  GlibMainThread main_thread;
  std::unique_ptr<LoopControl> control;
  std::unique_ptr<Paths> paths;
  std::unique_ptr<TaskRunner> tasks;
  std::unique_ptr<UrlOpener> opener;
  std::unique_ptr<Clipboard> clipboard;
  std::unique_ptr<Notifier> notifier;
  std::unique_ptr<SecretStore> secrets;
  std::unique_ptr<LaunchAtLogin> autostart;
  std::unique_ptr<GlobalHotkeyService> hotkeys;
  bool hotkeys_supported = false;  // false where the desktop offers apps no global hotkey at all
  std::unique_ptr<InputSynthesizer> input;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<PageHost> page;
  std::unique_ptr<EventEmitter> events;
  std::unique_ptr<BridgeGlue> glue;
  bool started = false;
  bool failed = false;
  bool capture_at_start = false;  // started by --capture with no instance running
  bool dates_earlier_selection = false;
};

void fatal(Shell& s, const std::string& message) {
  std::fprintf(stderr, "hushlet: %s\n", message.c_str());
  s.failed = true;
  g_application_quit(G_APPLICATION(s.gtk));
}

// Primary instance only, after gtk_init: the platform services, in the order the core expects.
// A hotkey press is likely to end in a capture whose result the page seals: a released page
// starts loading now, while the capture waits for the keys to go up and copies the selection.
void prepare_page(Shell& s) {
  s.main_thread.post([&s] {
    if (s.page) s.page->prepare();
  });
}

// The same flow as a hotkey press: a key-down starts the capture and the key is already up.
void capture_now(Shell& s) {
  prepare_page(s);
  on_hotkey(s.app, Hotkey{}, KeyState::Down);
  on_hotkey(s.app, Hotkey{}, KeyState::Up);
}

void on_startup(GApplication* gapp, gpointer data) {
  auto& s = *static_cast<Shell*>(data);
  // The program lives in the tray, with or without a visible window.
  g_application_hold(gapp);
  auto& services = s.app.services;
  services.main_thread = &s.main_thread;
  s.control = std::make_unique<LoopControl>(gapp, s.main_thread);
  services.app = s.control.get();
  s.paths = make_paths();
  services.paths = s.paths.get();
  s.tasks = make_task_runner();
  services.tasks = s.tasks.get();

  s.opener = make_url_opener();
  services.opener = s.opener.get();
  s.notifier = make_notifier();
  services.notifier = s.notifier.get();
  s.secrets = make_secret_store();
  services.secrets = s.secrets.get();
  const auto program = s.paths->executable();
  s.autostart = make_xdg_autostart(g_get_user_config_dir(),
                                   {.id = std::string(config::kBundleId),
                                    .name = std::string(config::kProductName),
                                    .former_id = std::string(config::kProductName)},
                                   program ? *program : std::filesystem::path(config::kProgramName), {"--minimized"});
  services.autostart = s.autostart.get();
  auto capture = make_capture_services(probe_session(std::string(config::kBundleId)), s.main_thread, *s.paths,
                                       [&s](const Hotkey& hotkey, KeyState state) {
                                         if (state == KeyState::Down) prepare_page(s);
                                         on_hotkey(s.app, hotkey, state);
                                       },
                                       [&s](const Hotkey& hotkey, const Result<void>& outcome) {
                                         on_hotkey_settled(s.app, hotkey, outcome);
                                       });
  s.hotkeys = std::move(capture.hotkeys);
  s.hotkeys_supported = capture.hotkey_mechanism != HotkeyMechanism::None;
  services.hotkeys = s.hotkeys.get();
  s.input = std::move(capture.input);
  services.input = s.input.get();
  s.clipboard = std::move(capture.clipboard);
  services.clipboard = s.clipboard.get();
  services.selection = capture.selection;
  s.dates_earlier_selection = capture.dates_earlier_selection;

  GSimpleAction* action = g_simple_action_new(kCaptureAction, nullptr);
  g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                     capture_now(*static_cast<Shell*>(data));
                   }),
                   &s);
  g_action_map_add_action(G_ACTION_MAP(gapp), G_ACTION(action));
  g_object_unref(action);
  s.tray = make_tray();
  services.tray = s.tray.get();
}

// A hidden window's idle page is let go after this long; HUSHLET_PAGE_RELEASE_SECONDS changes it.
constexpr std::chrono::seconds kPageReleaseDelay{180};

// The window with its page and bridge, then the core's setup. The page itself is made when the
// window is first shown or an event is sent to it: a hidden start makes none.
void start(Shell& s) {
  const auto& config = config::main_window();
  auto key = new_request_key();
  auto data_dir = s.paths->data_dir();
  if (!key) return fatal(s, "the main window could not be created: " + key.error());
  if (!data_dir) return fatal(s, "the main window could not be created: " + data_dir.error());

  s.window = std::make_unique<MainWindow>(s.gtk, config, s.main_thread);
  s.app.services.window = s.window.get();

  const bool automation = automation_requested();
  const char* release = std::getenv("HUSHLET_PAGE_RELEASE_SECONDS");
  PageOptions options{
      .view = {.data_dir = *data_dir,
               .cache_dir = std::filesystem::path(g_get_user_cache_dir()) / config::kBundleId,
               .automation = automation,
               .on_close = [&s] { s.control->exit(0); },
               .on_session = {}},
      .url = config::page_url(config),
      .key = *key,
      // A driven session holds on to its view, so the page stays unless the test asks otherwise.
      .release_after = automation && !release ? std::nullopt
                                              : std::optional(release_delay_from(release, kPageReleaseDelay)),
      .on_view =
          [&s, key = *key, label = config.label](WebKitUserContentManager* content, WebKitWebView* view) {
            route_page_notifications(view, *s.notifier, *s.tasks);
            s.glue = std::make_unique<BridgeGlue>(
                content, view, s.main_thread,
                std::make_unique<Bridge>(s.app, *s.window, label, key, config::permissions()), key,
                s.hotkeys_supported);
          },
  };
  s.page = std::make_unique<PageHost>(*s.window, std::move(options));
  s.window->set_page(s.page.get());
  s.events = make_event_emitter(s.main_thread, *s.page, *key);
  s.app.services.events = s.events.get();

  if (config.visible) {
    s.window->show();
    if (config.focused) s.window->focus();
  }

  if (auto done = setup(s.app); !done) return fatal(s, "setup failed: " + done.error());
  // The selection the user made before pressing the shortcut that started us: taken where it can
  // be dated. Elsewhere its age is unknown, and the next press captures.
  if (s.capture_at_start && s.dates_earlier_selection) capture_now(s);
}

// A request to end from outside (kill, Control+C in a terminal, the terminal closing) quits as
// the tray's Quit does.
gboolean on_quit_signal(gpointer data) {
  auto& s = *static_cast<Shell*>(data);
  if (s.control) s.control->exit(0);
  else g_application_quit(G_APPLICATION(s.gtk));
  return G_SOURCE_CONTINUE;
}

// Before anything is torn down: a capture under way finishes and puts the user's clipboard back
// (it needs the main thread meanwhile); then what we hold on the clipboard goes to the session's
// clipboard manager, if one runs, or X would drop it with us.
void on_shutdown(GApplication*, gpointer data) {
  // The watcher notifies through services that end with the run loop.
  stop_receipts(static_cast<Shell*>(data)->app);
  finish_captures(
      [] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      },
      std::chrono::seconds(3));
  store_clipboard();
}

// The first activation starts the program; every later one is a launch while it runs: a reopen.
void on_activate(GApplication*, gpointer data) {
  auto& s = *static_cast<Shell*>(data);
  if (s.started) return on_reopen(s.app);
  s.started = true;
  start(s);
}

// Asks the running instance, through the same bus name and object GApplication's single-instance
// activation uses, to run its "capture" action. False when no instance answers.
bool hand_capture_to_running_instance(const std::string& id) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  std::string path = "/" + id;
  std::ranges::replace(path, '.', '/');
  GVariantBuilder no_platform_data;
  g_variant_builder_init(&no_platform_data, G_VARIANT_TYPE_VARDICT);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, id.c_str(), path.c_str(), "org.freedesktop.Application", "ActivateAction",
      g_variant_new("(s@ava{sv})", kCaptureAction, g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                    &no_platform_data),
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
  g_object_unref(bus);
  return reply != nullptr;
}

}  // namespace

Outcome run_application(App& app) {
  // Global hotkeys and input synthesis need X11; on Wayland the program runs through XWayland.
  gdk_set_allowed_backends("x11");
  // Before any other thread runs: it sets environment variables.
  paint_without_gl_when_uncomposited();
  leave_memory_watch_to_the_page_processes();
  const std::string id(config::kBundleId);
  auto capture_arg = std::ranges::find(app.args, kCaptureArgument);
  const bool capture_at_start = capture_arg != app.args.end();
  if (capture_at_start) {
    if (hand_capture_to_running_instance(id)) return {.status = 0};
    // Nothing runs yet: start as a login start does, hidden, so the window takes no focus from the
    // application the user meant. A restart then starts the same way.
    app.args.erase(capture_arg);
    if (std::ranges::find(app.args, "--minimized") == app.args.end()) app.args.push_back("--minimized");
  }
  Shell s(app);
  s.capture_at_start = capture_at_start;
  s.gtk = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_set_application_name(std::string(config::kProductName).c_str());
  g_signal_connect(s.gtk, "startup", G_CALLBACK(on_startup), &s);
  g_signal_connect(s.gtk, "activate", G_CALLBACK(on_activate), &s);
  g_signal_connect(s.gtk, "shutdown", G_CALLBACK(on_shutdown), &s);

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(s.gtk), nullptr, &error)) {
    std::fprintf(stderr, "hushlet: the application could not be built: %s\n", error->message);
    g_error_free(error);
    g_object_unref(s.gtk);
    return {.status = 1};
  }
  // The program's own arguments stay out of GApplication's option parser, which would refuse
  // "--minimized"; they reach the core through App::args.
  std::vector<guint> signal_sources;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) signal_sources.push_back(g_unix_signal_add(signal, on_quit_signal, &s));
  char program[] = "hushlet-desktop";
  char* argv[] = {program, nullptr};
  g_application_run(G_APPLICATION(s.gtk), 1, argv);
  for (guint source : signal_sources) g_source_remove(source);
  const Outcome outcome{.status = s.failed ? 1 : (s.control ? s.control->status() : 0),
                        .restart = !s.failed && s.control && s.control->restart_requested()};
  // Releases the single-instance name before any restart starts the next process.
  g_object_unref(s.gtk);
  return outcome;
}

}  // namespace hushlet::shell::gtk
