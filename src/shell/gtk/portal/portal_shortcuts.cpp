#include "shell/gtk/portal/portal_shortcuts.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shell/gtk/portal/portal_call.h"
#include "shell/gtk/portal/portal_names.h"

namespace hushlet::shell::gtk {

namespace {

using std::chrono::milliseconds;

constexpr char kInterface[] = "org.freedesktop.portal.GlobalShortcuts";
constexpr char kSessionInterface[] = "org.freedesktop.portal.Session";
constexpr char kDescription[] = "Share the selected text as a one-time link";
constexpr char kPending[] = "the desktop hasn't confirmed it yet";

// A held key is reported again every 30-40 ms, after the keyboard's repeat delay (500 ms on
// GNOME, 600 ms on Plasma by default). GNOME sends no Deactivated when a modifier is let go
// before the key, so a press with no report for this long has ended.
constexpr milliseconds kPressEnds{1000};

GVariant* shortcut_list(const std::string& id, const std::string& trigger) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(kDescription));
  g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&list, "(sa{sv})", id.c_str(), &props);
  return g_variant_builder_end(&list);
}

GVariant* options(const std::string& token) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  return g_variant_builder_end(&builder);
}

// A hotkey as Qt names keys (KDE's shortcut daemon takes them so): the key's code with the
// modifier bits. Nothing for keys not named here.
std::optional<gint32> qt_key(const Hotkey& hotkey) {
  const std::string& code = hotkey.code;
  gint32 key = 0;
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    key = code[3];
  } else if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
    key = code[5];
  } else if (code == "Space") {
    key = 0x20;
  } else if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F' &&
             std::all_of(code.begin() + 1, code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const int n = std::stoi(code.substr(1));
    if (n < 1 || n > 35) return std::nullopt;
    key = 0x01000030 + n - 1;
  } else {
    return std::nullopt;
  }
  if (hotkey.modifiers & kShift) key |= 0x02000000;
  if (hotkey.modifiers & kControl) key |= 0x04000000;
  if (hotkey.modifiers & kAlt) key |= 0x08000000;
  if (hotkey.modifiers & kSuper) key |= 0x10000000;
  return key;
}

// Plasma 6.3 reports keys another application already holds as our shortcut's trigger all the
// same, and the shortcut never fires. Where KDE's shortcut daemon runs, it says who holds the
// keys: anyone but us is another application. We are our shortcut's id in a component named after
// the app id, or after the session's token where the portal knows no id. No daemon, or keys it
// cannot be asked about: no.
bool keys_held_elsewhere(GDBusConnection* bus, const std::string& app_id, const Hotkey& hotkey,
                         const std::string& shortcut_id) {
  const auto key = qt_key(hotkey);
  if (!key) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel",
                                                "getGlobalShortcutsByKey", g_variant_new("(i)", *key),
                                                G_VARIANT_TYPE("(a(ssssssaiai))"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                1000, nullptr, nullptr);
  if (!reply) return false;
  GVariantIter* holders = nullptr;
  g_variant_get(reply, "(a(ssssssaiai))", &holders);
  const gchar *action = nullptr, *component = nullptr;
  bool elsewhere = false;
  while (g_variant_iter_loop(holders, "(&s&s&s&s&s&s@ai@ai)", &action, nullptr, &component, nullptr, nullptr, nullptr,
                             nullptr, nullptr)) {
    if (shortcut_id != action && app_id != component) elsewhere = true;
  }
  g_variant_iter_free(holders);
  g_variant_unref(reply);
  return elsewhere;
}

