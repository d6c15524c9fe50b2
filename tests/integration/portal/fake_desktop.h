#pragma once
// A private session bus with the real xdg-desktop-portal frontend on it, and behind the frontend
// a desktop of our own: the backend interfaces org.freedesktop.impl.portal.GlobalShortcuts and
// .RemoteDesktop, and KDE's shortcut daemon's query by key, served from a thread of this process. It records every call, binds or refuses
// as a test tells it, emits key events on demand, and records the keys it is asked to type.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hushlet::testing {

struct BackendCall {
  std::string method;
  std::string detail;  // the shortcut list "id=trigger;…" or the device types, as the call carried it
};

class FakeDesktop {
 public:
  FakeDesktop();  // starts bus, backend and frontend; throws on failure
  ~FakeDesktop();

  // A client connection to the private bus.
  GDBusConnection* client() const { return client_; }
  void stop_frontend();
  void start_frontend();

  // ---- the desktop's behaviour (set before the calls it affects) ----
  std::set<std::string> bound;        // shortcut ids the desktop has bound for the app
  bool bind_from_create = false;      // binds the shortcuts named at CreateSession (Plasma 5.27)
  uint32_t bind_answer = 0;           // BindShortcuts' response code (GNOME 48.0 answers 2 to a bind it made)
  bool bind_binds = true;             // BindShortcuts binds (false: the user refused, or an app id refused)
  bool bind_reports = true;           // its answer lists the shortcuts (Plasma 6.4.0-6.4.3: empty results)
  std::string keys_holder;            // another component that holds every key asked about (Plasma 6.3
                                      // lists them as ours all the same; only its daemon tells)
  std::vector<int> keys_asked;        // the keys the daemon was asked about, as Qt codes
  std::set<std::string> last_bound;   // what the last BindShortcuts named: the daemon's answer by key
  std::set<std::string> listed_keyless;  // listed with an empty trigger
  bool bind_hangs = false;            // BindShortcuts never answers (a dialog left open)
  uint32_t consent_answer = 0;        // RemoteDesktop Start: 0 granted, 1 refused
  uint32_t granted_devices = 1;       // the devices a granted Start gives (1 = keyboard)
  std::mutex mutex;                   // guards the fields above and below while the portal runs

  std::vector<BackendCall> calls();
  std::vector<std::string> methods();
  std::vector<std::pair<int, unsigned>> keys();  // NotifyKeyboardKeycode: evdev code, 1 down / 0 up
  std::vector<std::string> closed_sessions();

  // Emits Activated or Deactivated for `id` on the newest GlobalShortcuts session.
  void key_event(const std::string& id, bool down);

  // Backend internals, called from the backend thread.
  void record(BackendCall call);
  void add_key(int code, unsigned state);
  void add_session(const std::string& path, bool shortcuts);
  void close_session(const std::string& path);
  GDBusInterfaceInfo* interface_info(const char* name);

 private:
  void run_backend();

  std::string dir_;
  std::string address_;
  GSubprocess* bus_ = nullptr;
  GSubprocess* frontend_ = nullptr;
  GDBusConnection* client_ = nullptr;
  GDBusConnection* backend_ = nullptr;
  GMainContext* backend_context_ = nullptr;
  GMainLoop* backend_loop_ = nullptr;
  std::thread backend_thread_;
  std::vector<BackendCall> calls_;
  std::vector<std::pair<int, unsigned>> keys_;
  std::vector<std::string> shortcut_sessions_;
  std::vector<std::string> closed_;
  std::map<std::string, guint> session_objects_;
  std::map<std::string, GDBusNodeInfo*> nodes_;
};

// Runs the default main context until `done` holds or `limit` passes; whether it held.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace hushlet::testing
