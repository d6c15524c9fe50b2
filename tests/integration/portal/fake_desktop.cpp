/*
 * Runs a real xdg-desktop-portal frontend on a private D-Bus bus, with a scripted backend behind
 * it, so portal tests need no desktop. The constructor starts the bus, then a backend thread that
 * exports the objects, then the test's client connection, and finally the frontend, which needs
 * the others in place. Requests reach on_call on the backend thread, where they are recorded and
 * answered from settings the test can change; key_event sends signals the other way. The mutex
 * guards the state both threads touch. The destructor takes things down starting with the frontend
 * and ending with the bus and its folder.
 */
#include "fake_desktop.h"

#include <glib/gstdio.h>

#include <csignal>
#include <fstream>
#include <future>
#include <stdexcept>

namespace hushlet::testing {

namespace {

// Used both in the .portal file and when requesting the bus name; the two must agree or the
// frontend calls a name nobody owns.
constexpr char kBackendName[] = "org.freedesktop.impl.portal.desktop.hushlettest";
constexpr char kDesktopPath[] = "/org/freedesktop/portal/desktop";
constexpr char kShortcuts[] = "org.freedesktop.impl.portal.GlobalShortcuts";
constexpr char kRemote[] = "org.freedesktop.impl.portal.RemoteDesktop";
constexpr char kSession[] = "org.freedesktop.impl.portal.Session";
// The descriptions come from the files installed on the machine; without them interface_info
// throws.
constexpr char kInterfaces[] = "/usr/share/dbus-1/interfaces/";

// Only what the tests need: no service directories, so nothing is started behind their back.
constexpr char kBusConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

// Parses a description on first use and keeps the node in nodes_. The returned pointer is borrowed
// from that node, which lives until the destructor, so callers must not free it. It takes the
// mutex, so call it before locking, as add_session does.
GDBusInterfaceInfo* FakeDesktop::interface_info(const char* name) {
  std::lock_guard lock(mutex);
  auto& node = nodes_[name];
  if (!node) {
    gchar* xml = nullptr;
    if (!g_file_get_contents((std::string(kInterfaces) + name + ".xml").c_str(), &xml, nullptr, nullptr)) {
      throw std::runtime_error(std::string("no interface description for ") + name);
    }
    node = g_dbus_node_info_new_for_xml(xml, nullptr);
    g_free(xml);
    if (!node) throw std::runtime_error(std::string("unreadable interface description for ") + name);
  }
  return g_dbus_node_info_lookup_interface(node, name);
}

namespace {

// Flattens a shortcut list to one string that a test can compare. A shortcut "a" with trigger
// "CTRL+d" followed by "b" with none gives "a=CTRL+d;b=".
std::string describe_shortcuts(GVariant* list) {
  std::string text;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const gchar* id = nullptr;
  GVariant* props = nullptr;
  // Each pass releases the previous props, and the last one releases what remains, so leaving this
  // loop early would leak a reference. The id is only borrowed from the list.
  while (g_variant_iter_loop(&iter, "(&s@a{sv})", &id, &props)) {
    const gchar* trigger = "";
    // A missing key leaves trigger untouched, which is why it starts as an empty string.
    g_variant_lookup(props, "preferred_trigger", "&s", &trigger);
    if (!text.empty()) text += ";";
    text += std::string(id) + "=" + trigger;
  }
  return text;
}

// Adds to what the set already holds, with repeated ids collapsing into one. A caller that wants a
// replacement has to clear the set first.
void add_ids(std::set<std::string>& ids, GVariant* list) {
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const gchar* id = nullptr;
  GVariant* props = nullptr;
  while (g_variant_iter_loop(&iter, "(&s@a{sv})", &id, &props)) ids.insert(id);
}

// The shortcuts as a desktop reports them; those in `keyless` with an empty trigger description.
GVariant* bound_list(const std::set<std::string>& ids, const std::set<std::string>& keyless = {}) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  for (const auto& id : ids) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "trigger_description",
                          g_variant_new_string(keyless.contains(id) ? "" : id.c_str()));
    // Passing the builder's address for the inner dictionary ends it and takes its contents, so
    // props needs no clearing and a new one is begun for the next id.
    g_variant_builder_add(&list, "(sa{sv})", id.c_str(), &props);
  }
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&list));
  return g_variant_builder_end(&results);
}