class PortalShortcuts final : public GlobalHotkeyService {
 public:
  PortalShortcuts(MainThread& main_thread, HotkeyHandler handler, RegistrationHandler settled, GDBusConnection* bus,
                  PortalWaits waits, std::string app_id)
      : main_thread_(main_thread), handler_(std::move(handler)), settled_(std::move(settled)),
        bus_(G_DBUS_CONNECTION(g_object_ref(bus))), waits_(waits), app_id_(std::move(app_id)),
        cancel_(g_cancellable_new()) {
    // Activated and Deactivated are sent to the session's owner only; the session path tells ours.
    activated_ = g_dbus_connection_signal_subscribe(bus_, nullptr, kInterface, "Activated", kPortalObjectPath,
                                                    nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_key, this, nullptr);
    deactivated_ = g_dbus_connection_signal_subscribe(bus_, nullptr, kInterface, "Deactivated", kPortalObjectPath,
                                                      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_key, this, nullptr);
    closed_ = g_dbus_connection_signal_subscribe(bus_, nullptr, kSessionInterface, "Closed", nullptr, nullptr,
                                                 G_DBUS_SIGNAL_FLAGS_NONE, on_closed, this, nullptr);
    watch_ = g_bus_watch_name_on_connection(bus_, kPortalBusName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared,
                                            on_vanished, this, nullptr);
  }

  ~PortalShortcuts() override {
    g_cancellable_cancel(cancel_);
    if (background_.joinable()) background_.join();
    *alive_ = false;
    if (press_timer_) g_source_remove(press_timer_);
    g_bus_unwatch_name(watch_);
    g_dbus_connection_signal_unsubscribe(bus_, activated_);
    g_dbus_connection_signal_unsubscribe(bus_, deactivated_);
    g_dbus_connection_signal_unsubscribe(bus_, closed_);
    close_session(take_session());
    g_object_unref(cancel_);
    g_object_unref(bus_);
  }

  // The session stays: the desktop keeps what it bound, and registering the same hotkey again
  // (the settings view rechecks each time it opens) asks nothing. Only its key events stop counting.
  Result<void> remove_all() override {
    std::lock_guard lock(mutex_);
    active_.reset();
    return {};
  }

  Result<void> register_hotkey(const Hotkey& hotkey) override {
    auto trigger = shortcut_trigger(hotkey);
    if (!trigger) return fail("the desktop has no name for the key " + hotkey.code);
    Wanted wanted{hotkey, shortcut_id(*trigger), *trigger};
    {
      std::lock_guard lock(mutex_);
      active_ = wanted;
      if (!session_.empty() && bound_id_ == wanted.id) return {};
      // Already put to the desktop, which may be asking the user: the answer comes through
      // `settled`, so a worker (the settings view's recheck) is not held until the user answers.
      if (asking_id_ == wanted.id) return fail(kPending);
    }
    // The desktop may ask the user first (GNOME's dialog), and the main thread must not wait on a
    // dialog: from there the bind goes on in the background and reports when it settles.
    if (main_thread_.is_main_thread()) {
      bind_in_background(wanted);
      return fail(kPending);
    }
    return bind(wanted);
  }

  bool answer_pending() override { return answer_pending_.load(); }

 private:
  struct Wanted {
    Hotkey hotkey;
    std::string id;
    std::string trigger;
  };

  // A new session and BindShortcuts on it, every time: frontends from 1.16.1 drop shortcuts
  // named at CreateSession, and some desktops deliver key events only for shortcuts bound in the
  // session at hand. Whether it is bound is read from what the desktop reports back, never from
  // the response code alone: GNOME 48.0 answers code 2 to a bind it made.
  Result<void> bind(const Wanted& wanted) {
    std::lock_guard one_at_a_time(bind_mutex_);
    close_session(take_session());
    auto session = create_session(wanted);
    if (!session) return fail(session.error());
    auto bound = call_portal(bus_, kInterface, "BindShortcuts", [&](const std::string& token) {
      return g_variant_new("(o@a(sa{sv})s@a{sv})", session->c_str(), shortcut_list(wanted.id, wanted.trigger), "",
                           options(token));
    }, waits_.user, cancel_);
    if (!bound) {
      close_session(*session);
      return fail(bound.error());
    }
    // Plasma 6.4 answers an accepted bind with no shortcuts: the list after it says what holds.
    // Plasma 6.3 lists keys another application holds as ours all the same: its daemon tells.
    auto listed = call_portal(bus_, kInterface, "ListShortcuts", [&](const std::string& token) {
      return g_variant_new("(o@a{sv})", session->c_str(), options(token));
    }, waits_.call, cancel_);
    auto state = ShortcutState::Missing;
    if (listed && listed->code == 0) state = shortcut_state(listed->results.get(), wanted.id);
    if (state == ShortcutState::Missing) state = shortcut_state(bound->results.get(), wanted.id);
    if (state == ShortcutState::Bound && keys_held_elsewhere(bus_, app_id_, wanted.hotkey, wanted.id)) state = ShortcutState::NoKeys;

    if (state != ShortcutState::Bound) {
      close_session(*session);
      if (bound->code == 1) return fail("it was declined when the desktop asked");
      if (state == ShortcutState::NoKeys) return fail("another app already uses these keys; pick a different combo");
      return fail("the desktop didn't bind it");
    }
    std::lock_guard lock(mutex_);
    session_ = *session;
    bound_id_ = wanted.id;
    return {};
  }

