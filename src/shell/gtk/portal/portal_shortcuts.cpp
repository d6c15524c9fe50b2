#include "shell/gtk/portal/portal_shortcuts.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "shell/gtk/portal/portal_call.h"
#include "shell/gtk/portal/portal_names.h"

namespace hushlet::shell::gtk {

namespace {

constexpr char kInterface[] = "org.freedesktop.portal.GlobalShortcuts";
constexpr char kSessionInterface[] = "org.freedesktop.portal.Session";
// One session at a time, always under this token, so its path is the same all run long.
constexpr char kSessionToken[] = "hushlet_shortcuts";
constexpr char kDescription[] = "Share the selected text as a one-time link";

using Ids = std::vector<std::string>;

// The ids of an a(sa{sv}) list of shortcuts in a Response's results.
Ids shortcut_ids(GVariant* results) {
  Ids ids;
  auto list = lookup(results, "shortcuts");
  if (!list || !g_variant_is_of_type(list.get(), G_VARIANT_TYPE("a(sa{sv})"))) return ids;
  GVariantIter iter;
  g_variant_iter_init(&iter, list.get());
  const gchar* id = nullptr;
  GVariant* props = nullptr;
  while (g_variant_iter_loop(&iter, "(&s@a{sv})", &id, &props)) ids.emplace_back(id);
  return ids;
}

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

bool contains(const Ids& ids, const std::string& id) { return std::ranges::find(ids, id) != ids.end(); }

class PortalShortcuts final : public GlobalHotkeyService {
 public:
  PortalShortcuts(MainThread& main_thread, HotkeyHandler handler, GDBusConnection* bus, PortalWaits waits)
      : main_thread_(main_thread), handler_(std::move(handler)), bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
        waits_(waits) {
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
    g_bus_unwatch_name(watch_);
    g_dbus_connection_signal_unsubscribe(bus_, activated_);
    g_dbus_connection_signal_unsubscribe(bus_, deactivated_);
    g_dbus_connection_signal_unsubscribe(bus_, closed_);
    close_session();
    g_object_unref(bus_);
  }

  // The session stays: the desktop keeps what it bound, and the next registration of the same
  // hotkey finds it without asking the user again. Only its key events stop counting.
  Result<void> remove_all() override {
    return main_thread_.run_sync([this] {
      active_.reset();
      down_ = false;
    });
  }

  Result<void> register_hotkey(const Hotkey& hotkey) override {
    return main_thread_.run_sync_result([&] { return add(hotkey); });
  }

 private:
  struct Active {
    Hotkey hotkey;
    std::string id;
    std::string trigger;
  };

  Result<void> add(const Hotkey& hotkey) {
    auto trigger = shortcut_trigger(hotkey);
    if (!trigger) return fail("the desktop has no name for the key " + hotkey.code);
    Active wanted{hotkey, shortcut_id(*trigger), *trigger};
    if (auto bound = bind(wanted); !bound) return bound;
    active_ = std::move(wanted);
    return {};
  }

  // Plasma binds what CreateSession names and opens its settings on BindShortcuts; GNOME binds
  // through BindShortcuts and asks the user. So: name the shortcut at CreateSession, list what is
  // bound, and only when ours is missing ask through BindShortcuts: once per user choice.
  Result<void> bind(const Active& wanted) {
    if (!session_.empty() && session_shortcut_ != wanted.id) close_session();
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (session_.empty()) {
        if (auto made = create_session(wanted); !made) return made;
      }
      auto listed = call_with_ids("ListShortcuts", waits_.call, [&](const std::string& token) {
        return g_variant_new("(o@a{sv})", session_.c_str(), options(token));
      });
      if (!listed) return fail(listed.error());
      if (contains(*listed, wanted.id)) return {};
      if (!bind_tried_) {
        bind_tried_ = true;
        auto bound = call_with_ids("BindShortcuts", waits_.user, [&](const std::string& token) {
          return g_variant_new("(o@a(sa{sv})s@a{sv})", session_.c_str(), shortcut_list(wanted.id, wanted.trigger), "",
                               options(token));
        });
        if (!bound) return fail(bound.error());
        if (contains(*bound, wanted.id)) return {};
        return fail("the desktop did not bind the shortcut");
      }
      // A session takes one BindShortcuts: asking again needs a new one.
      close_session();
    }
    return fail("the desktop did not bind the shortcut");
  }

