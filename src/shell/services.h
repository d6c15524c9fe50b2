#pragma once
// The platform services the core uses. Toolkit-neutral: the Linux backend lives in shell/gtk/,
// fakes for the unit tests in tests/fakes/. Each backend is picked at link time by its factory.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/result.h"

namespace hushlet::shell {

// ---- global hotkey -------------------------------------------------------------------------
enum Modifier : uint8_t { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };

struct Hotkey {
  uint8_t modifiers = 0;  // Modifier bits
  std::string code;       // W3C UI Events `code` of the physical key: "KeyK", "Digit1", "F5", "Numpad0"…
  bool operator==(const Hotkey&) const = default;
};

enum class KeyState { Down, Up };
using HotkeyHandler = std::function<void(const Hotkey&, KeyState)>;
// Where the desktop confirms a registration only later (a dialog first), the outcome for the
// hotkey in force, on the main thread: done, or why not.
using RegistrationHandler = std::function<void(const Hotkey&, const Result<void>& outcome)>;

// Registration work runs on the main thread; a caller on another thread waits for the result.
// Key events of every registered hotkey go to the one handler given to the backend's factory.
class GlobalHotkeyService {
 public:
  virtual ~GlobalHotkeyService() = default;
  virtual Result<void> remove_all() = 0;
  // Fails when the system refuses the combination (held by another client, or no such key here).
  virtual Result<void> register_hotkey(const Hotkey& hotkey) = 0;
  // After a register_hotkey that failed as not yet confirmed: whether the desktop's answer is
  // still to come, through the RegistrationHandler.
  virtual bool answer_pending() { return false; }
};

// ---- clipboard -----------------------------------------------------------------------------
struct ClipboardFormat {
  std::string target;  // e.g. "UTF8_STRING", "text/html", "image/png"
  std::string type;    // the data's own type atom (TEXT may come back as COMPOUND_TEXT)
  int format = 8;      // bits per unit
  std::string data;
};
using ClipboardSnapshot = std::vector<ClipboardFormat>;

class SelectionSource;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's plain text; fails when it holds none.
  virtual Result<std::string> read_text() = 0;
  // Replaces the clipboard with one text. `secret` marks it so clipboard history managers skip it.
  virtual Result<void> write_text(const std::string& text, bool secret) = 0;
  // Low 32 bits of a counter that moves on every change of the clipboard's owner.
  virtual uint32_t change_count() = 0;
  // Every useful format on the clipboard now (empty when it holds nothing), and putting them back.
  virtual ClipboardSnapshot save() = 0;
  virtual Result<void> restore(const ClipboardSnapshot& snapshot) = 0;
  // The same mechanism's primary selection, where it has one.
  virtual SelectionSource* primary_selection() { return nullptr; }
};

// The primary selection: the text the user selected last, readable with no keystroke and no
// focus where the session offers it (Wayland desktops). Its owner changes are watched, never polled.
class SelectionSource {
 public:
  virtual ~SelectionSource() = default;
  // The selection's text, when its owner last changed at most `within` ago. Fails when there is
  // no selection, it is older (or of unknown age: it predates us), or it holds no text.
  virtual Result<std::string> recent_text(std::chrono::milliseconds within) = 0;
};

// ---- keyboard input synthesiser --------------------------------------------------------------
enum class SynthKey { Control, C };  // key positions, not characters

class InputSynthesizer {
 public:
  virtual ~InputSynthesizer() = default;
  // Whether this process may post input to other applications.
  virtual bool is_trusted() = 0;
  // Asks the user to allow it, where the desktop grants that through a consent dialog. Returns at
  // once; the answer shows in is_trusted() later. Fails when there is nothing to ask for here:
  // the permission is then a system setting the user changes on their own.
  virtual Result<void> request_trust() { return fail("this desktop has no consent to ask for"); }
  // Whether the connection that posts the keys could be opened.
  virtual bool has_event_source() { return true; }
  // Modifier bits the user holds down right now.
  virtual uint8_t held_modifiers() = 0;
  // Where held_modifiers() cannot see the user's keys (the portal), how long after the hotkey is
  // reported up they may still be going up: the copy keystroke waits that long as well.
  virtual std::chrono::milliseconds release_settle() { return std::chrono::milliseconds(0); }
  virtual Result<void> post_key(SynthKey key, bool down) = 0;
  // Lets go of any key still held down by post_key, then waits for the posted events to settle.
  virtual void release() = 0;
};

