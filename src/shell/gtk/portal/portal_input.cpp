#include "shell/gtk/portal/portal_input.h"

#include <linux/input-event-codes.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "shell/gtk/keyboard/key_synthesizer.h"
#include "shell/gtk/portal/portal_call.h"
#include "shell/gtk/portal/portal_names.h"
#include "shell/gtk/portal/restore_token.h"

namespace hushlet::shell::gtk {

namespace {

constexpr char kInterface[] = "org.freedesktop.portal.RemoteDesktop";
constexpr char kSessionInterface[] = "org.freedesktop.portal.Session";
constexpr uint32_t kKeyboard = 1;
constexpr uint32_t kPersistUntilRevoked = 2;
// After the hotkey is reported up, the time the user's other keys get to come up before Control+C
// is typed: Plasma reports the release at the first key let go, usually a modifier, and GNOME at
// the main key's, and keys still held merge with ours. Both report it within 7 ms of that key
// (bench/wayland_capture/settle.mjs); the rest leaves the other keys of the chord time to go up.
constexpr std::chrono::milliseconds kReleaseSettle{200};
// Modifiers the user may still hold from the hotkey; Control's left key is pressed next anyway.
constexpr int kHeldModifiers[] = {KEY_LEFTSHIFT, KEY_RIGHTSHIFT, KEY_LEFTALT, KEY_RIGHTALT,
                                  KEY_LEFTMETA,  KEY_RIGHTMETA,  KEY_RIGHTCTRL};

GVariant* options_with(const std::string& token) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  return g_variant_builder_end(&builder);
}

class PortalInput final : public KeySynthesizer {
 public:
  PortalInput(GDBusConnection* bus, unsigned version, std::filesystem::path token_file, PortalWaits waits)
      : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), version_(version), token_file_(std::move(token_file)),
        waits_(waits) {
    closed_ = g_dbus_connection_signal_subscribe(bus_, nullptr, kSessionInterface, "Closed", nullptr, nullptr,
                                                 G_DBUS_SIGNAL_FLAGS_NONE, on_closed, this, nullptr);
    watch_ = g_bus_watch_name_on_connection(bus_, kPortalBusName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                            on_vanished, this, nullptr);
    // Consent given in an earlier run comes back without a dialog; without a token nothing is
    // asked until the user acts.
    if (version_ >= 2 && read_restore_token(token_file_)) (void)request_trust();
  }

  ~PortalInput() override {
    {
      std::lock_guard lock(mutex_);
      release_held();
    }
    // A consent dialog may still be open: stop waiting for it.
    g_cancellable_cancel(cancel_);
    if (worker_.joinable()) worker_.join();
    g_object_unref(cancel_);
    g_bus_unwatch_name(watch_);
    g_dbus_connection_signal_unsubscribe(bus_, closed_);
    close_session();
    g_object_unref(bus_);
  }

  bool is_trusted() override {
    std::lock_guard lock(mutex_);
    return granted();
  }

  Result<void> request_trust() override {
    std::lock_guard lock(mutex_);
    if (granted() || connecting_) return {};
    connecting_ = true;
    if (worker_.joinable()) worker_.join();  // the last attempt has ended: connecting_ was false
    worker_ = std::thread([this] { connect(); });
    return {};
  }

  // The portal cannot tell which keys the user holds; the capture waits for the hotkey's release
  // (Deactivated) instead, and post_key lets go of the modifiers before Control+C.
  uint8_t held_modifiers() override { return 0; }
  std::chrono::milliseconds release_settle() override { return kReleaseSettle; }

 private:
  bool send_key(SynthKey key, unsigned code, bool down) override {
    if (!granted()) return false;
    if (key == SynthKey::Control && down) {
      // A Shift or Alt still held would turn Control+C into another combination. Compositors
      // that refuse an injected release (GNOME) ignore these; the others (KWin) let go.
      for (int modifier : kHeldModifiers) (void)notify(modifier, false);
    }
    return notify(static_cast<int>(code), down);
  }

  void send_releases(const std::set<unsigned>& codes) override {
    if (!granted()) return;
    for (unsigned code : codes) (void)notify(static_cast<int>(code), false);
  }

  bool granted() const { return !session_.empty() && (devices_ & kKeyboard); }