// Every portal request is answered with a response code and a dictionary, so a null results
// becomes an empty dictionary to keep the signature whole. A floating results is taken over by the
// tuple, and the tuple by the invocation.
GVariant* answer(uint32_t code, GVariant* results = nullptr) {
  if (!results) results = g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
  return g_variant_new("(u@a{sv})", code, results);
}

// Any method on a session object counts as closing it, since the method name is not looked at. The
// object is unregistered before the reply goes out; the invocation holds its own references, so it
// can still answer.
void on_session_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
                     GDBusMethodInvocation* invocation, gpointer data) {
  static_cast<FakeDesktop*>(data)->close_session(path);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_version(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) {
  return g_variant_new_uint32(1);
}

const GDBusInterfaceVTable kSessionVTable{on_session_call, on_version, nullptr, {}};

// Runs on the backend thread, one call at a time. Calls are recorded before they are answered, so
// a test that has seen the response also finds the call in calls(). CreateSession exists on both
// interfaces and is told apart by `shortcuts`; the methods further down are matched by name alone.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto& desktop = *static_cast<FakeDesktop*>(data);
  const std::string m = method;
  const bool shortcuts = std::string_view(interface) == kShortcuts;
  if (shortcuts && m == "CreateSession") {
    const gchar *session = nullptr, *app_id = nullptr;
    GVariant* options = nullptr;
    // The "&" strings are borrowed from params, while options is a new reference that is released
    // below.
    g_variant_get(params, "(&o&o&s@a{sv})", nullptr, &session, &app_id, &options);
    GVariant* named = g_variant_lookup_value(options, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    desktop.record({m, named ? describe_shortcuts(named) : ""});
    {
      // The lock ends with this block because add_session takes the same mutex itself.
      std::lock_guard lock(desktop.mutex);
      if (named && desktop.bind_from_create) add_ids(desktop.bound, named);
    }
    if (named) g_variant_unref(named);
    g_variant_unref(options);
    // Exported before the answer, so the session object exists by the time the frontend learns
    // that the call succeeded.
    desktop.add_session(session, true);
    return g_dbus_method_invocation_return_value(invocation, answer(0));
  }
  if (shortcuts && m == "ListShortcuts") {
    desktop.record({m, ""});
    std::lock_guard lock(desktop.mutex);
    return g_dbus_method_invocation_return_value(invocation,
                                                 answer(0, bound_list(desktop.bound, desktop.listed_keyless)));
  }
  if (shortcuts && m == "BindShortcuts") {
    // Fetching the child gives a new reference, so each way out of this branch has to release it.
    GVariant* list = g_variant_get_child_value(params, 2);
    desktop.record({m, describe_shortcuts(list)});
    std::unique_lock lock(desktop.mutex);
    if (desktop.bind_hangs) {
      g_variant_unref(list);
      return;  // the invocation is dropped unanswered: the frontend waits on
    }
    // A refused bind reports bind_answer without results and leaves bound and last_bound as they
    // were.
    if (!desktop.bind_binds) {
      g_variant_unref(list);
      return g_dbus_method_invocation_return_value(invocation, answer(desktop.bind_answer));
    }
    add_ids(desktop.bound, list);
    // bound accumulates while last_bound holds only the latest request: binding "a" and then "b"
    // leaves bound as {a, b} and last_bound as {b}. ListShortcuts reads the former, the shortcut
    // daemon the latter.
    desktop.last_bound.clear();
    add_ids(desktop.last_bound, list);
    g_variant_unref(list);
    // Plasma 6.3 describes keys it could not give all the same: only its shortcut daemon tells.
    return g_dbus_method_invocation_return_value(
        invocation, answer(desktop.bind_answer, desktop.bind_reports ? bound_list(desktop.bound) : nullptr));
  }
  if (!shortcuts && m == "CreateSession") {
    const gchar* session = nullptr;
    g_variant_get(params, "(&o&o&s@a{sv})", nullptr, &session, nullptr, nullptr);
    desktop.record({m, ""});
    desktop.add_session(session, false);
    return g_dbus_method_invocation_return_value(invocation, answer(0));
  }
  // The requested device mask is recorded as decimal text, and "0" if the option is absent.
  if (m == "SelectDevices") {
    GVariant* options = g_variant_get_child_value(params, 3);
    guint32 types = 0;
    g_variant_lookup(options, "types", "u", &types);
    g_variant_unref(options);
    desktop.record({m, std::to_string(types)});
    return g_dbus_method_invocation_return_value(invocation, answer(0));
  }
  if (m == "Start") {
    desktop.record({m, ""});
    std::lock_guard lock(desktop.mutex);
    // Any non-zero consent_answer is reported as 1, with no devices: setting it to 2 still answers
    // 1.
    if (desktop.consent_answer != 0) return g_dbus_method_invocation_return_value(invocation, answer(1));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(desktop.granted_devices));
    return g_dbus_method_invocation_return_value(invocation, answer(0, g_variant_builder_end(&results)));
  }
  if (m == "NotifyKeyboardKeycode") {
    gint32 code = 0;
    guint32 state = 0;
    g_variant_get(params, "(&o@a{sv}iu)", nullptr, nullptr, &code, &state);
    desktop.add_key(code, state);
    return g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  // An unsupported method fails at once instead of leaving the caller to time out, and it is not
  // recorded.
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported", method);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                      gpointer) {
  // Every other property is answered with the number 1, so one of another type would need a branch
  // of its own.
  if (std::string_view(property) == "AvailableDeviceTypes") return g_variant_new_uint32(7);
  return g_variant_new_uint32(1);
}

const GDBusInterfaceVTable kVTable{on_call, on_property, nullptr, {}};

// org.kde.KGlobalAccel.getGlobalShortcutsByKey(key): who holds the key, as (action, its name,
// component, its name, context, its name, keys, default keys).
constexpr char kDaemonXml[] = R"xml(<node><interface name="org.kde.KGlobalAccel">
  <method name="getGlobalShortcutsByKey">
    <arg type="i" direction="in"/><arg type="a(ssssssaiai)" direction="out"/>
  </method>
</interface></node>)xml";