  void bind_in_background(const Wanted& wanted) {
    // One at a time: the one before may be waiting on a dialog, which the newer choice replaces.
    if (background_.joinable()) {
      g_cancellable_cancel(cancel_);
      background_.join();
      g_cancellable_reset(cancel_);
    }
    answer_pending_ = true;
    {
      std::lock_guard lock(mutex_);
      asking_id_ = wanted.id;
    }
    const unsigned round = ++background_round_;
    background_ = std::thread([this, wanted, round, alive = std::weak_ptr<bool>(alive_)] {
      Result<void> outcome = bind(wanted);
      main_thread_.post([this, wanted, round, outcome = std::move(outcome), alive] {
        auto still = alive.lock();
        if (!still || !*still) return;
        // A bind replaced by a newer one reports nothing: the newer one answers.
        if (round != background_round_) return;
        answer_pending_ = false;
        {
          std::lock_guard lock(mutex_);
          asking_id_.clear();
          if (!active_ || active_->id != wanted.id) return;
        }
        if (settled_) settled_(wanted.hotkey, outcome);
      });
    });
  }

  Result<std::string> create_session(const Wanted& wanted) {
    const std::string token = new_portal_token();
    auto response = call_portal(bus_, kInterface, "CreateSession", [&](const std::string& handle_token) {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(handle_token.c_str()));
      g_variant_builder_add(&builder, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
      // Only frontends before 1.16.1 pass this on; Plasma 5.27 binds from it.
      g_variant_builder_add(&builder, "{sv}", "shortcuts", shortcut_list(wanted.id, wanted.trigger));
      return g_variant_new("(a{sv})", &builder);
    }, waits_.call, cancel_);
    if (!response) return fail(response.error());
    if (response->code != 0) return fail("the desktop refused a shortcuts session");
    // A string in xdg-desktop-portal 1.16, an object path in later versions.
    std::string handle = session_path(g_dbus_connection_get_unique_name(bus_), token);
    if (auto value = lookup(response->results.get(), "session_handle")) {
      if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
          g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH)) {
        handle = g_variant_get_string(value.get(), nullptr);
      }
    }
    if (!g_variant_is_object_path(handle.c_str())) return fail("the desktop gave no shortcuts session");
    return handle;
  }

  std::string take_session() {
    std::lock_guard lock(mutex_);
    std::string session = std::move(session_);
    session_.clear();
    bound_id_.clear();
    return session;
  }

  void close_session(const std::string& session) {
    if (session.empty()) return;
    GVariant* reply = g_dbus_connection_call_sync(bus_, kPortalBusName, session.c_str(), kSessionInterface, "Close",
                                                  nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr,
                                                  nullptr);
    if (reply) g_variant_unref(reply);
  }

  // ---- key events, on the main thread -------------------------------------------------------

  void key(bool down) {
    std::optional<Hotkey> hotkey;
    {
      std::lock_guard lock(mutex_);
      if (active_) hotkey = active_->hotkey;
    }
    if (press_timer_) g_source_remove(press_timer_);
    press_timer_ = 0;
    if (down) press_timer_ = g_timeout_add(static_cast<guint>(kPressEnds.count()), on_press_ends, this);
    // A held key is reported again; only the change counts.
    if (down == down_ || !hotkey) return;
    down_ = down;
    handler_(*hotkey, down ? KeyState::Down : KeyState::Up);
  }

  static gboolean on_press_ends(gpointer data) {
    auto* self = static_cast<PortalShortcuts*>(data);
    self->press_timer_ = 0;
    self->key(false);
    return G_SOURCE_REMOVE;
  }

  static void on_key(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                     GVariant* params, gpointer data) {
    auto* self = static_cast<PortalShortcuts*>(data);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar *session = nullptr, *id = nullptr;
    g_variant_get(params, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
    {
      std::lock_guard lock(self->mutex_);
      if (!self->active_ || self->active_->id != id || self->session_ != session) return;
    }
    self->key(std::string_view(signal) == "Activated");
  }

  void forget_session(const std::string& path) {
    {
      std::lock_guard lock(mutex_);
      if (path.empty() ? session_.empty() : session_ != path) return;
      session_.clear();
      bound_id_.clear();
    }
    if (down_) key(false);
  }

  static void on_closed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
                        gpointer data) {
    static_cast<PortalShortcuts*>(data)->forget_session(path);
  }

  static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<PortalShortcuts*>(data);
    // Our session went with the portal.
    std::string session;
    {
      std::lock_guard lock(self->mutex_);
      session = self->session_;
    }
    if (!session.empty()) self->forget_session(session);
    self->lost_ = true;
  }

  // A portal that comes back (restarted, or started again on demand) knows nothing of us: the
  // hotkey in use is bound again so it keeps working without the user doing anything.
  static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<PortalShortcuts*>(data);
    if (!self->lost_) return;
    self->lost_ = false;
    std::optional<Wanted> wanted;
    {
      std::lock_guard lock(self->mutex_);
      wanted = self->active_;
    }
    if (wanted) self->bind_in_background(*wanted);
  }

  MainThread& main_thread_;
  HotkeyHandler handler_;
  RegistrationHandler settled_;
  std::atomic<bool> answer_pending_{false};  // a background bind has yet to report
  GDBusConnection* bus_;
  PortalWaits waits_;
  const std::string app_id_;
  GCancellable* cancel_;
  guint activated_ = 0, deactivated_ = 0, closed_ = 0, watch_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::mutex bind_mutex_;  // one bind at a time, whichever thread asks
  std::mutex mutex_;       // guards the four below
  std::string session_;    // the session's object path; empty when there is none
  std::string bound_id_;   // the shortcut the desktop reported bound in that session
  std::string asking_id_;  // the shortcut a background bind has put to the desktop, until it reports
  std::optional<Wanted> active_;

  // Main thread only.
  std::thread background_;
  unsigned background_round_ = 0;  // counts background binds; only the latest one reports
  guint press_timer_ = 0;
  bool down_ = false;
  bool lost_ = false;
};

}  // namespace