  bool notify(int code, bool down) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kPortalBusName, kPortalObjectPath, kInterface, "NotifyKeyboardKeycode",
        g_variant_new("(o@a{sv}iu)", session_.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), code,
                      down ? 1u : 0u),
        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(waits_.call.count()), nullptr, nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }

  // On the worker thread: create a session, choose the keyboard, start it (where the desktop
  // shows its dialog). Only a session that the user granted a keyboard on is kept.
  void connect() {
    std::string session;
    uint32_t devices = 0;
    auto outcome = start_session(session, devices);
    std::lock_guard lock(mutex_);
    connecting_ = false;
    if (outcome && (devices & kKeyboard)) {
      session_ = session;
      devices_ = devices;
      // GNOME drops the first key of a new input session (Control+C arrived as a plain "c"): a
      // Shift pressed and released, which types nothing, takes that place.
      (void)notify(KEY_LEFTSHIFT, true);
      (void)notify(KEY_LEFTSHIFT, false);
      return;
    }
    if (!session.empty()) close(session);
  }

  Result<void> start_session(std::string& session, uint32_t& devices) {
    // A new token per attempt: the session of a refused attempt may still be closing.
    const std::string session_token = new_portal_token();
    auto created = call_portal(bus_, kInterface, "CreateSession", [&](const std::string& token) {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      g_variant_builder_add(&builder, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
      return g_variant_new("(a{sv})", &builder);
    }, waits_.call, cancel_);
    if (!created) return fail(created.error());
    if (created->code != 0) return fail("the desktop refused an input session");
    session = session_path(g_dbus_connection_get_unique_name(bus_), session_token);
    if (auto value = lookup(created->results.get(), "session_handle")) {
      if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
          g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH)) {
        session = g_variant_get_string(value.get(), nullptr);
      }
    }
    if (!g_variant_is_object_path(session.c_str())) {
      session.clear();
      return fail("the desktop gave no input session");
    }

    const auto stored = version_ >= 2 ? read_restore_token(token_file_) : std::nullopt;
    auto selected = call_portal(bus_, kInterface, "SelectDevices", [&](const std::string& token) {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      g_variant_builder_add(&builder, "{sv}", "types", g_variant_new_uint32(kKeyboard));
      if (version_ >= 2) {
        g_variant_builder_add(&builder, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
        if (stored) g_variant_builder_add(&builder, "{sv}", "restore_token", g_variant_new_string(stored->c_str()));
      }
      return g_variant_new("(o@a{sv})", session.c_str(), g_variant_builder_end(&builder));
    }, waits_.call, cancel_);
    if (!selected) return fail(selected.error());
    if (selected->code != 0) return fail("the desktop refused the keyboard");

    auto started = call_portal(bus_, kInterface, "Start", [&](const std::string& token) {
      return g_variant_new("(os@a{sv})", session.c_str(), "", options_with(token));
    }, waits_.consent, cancel_);
    if (!started) return fail(started.error());
    if (started->code != 0) {
      // Refused: a stored token no longer stands for the user's answer.
      if (stored) forget_restore_token(token_file_);
      return fail("the user did not allow input");
    }
    if (auto value = lookup(started->results.get(), "devices");
        value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) {
      devices = g_variant_get_uint32(value.get());
    }
    // Each token is good for one restore: keep the newest for the next run.
    if (auto value = lookup(started->results.get(), "restore_token");
        value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) {
      (void)write_restore_token(token_file_, g_variant_get_string(value.get(), nullptr));
    }
    return {};
  }

  void close(const std::string& session) {
    GVariant* reply = g_dbus_connection_call_sync(bus_, kPortalBusName, session.c_str(), kSessionInterface, "Close",
                                                  nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr,
                                                  nullptr);
    if (reply) g_variant_unref(reply);
  }

  void close_session() {
    std::lock_guard lock(mutex_);
    if (!session_.empty()) close(session_);
    forget();
  }

  void forget() {
    session_.clear();
    devices_ = 0;
    forget_held();
  }

  static void on_closed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
                        gpointer data) {
    auto* self = static_cast<PortalInput*>(data);
    std::lock_guard lock(self->mutex_);
    if (self->session_ == path) self->forget();
  }

  static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<PortalInput*>(data);
    std::lock_guard lock(self->mutex_);
    self->forget();
  }

  GDBusConnection* bus_;
  const unsigned version_;
  const std::filesystem::path token_file_;
  const PortalWaits waits_;
  guint closed_ = 0, watch_ = 0;
  // Guarded by mutex_: capture threads, the worker and the main loop meet there.
  std::string session_;
  uint32_t devices_ = 0;
  bool connecting_ = false;
  std::thread worker_;
  GCancellable* cancel_ = g_cancellable_new();
};

}  // namespace

std::unique_ptr<InputSynthesizer> make_remote_desktop_input(GDBusConnection* bus, unsigned version,
                                                    std::filesystem::path token_file, PortalWaits waits) {
  return std::make_unique<PortalInput>(bus, version, std::move(token_file), waits);
}

}  // namespace hushlet::shell::gtk