// ---- notifications, URL opener -------------------------------------------------------------
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual std::string permission_state() = 0;    // "granted", "denied" or "default"
  virtual std::string request_permission() = 0;  // the same three answers
  virtual Result<void> notify(const std::string& title, const std::string& body) = 0;
  // A notification whose click runs `on_click` on the main thread. Call on the main thread.
  // Where the desktop cannot report clicks it is a plain notification.
  virtual Result<void> notify_clickable(const std::string& title, const std::string& body,
                                        std::function<void()> on_click) {
    (void)on_click;
    return notify(title, body);
  }
};

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Opens with the system's default handler and waits for the opener to finish.
  virtual Result<void> open_url(const std::string& url) = 0;
};

// ---- secret store -------------------------------------------------------------------------
// The desktop's keyring (the Secret Service), holding one secret per (server, id). Blocking:
// call off the main thread.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Whether a keyring answers here at all; without one, callers keep secrets in memory only.
  virtual bool available() = 0;
  virtual Result<void> store(const std::string& server, const std::string& id, const std::string& secret) = 0;
  // The secret, or none when the keyring holds nothing under that name.
  virtual Result<std::optional<std::string>> lookup(const std::string& server, const std::string& id) = 0;
  virtual Result<void> remove(const std::string& server, const std::string& id) = 0;
};

// ---- paths, launch at login ----------------------------------------------------------------
class Paths {
 public:
  virtual ~Paths() = default;
  virtual Result<std::filesystem::path> home_dir() = 0;
  virtual Result<std::filesystem::path> config_dir() = 0;  // per-user application configuration folder
  virtual Result<std::filesystem::path> data_dir() = 0;    // per-user application data (web storage)
  virtual Result<std::filesystem::path> executable() = 0;  // the running program, links resolved
};

class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
  virtual Result<bool> is_enabled() = 0;
};

// ---- threads, page, window, application ----------------------------------------------------
class MainThread {
 public:
  virtual ~MainThread() = default;
  virtual bool is_main_thread() = 0;
  virtual void post(std::function<void()> fn) = 0;
  // Runs fn on the main thread once `delay` has passed.
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // Runs fn on the main thread and waits; at once when already there. Fails when it cannot hand over.
  virtual Result<void> run_sync(std::function<void()> fn) = 0;
  // run_sync for work that can fail itself: its own failure, or the failure to hand it over.
  Result<void> run_sync_result(const std::function<Result<void>()>& fn) {
    Result<void> result = fail("the main thread did not answer");
    if (auto handed = run_sync([&] { result = fn(); }); !handed) return handed;
    return result;
  }
};

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual void spawn(std::function<void()> task) = 0;  // runs on a worker thread
};

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Delivers the event to every listener in the page; callable from any thread.
  virtual Result<void> emit(const std::string& event, const nlohmann::json& payload) = 0;
  // The same, but only to a page that is open (loaded or loading) now: it never brings one up.
  // For news of a state the page reads for itself when it loads.
  virtual Result<void> emit_if_open(const std::string& event, const nlohmann::json& payload) {
    return emit(event, payload);
  }
};

// The "main" window. Requests are fire-and-forget, callable from any thread, done on the main thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual void unminimize() = 0;
  virtual void show() = 0;
  virtual void focus() = 0;
  virtual void hide() = 0;
};

class AppControl {
 public:
  virtual ~AppControl() = default;
  virtual void exit(int code) = 0;
  // Ends the run loop; once the shell has cleaned up, the program starts again with the same arguments.
  virtual void restart() = 0;
};

// ---- tray ----------------------------------------------------------------------------------
struct TrayMenuItem {
  std::string id;    // empty for a separator
  std::string text;
};

struct TrayIconSpec {
  std::string id;                     // "main"
  std::string png;                    // encoded image, decoded by the backend
  bool template_image = true;         // drawn from the alpha channel in the panel's colour
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_primary_click = false;
};

enum class TrayClick { PrimaryUp, Other };

class Tray {
 public:
  virtual ~Tray() = default;
  // Builds the icon once; any failure is the first error met.
  virtual Result<void> build(const TrayIconSpec& spec, std::function<void(TrayClick)> on_icon,
                             std::function<void(const std::string& id)> on_menu) = 0;
};

// Non-owning view of every service, handed to the core.
struct Services {
  GlobalHotkeyService* hotkeys = nullptr;
  Clipboard* clipboard = nullptr;
  SelectionSource* selection = nullptr;  // set where a capture reads it instead of typing a copy
  InputSynthesizer* input = nullptr;
  Notifier* notifier = nullptr;
  UrlOpener* opener = nullptr;
  Paths* paths = nullptr;
  LaunchAtLogin* autostart = nullptr;
  MainThread* main_thread = nullptr;
  TaskRunner* tasks = nullptr;
  EventEmitter* events = nullptr;
  Window* window = nullptr;  // null when there is no "main" window
  AppControl* app = nullptr;
  Tray* tray = nullptr;
  SecretStore* secrets = nullptr;  // null where no keyring is built in
};

}  // namespace hushlet::shell