// Records the key asked about, then names its holders. A non-empty keys_holder stands alone as the
// holder; otherwise there is one entry per id in last_bound, so {a, b} gives two entries and an
// empty set gives an empty array.
void on_daemon_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                    GDBusMethodInvocation* invocation, gpointer data) {
  auto& desktop = *static_cast<FakeDesktop*>(data);
  gint32 key = 0;
  g_variant_get(params, "(i)", &key);
  GVariantBuilder holders;
  g_variant_builder_init(&holders, G_VARIANT_TYPE("a(ssssssaiai)"));
  {
    std::lock_guard lock(desktop.mutex);
    desktop.keys_asked.push_back(key);
    auto add = [&](const gchar* action, const gchar* component) {
      // One array fills both key fields: the first use takes over the floating reference and the
      // second adds its own.
      GVariant* keys = g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, &key, 1, sizeof(key));
      g_variant_builder_add(&holders, "(ssssss@ai@ai)", action, action, component, component, "default",
                            "Default Context", keys, keys);
    };
    if (!desktop.keys_holder.empty()) {
      add("hold", desktop.keys_holder.c_str());
    } else {
      // Ours, in a component named after the session's token (the portal knew no app id).
      for (const auto& id : desktop.last_bound) add(id.c_str(), "token_hushlet1");
    }
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ssssssaiai))", &holders));
}

const GDBusInterfaceVTable kDaemonVTable{on_daemon_call, nullptr, nullptr, {}};

// Returns the first line without its line ending, or an empty string at end of stream or on an
// error. The wrapper may read ahead and closes the underlying stream when released, so this works
// once per stream.
std::string read_line(GInputStream* stream) {
  GDataInputStream* data = g_data_input_stream_new(stream);
  gchar* line = g_data_input_stream_read_line(data, nullptr, nullptr, nullptr);
  std::string text = line ? line : "";
  g_free(line);
  g_object_unref(data);
  return text;
}

// A failed or timed-out query counts as not owned, which lets a polling caller simply try again.
bool name_has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

// Waits for `done` while running the default main context, so callbacks due on the test's thread
// can make it true. The condition is tested before the clock, so one that already holds succeeds
// even with a zero limit. The short sleep, taken only when nothing was dispatched, avoids a busy
// loop.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

