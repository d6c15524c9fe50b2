/*
 * Publishes the tray icon as a D-Bus object and keeps track of whether a panel shows it. Starting
 * exports the object, takes a bus name and then watches the watcher service; from there everything
 * runs in callbacks on the main loop. Each change of watcher or host leads to a refresh, which
 * asks whether a host exists, registers with the watcher if needed and passes the outcome to the
 * owner's hosted handler. The callbacks hold a raw pointer to the item, so destruction has to cut
 * them all off.
 */
#include "shell/gtk/tray/tray_sni.h"

#include <unistd.h>

namespace hushlet::shell::gtk {
namespace {

// Registration sends just our bus name, so hosts look for the item at this conventional path.
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
// Also the longest that start can block the main thread while it requests the name.
constexpr int kCallTimeoutMs = 5000;

// GDBus checks incoming calls against this description before our handlers run. A type changed
// here must change in on_property too, and a method added here needs a branch in on_method, or it
// is answered and then ignored.
constexpr char kIntrospection[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed on first use and kept for the life of the process. If parsing fails the null is kept as
// well, so every later start fails the same way.
GDBusInterfaceInfo* interface_info() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node ? node->interfaces[0] : nullptr;
}

// Frees the error, so the caller's pointer is stale afterwards; callers return at once.
std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// Callbacks test this before touching their user data, because a cancelled call means the item may
// already be gone.
bool cancelled(GError* error) { return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

}  // namespace

// Process 4321 gets the name org.kde.StatusNotifierItem-4321-1. The last number is fixed, so a
// process can have one item at a time.
StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, SniProperties props, SniHandlers handlers)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      props_(std::move(props)),
      handlers_(std::move(handlers)),
      bus_name_("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1"),
      cancellable_(g_cancellable_new()) {
  // The pixmaps arrive as a floating reference. Without sinking it, the first property reply would
  // consume the variant and leave later reads with freed memory.
  g_variant_ref_sink(props_.pixmaps);
}

// Also runs when start gave up halfway, so each step is undone only if its id or flag shows that
// it happened.
StatusNotifierItem::~StatusNotifierItem() {
  // Replies still in flight hold `this`: cancelling makes their callbacks return untouched.
  g_cancellable_cancel(cancellable_);
  for (unsigned id : host_signal_ids_)
    if (id) g_dbus_connection_signal_unsubscribe(bus_, id);
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
  // Sent without a callback, so no reply can come back to the destroyed item.
  if (name_owned_)
    g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ReleaseName", g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           -1, nullptr, nullptr, nullptr);
  // We go with the process: the reply to the menu click that quit it must still reach the host.
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  g_object_unref(cancellable_);
  g_variant_unref(props_.pixmaps);
  g_object_unref(bus_);
}

Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(GDBusConnection* bus, SniProperties props,
                                                                       SniHandlers handlers) {
  // The callbacks keep this address, so the item lives on the heap and is handed out by pointer.
  // If start fails, the destructor undoes the steps already taken.
  std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem(bus, std::move(props), std::move(handlers)));
  if (auto started = item->start(); !started) return std::unexpected(started.error());
  return item;
}

Result<void> StatusNotifierItem::start() {
  if (!interface_info()) return fail("the status notifier interface cannot be described");
  static const GDBusInterfaceVTable vtable = {&on_method, &on_property, nullptr, {}};
  GError* error = nullptr;
  // Exported before the name is requested, so whoever finds the name also finds an object that
  // answers.
  object_id_ = g_dbus_connection_register_object(bus_, kItemPath, interface_info(), &vtable, this, nullptr, &error);
  if (!object_id_) return fail("the tray icon cannot be exported on D-Bus: " + take_message(error));

  // Owning the name before anyone learns it keeps the watcher's registration from racing it.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", bus_name_.c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) return fail("the tray icon cannot own " + bus_name_ + ": " + take_message(error));
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // Without queueing, another owner gives 3 and a name this connection already holds gives 4. Both
  // fail here before the flag is set, so the destructor does not release a name that this item did
  // not obtain.
  if (result != 1 /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */)
    return fail("the tray icon cannot own " + bus_name_ + ": it is taken");
  name_owned_ = true;

  // A host that comes or goes later (panel restart, a tray added to the desktop) changes who shows us.
  auto on_host_change = +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                            gpointer self) { static_cast<StatusNotifierItem*>(self)->refresh(); };
  const char* signals[] = {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"};
  for (int i = 0; i < 2; ++i)
    host_signal_ids_[i] = g_dbus_connection_signal_subscribe(bus_, kWatcher, kWatcher, signals[i], kWatcherPath,
                                                             nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_host_change, this,
                                                             nullptr);
  // GDBus calls one of the two handlers soon after this, even if the watcher is already running,
  // so start needs no refresh of its own.
  watch_id_ = g_bus_watch_name_on_connection(
      bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char* owner, gpointer p) {
        auto* self = static_cast<StatusNotifierItem*>(p);
        // This is the unique connection name, such as ":1.42". A restarted watcher gets a
        // different one, which is how refresh notices that it must register again.
        self->watcher_owner_ = owner;
        self->refresh();
      },
      +[](GDBusConnection*, const char*, gpointer p) {
        auto* self = static_cast<StatusNotifierItem*>(p);
        self->watcher_owner_.clear();
        // The new watcher knows nothing of us, so the old registration must not count.
        self->registered_with_.clear();
        self->set_hosted(false);
      },
      this, nullptr);
  return {};
}