  static GVariant* options(const std::string& token) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    return g_variant_builder_end(&builder);
  }

  Result<void> create_session(const Active& wanted) {
    auto response = call_portal(bus_, kInterface, "CreateSession", [&](const std::string& token) {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      g_variant_builder_add(&builder, "{sv}", "session_handle_token", g_variant_new_string(kSessionToken));
      g_variant_builder_add(&builder, "{sv}", "shortcuts", shortcut_list(wanted.id, wanted.trigger));
      return g_variant_new("(a{sv})", &builder);
    }, waits_.call);
    if (!response) return fail(response.error());
    if (response->code != 0) return fail("the desktop refused a shortcuts session");
    // A string in xdg-desktop-portal 1.16, an object path in later versions.
    std::string handle = session_path(g_dbus_connection_get_unique_name(bus_), kSessionToken);
    if (auto value = lookup(response->results.get(), "session_handle")) {
      if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
          g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH)) {
        handle = g_variant_get_string(value.get(), nullptr);
      }
    }
    if (!g_variant_is_object_path(handle.c_str())) return fail("the desktop gave no shortcuts session");
    session_ = handle;
    session_shortcut_ = wanted.id;
    bind_tried_ = false;
    return {};
  }

  Result<Ids> call_with_ids(const char* method, std::chrono::milliseconds wait,
                            const std::function<GVariant*(const std::string&)>& args) {
    auto response = call_portal(bus_, kInterface, method, args, wait);
    if (!response) return fail(response.error());
    if (response->code == 1) return fail("the shortcut was not allowed");
    if (response->code != 0) return fail("the desktop could not bind the shortcut");
    return shortcut_ids(response->results.get());
  }

  void close_session() {
    if (session_.empty()) return;
    GVariant* reply = g_dbus_connection_call_sync(bus_, kPortalBusName, session_.c_str(), kSessionInterface, "Close",
                                                  nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr,
                                                  nullptr);
    if (reply) g_variant_unref(reply);
    forget_session();
  }

  void forget_session() {
    session_.clear();
    session_shortcut_.clear();
    bind_tried_ = false;
    if (down_ && active_) {
      down_ = false;
      handler_(active_->hotkey, KeyState::Up);
    }
    down_ = false;
  }

  static void on_key(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                     GVariant* params, gpointer data) {
    auto* self = static_cast<PortalShortcuts*>(data);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar *session = nullptr, *id = nullptr;
    g_variant_get(params, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
    if (!self->active_ || self->session_ != session || self->active_->id != id) return;
    const bool down = std::string_view(signal) == "Activated";
    // A held key may be reported again; only the change counts.
    if (down == self->down_) return;
    self->down_ = down;
    Hotkey hotkey = self->active_->hotkey;
    self->handler_(hotkey, down ? KeyState::Down : KeyState::Up);
  }

  static void on_closed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
                        gpointer data) {
    auto* self = static_cast<PortalShortcuts*>(data);
    if (self->session_ == path) self->forget_session();
  }

  static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<PortalShortcuts*>(data);
    // Our session went with the portal.
    self->forget_session();
    self->lost_ = true;
  }

  // A portal that comes back (restarted, or started again on demand) knows nothing of us: the
  // hotkey in use is bound again so it keeps working without the user doing anything.
  static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<PortalShortcuts*>(data);
    if (!self->lost_) return;
    self->lost_ = false;
    if (self->active_ && !self->bind(*self->active_)) self->active_.reset();
  }

  MainThread& main_thread_;
  HotkeyHandler handler_;
  GDBusConnection* bus_;
  PortalWaits waits_;
  guint activated_ = 0, deactivated_ = 0, closed_ = 0, watch_ = 0;
  // Main thread only.
  std::string session_;           // the session's object path; empty when there is none
  std::string session_shortcut_;  // the shortcut id it was made for
  bool bind_tried_ = false;
  std::optional<Active> active_;
  bool down_ = false;
  bool lost_ = false;
};

}  // namespace

std::unique_ptr<GlobalHotkeyService> make_portal_hotkey_service(MainThread& main_thread, HotkeyHandler handler,
                                                               GDBusConnection* bus, PortalWaits waits) {
  return std::make_unique<PortalShortcuts>(main_thread, std::move(handler), bus, waits);
}

}  // namespace hushlet::shell::gtk