FakeDesktop::FakeDesktop() {
  gchar* dir = g_dir_make_tmp("hushlet-portal-XXXXXX", nullptr);
  if (!dir) throw std::runtime_error("no temporary folder");
  dir_ = dir;
  g_free(dir);
  g_mkdir_with_parents((dir_ + "/portals").c_str(), 0700);
  std::ofstream(dir_ + "/bus.conf") << kBusConfig;
  // UseIn has to match the XDG_CURRENT_DESKTOP set in start_frontend, for that is how the frontend
  // picks this backend.
  std::ofstream(dir_ + "/portals/hushlettest.portal")
      << "[portal]\nDBusName=" << kBackendName << "\nInterfaces=" << kShortcuts << ";" << kRemote
      << ";\nUseIn=hushlettest\n";

  const std::string config = "--config-file=" + dir_ + "/bus.conf";
  // The bus chooses its own socket, so its address is known only once printed to the pipe. With
  // --nofork the child stays the daemon itself, and the destructor's signal reaches it.
  bus_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, nullptr, "dbus-daemon", "--nofork", config.c_str(),
                          "--print-address=1", nullptr);
  if (!bus_) throw std::runtime_error("dbus-daemon did not start");
  address_ = read_line(g_subprocess_get_stdout_pipe(bus_));
  if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");

  // The thread captures this promise by reference; the wait below keeps the constructor's frame
  // alive until it is set.
  std::promise<void> ready;
  auto started = ready.get_future();
  backend_thread_ = std::thread([this, &ready] {
    backend_context_ = g_main_context_new();
    // GDBus delivers method calls to the context that is thread-default at registration. Without
    // this push, they would land in the default context and run only while the test pumps it.
    g_main_context_push_thread_default(backend_context_);
    backend_loop_ = g_main_loop_new(backend_context_, FALSE);
    backend_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    for (const char* name : {kShortcuts, kRemote}) {
      g_dbus_connection_register_object(backend_, kDesktopPath, interface_info(name), &kVTable, this, nullptr,
                                        nullptr);
    }
    GDBusNodeInfo* daemon = g_dbus_node_info_new_for_xml(kDaemonXml, nullptr);
    g_dbus_connection_register_object(backend_, "/kglobalaccel", daemon->interfaces[0], &kDaemonVTable, this,
                                      nullptr, nullptr);
    // Each registration holds its own reference to the interface, so the parsed node can go now.
    g_dbus_node_info_unref(daemon);
    // The names are requested after the objects are registered, so anyone who sees a name can
    // already call what is behind it.
    for (const char* name : {kBackendName, "org.kde.kglobalaccel"}) {
      GVariant* reply = g_dbus_connection_call_sync(backend_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", name, 4u), nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
    }
    ready.set_value();
    g_main_loop_run(backend_loop_);
    g_main_context_pop_thread_default(backend_context_);
  });
  started.wait();

  // A connection separate from the backend's, so the test talks to the portal as an ordinary
  // client on the bus.
  client_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!client_) throw std::runtime_error("no client connection to the private bus");
  // Comes last because it polls through client_ and the frontend looks for the backend.
  start_frontend();
}