// Asks the watcher whether a host is there, and registers with it when there is one and we have not
// yet registered with this watcher instance.
void StatusNotifierItem::refresh() {
  // With no watcher there is nobody to ask; its appearance triggers the next refresh.
  if (watcher_owner_.empty()) return;
  g_dbus_connection_call(
      bus_, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable_,
      +[](GObject* source, GAsyncResult* res, gpointer p) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
        // Must come before the user data is used: after cancellation it may point to a destroyed
        // item.
        if (cancelled(error)) return g_error_free(error);
        auto* self = static_cast<StatusNotifierItem*>(p);
        // A watcher without the property is taken at its word that it shows items.
        gboolean host = TRUE;
        if (reply) {
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(value);
          g_variant_unref(value);
          g_variant_unref(reply);
        }
        g_clear_error(&error);
        // A failed read also gets here with host still TRUE, so the registration below decides
        // whether we count as shown.
        if (!host) return self->set_hosted(false);
        // The check for empty matters when the watcher vanishes while a reply is under way: both
        // strings are then empty and would compare equal, reporting a host that is gone.
        if (!self->registered_with_.empty() && self->registered_with_ == self->watcher_owner_)
          return self->set_hosted(true);
        g_dbus_connection_call(
            self->bus_, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
            g_variant_new("(s)", self->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
            self->cancellable_,
            +[](GObject* source, GAsyncResult* res, gpointer p) {
              GError* error = nullptr;
              GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
              if (cancelled(error)) return g_error_free(error);
              auto* self = static_cast<StatusNotifierItem*>(p);
              if (reply) {
                g_variant_unref(reply);
                // Remembered only on success, so a failed registration is tried again at the next
                // refresh.
                self->registered_with_ = self->watcher_owner_;
              }
              // The reply has already been released; only whether it was null is read here.
              self->set_hosted(reply != nullptr);
              g_clear_error(&error);
            },
            self);
      },
      this);
}

// Refreshes often bring the same answer again, and the handler hears of changes alone. The value
// is stored before the call, so a nested report of the same state stops at the first line.
void StatusNotifierItem::set_hosted(bool hosted) {
  if (hosted_ == static_cast<int>(hosted)) return;
  hosted_ = hosted;
  if (handlers_.hosted) handlers_.hosted(hosted);
}

void StatusNotifierItem::on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                   GVariant* args, GDBusMethodInvocation* call, gpointer p) {
  auto* self = static_cast<StatusNotifierItem*>(p);
  gint32 x = 0, y = 0;
  // Scroll carries an integer and a string, so it skips this, is answered below and has no further
  // effect. Reading it as two integers would be a type error.
  if (g_variant_is_of_type(args, G_VARIANT_TYPE("(ii)"))) g_variant_get(args, "(ii)", &x, &y);
  // Answer first: the handlers may show windows or end the program.
  g_dbus_method_invocation_return_value(call, nullptr);
  const std::string_view name = method;
  // Nothing touches the item after a handler returns, since the handler may have destroyed it.
  if (name == "Activate" && self->handlers_.activate)
    self->handlers_.activate();
  else if (name == "SecondaryActivate" && self->handlers_.secondary_activate)
    self->handlers_.secondary_activate();
  else if (name == "ContextMenu" && self->handlers_.context_menu)
    self->handlers_.context_menu(x, y);
}

GVariant* StatusNotifierItem::on_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                          GError**, gpointer p) {
  auto* self = static_cast<StatusNotifierItem*>(p);
  const std::string_view prop = name;
  auto empty_pixmaps = [] { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); };
  if (prop == "Category") return g_variant_new_string("ApplicationStatus");
  if (prop == "Id") return g_variant_new_string(self->props_.id.c_str());
  if (prop == "Title") return g_variant_new_string("");  // no title text beside the icon
  if (prop == "Status") return g_variant_new_string("Active");
  if (prop == "WindowId") return g_variant_new_int32(0);
  // GDBus releases the value it is given, so it gets an extra reference and ours stays for the
  // next read.
  if (prop == "IconPixmap") return g_variant_ref(self->props_.pixmaps);
  if (prop == "OverlayIconPixmap" || prop == "AttentionIconPixmap") return empty_pixmaps();
  // The fields are icon name, icon pixels, title and text; our tooltip goes in as the title.
  if (prop == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), self->props_.tooltip.c_str(), "");
  // Tells the host that the item is more than a menu, so a primary click should arrive as
  // Activate.
  if (prop == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  // Has to be the path at which the dbusmenu server was exported on this same connection.
  if (prop == "Menu") return g_variant_new_object_path(self->props_.menu_path.c_str());
  // Every property left over is declared as a string. A new one of another type needs its own
  // branch above, or its reply would not match the description.
  return g_variant_new_string("");  // the icon names and theme path: we send pixels instead
}

}  // namespace hushlet::shell::gtk