ShortcutState shortcut_state(GVariant* results, const std::string& id) {
  auto list = lookup(results, "shortcuts");
  if (!list || !g_variant_is_of_type(list.get(), G_VARIANT_TYPE("a(sa{sv})"))) return ShortcutState::Missing;
  GVariantIter iter;
  g_variant_iter_init(&iter, list.get());
  const gchar* listed = nullptr;
  GVariant* props = nullptr;
  auto state = ShortcutState::Missing;
  while (g_variant_iter_loop(&iter, "(&s@a{sv})", &listed, &props)) {
    if (id != listed) continue;
    const gchar* trigger = nullptr;
    const bool has_trigger = g_variant_lookup(props, "trigger_description", "&s", &trigger) && trigger[0] != '\0';
    state = has_trigger ? ShortcutState::Bound : ShortcutState::NoKeys;
  }
  return state;
}

std::unique_ptr<GlobalHotkeyService> make_portal_hotkey_service(MainThread& main_thread, HotkeyHandler handler,
                                                               RegistrationHandler settled, GDBusConnection* bus,
                                                               PortalWaits waits, std::string app_id) {
  return std::make_unique<PortalShortcuts>(main_thread, std::move(handler), std::move(settled), bus, waits,
                                           std::move(app_id));
}

}  // namespace hushlet::shell::gtk