// The frontend goes first, as stopping it unregisters sessions on backend_. The thread is joined
// before backend_ is closed and the nodes are freed, so no handler can still be using them.
FakeDesktop::~FakeDesktop() {
  stop_frontend();
  if (client_) g_object_unref(client_);
  if (backend_loop_) g_main_loop_quit(backend_loop_);
  if (backend_thread_.joinable()) backend_thread_.join();
  if (backend_) {
    g_dbus_connection_close_sync(backend_, nullptr, nullptr);
    g_object_unref(backend_);
  }
  if (backend_loop_) g_main_loop_unref(backend_loop_);
  for (auto& [name, node] : nodes_) g_dbus_node_info_unref(node);
  if (backend_context_) g_main_context_unref(backend_context_);
  if (bus_) {
    g_subprocess_send_signal(bus_, SIGTERM);
    g_subprocess_wait(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  // A folder is removed only when empty, so any new file written under dir_ has to be listed here
  // too.
  for (const char* file : {"/portals/hushlettest.portal", "/bus.conf", "/frontend.log"}) {
    g_remove((dir_ + file).c_str());
  }
  g_rmdir((dir_ + "/portals").c_str());
  g_rmdir(dir_.c_str());
}

// The environment points the frontend at the private bus and the test's own .portal folder, and
// hides any real display. Starting the process is not enough: it returns only once the portal's
// name is owned, or throws after 15 seconds.
void FakeDesktop::start_frontend() {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_setenv(launcher, "DBUS_SESSION_BUS_ADDRESS", address_.c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "XDG_DESKTOP_PORTAL_DIR", (dir_ + "/portals").c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "XDG_CURRENT_DESKTOP", "hushlettest", TRUE);
  g_subprocess_launcher_setenv(launcher, "GSETTINGS_BACKEND", "memory", TRUE);
  g_subprocess_launcher_unsetenv(launcher, "DISPLAY");
  g_subprocess_launcher_unsetenv(launcher, "WAYLAND_DISPLAY");
  g_subprocess_launcher_set_stderr_file_path(launcher, (dir_ + "/frontend.log").c_str());
  frontend_ = g_subprocess_launcher_spawn(launcher, nullptr, "/usr/libexec/xdg-desktop-portal", "-r", nullptr);
  g_object_unref(launcher);
  if (!frontend_) throw std::runtime_error("xdg-desktop-portal did not start");
  if (!pump_until([&] { return name_has_owner(client_, "org.freedesktop.portal.Desktop"); },
                  std::chrono::seconds(15))) {
    throw std::runtime_error("xdg-desktop-portal did not take its name");
  }
}

// Does nothing if no frontend is running, so the destructor may call it after a test already has.
// Recorded calls and bound shortcuts are kept, which lets a test start another frontend and see
// what carries over.
void FakeDesktop::stop_frontend() {
  if (!frontend_) return;
  g_subprocess_send_signal(frontend_, SIGTERM);
  g_subprocess_wait(frontend_, nullptr, nullptr);
  g_object_unref(frontend_);
  frontend_ = nullptr;
  // The sessions ended with the frontend that made them.
  std::lock_guard lock(mutex);
  for (auto& [path, id] : session_objects_) g_dbus_connection_unregister_object(backend_, id);
  session_objects_.clear();
}

// Returns a copy, so a test can look through it while the backend thread goes on recording.
std::vector<BackendCall> FakeDesktop::calls() {
  std::lock_guard lock(mutex);
  return calls_;
}

// Takes no lock itself: calls() already does, and the loop works on its copy.
std::vector<std::string> FakeDesktop::methods() {
  std::vector<std::string> names;
  for (const auto& call : calls()) names.push_back(call.method);
  return names;
}

std::vector<std::pair<int, unsigned>> FakeDesktop::keys() {
  std::lock_guard lock(mutex);
  return keys_;
}

std::vector<std::string> FakeDesktop::closed_sessions() {
  std::lock_guard lock(mutex);
  return closed_;
}

// Plays a press or release of a shortcut for the most recently created shortcut session, and does
// nothing if there has been none. The session path is copied out so that the lock is not held
// while sending.
void FakeDesktop::key_event(const std::string& id, bool down) {
  std::string session;
  {
    std::lock_guard lock(mutex);
    if (!shortcut_sessions_.empty()) session = shortcut_sessions_.back();
  }
  if (session.empty()) return;
  g_dbus_connection_emit_signal(backend_, nullptr, kDesktopPath, kShortcuts, down ? "Activated" : "Deactivated",
                                g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(), guint64{0},
                                              g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                nullptr);
  // Waits until the signal has been written to the bus, not until the frontend has passed it on; a
  // test still has to pump for the effect.
  g_dbus_connection_flush_sync(backend_, nullptr, nullptr);
}

void FakeDesktop::record(BackendCall call) {
  std::lock_guard lock(mutex);
  calls_.push_back(std::move(call));
}

void FakeDesktop::add_key(int code, unsigned state) {
  std::lock_guard lock(mutex);
  keys_.emplace_back(code, state);
}

// The registration id is kept because unregistering needs it. Only shortcut sessions join
// shortcut_sessions_, in order of creation, so key_event finds the newest at the back.
void FakeDesktop::add_session(const std::string& path, bool shortcuts) {
  guint id = g_dbus_connection_register_object(backend_, path.c_str(), interface_info(kSession), &kSessionVTable,
                                               this, nullptr, nullptr);
  std::lock_guard lock(mutex);
  session_objects_[path] = id;
  if (shortcuts) shortcut_sessions_.push_back(path);
}

// The path is recorded even if it is unknown. Erasing the entry keeps stop_frontend from
// unregistering the same id a second time.
void FakeDesktop::close_session(const std::string& path) {
  std::lock_guard lock(mutex);
  closed_.push_back(path);
  if (auto it = session_objects_.find(path); it != session_objects_.end()) {
    g_dbus_connection_unregister_object(backend_, it->second);
    session_objects_.erase(it);
  }
}

}  // namespace hushlet::testing
