// The Wayland mechanisms against a real compositor (headless sway): what the session probe finds,
// the data-control clipboard read, watched and put back without a focused surface, and a whole
// capture whose copy keystroke comes from the virtual keyboard into a native Wayland GTK app.
// Run inside tests/support/with-wayland-session; wl-copy and wl-paste are the other clients.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "core/capture.h"
#include "shell/gtk/session_probe.h"
#include "shell/gtk/wayland/wayland_client.h"
#include "wayland_desktop.h"

namespace hushlet::testing {
namespace {

using namespace std::chrono_literals;

// Set by main() before the tests run; they all share this one session and its clipboard.
WaylandDesktop* desktop = nullptr;

// Only the eight signature bytes are real PNG; the rest is noise, which suffices where bytes are
// compared and not decoded. The fixed seed gives the same data in each run.
std::string random_png(std::size_t size) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::mt19937 random(11);
  while (png.size() < size) png.push_back(static_cast<char>(random()));
  return png;
}

bool wait_for_change(uint32_t before) { return desktop->wait_for_change(before); }

// A stand-in for the desktop portal on the private bus: the portal object with a `version`
// property for each interface given, on a connection of its own (closed with the object).
class FakePortal {
 public:
  explicit FakePortal(const std::vector<std::pair<std::string, uint32_t>>& interfaces) : interfaces_(interfaces) {
    // A private connection, not GLib's shared one, so closing it makes the bus drop the name and
    // the objects together.
    bus_ = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus_) throw std::runtime_error("no session bus");
    static const GDBusInterfaceVTable vtable{.method_call = nullptr, .get_property = &get_property,
                                             .set_property = nullptr, .padding = {}};
    for (auto& [name, version] : interfaces_) {
      const std::string xml = "<node><interface name='" + name +
                              "'><property name='version' type='u' access='read'/></interface></node>";
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
      // `version` is a reference into interfaces_, and its address is what get_property()
      // receives. The vector must not grow or move after this.
      g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable,
                                        &version, nullptr, nullptr);
      g_dbus_node_info_unref(node);
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // Stays 0 when the call itself fails, so that ends in the same exception as a refused name. 1
    // is the bus's answer for having become the owner.
    guint32 result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    if (result != 1) throw std::runtime_error("the portal's name is taken");
  }
  ~FakePortal() {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

 private:
  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GError**, gpointer data) {
    // One getter serves every interface: `data` already points at the version that belongs to the
    // interface asked about.
    return g_variant_new_uint32(*static_cast<uint32_t*>(data));
  }

  std::vector<std::pair<std::string, uint32_t>> interfaces_;
  GDBusConnection* bus_ = nullptr;
};

// First, before anything could start the real portal on this bus.
TEST(Probe, ReadsThePortalInterfacesVersions) {
  {
    // The inner scope closes this portal before the second one is built. Both want the same name
    // and do not queue for it, so overlapping them would throw.
    FakePortal portal({{"org.freedesktop.portal.GlobalShortcuts", 1}, {"org.freedesktop.portal.RemoteDesktop", 2}});
    const auto caps = shell::gtk::probe_session();
    EXPECT_EQ(caps.global_shortcuts, 1u);
    EXPECT_EQ(caps.remote_desktop, 2u);
  }
  FakePortal portal({{"org.freedesktop.portal.RemoteDesktop", 1}});
  const auto caps = shell::gtk::probe_session();
  EXPECT_EQ(caps.global_shortcuts, 0u) << "an interface the portal lacks";
  EXPECT_EQ(caps.remote_desktop, 1u);
}

TEST(Probe, FindsTheSessionAndTheGlobalsItOffers) {
  const auto caps = shell::gtk::probe_session();
  EXPECT_TRUE(caps.wayland);
  EXPECT_TRUE(caps.seat);
  EXPECT_TRUE(caps.data_control);
  EXPECT_TRUE(caps.virtual_keyboard);
}

TEST(Probe, TheSocketIsNamedUnderTheRuntimeFolderOrByAPath) {
  // Copied, because the setenv calls below may invalidate the pointer getenv returned.
  const std::string name = std::getenv("WAYLAND_DISPLAY");
  const std::string absolute = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + name;
  struct Case {
    const char* value;  // null: unset
    bool reachable;
  };
  const Case cases[] = {{name.c_str(), true}, {absolute.c_str(), true}, {"wayland-none", false},
                        {"/nonexistent/wayland-0", false}, {"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("WAYLAND_DISPLAY", c.value, 1);
    } else {
      unsetenv("WAYLAND_DISPLAY");
    }
    EXPECT_EQ(shell::gtk::connect_wayland() != nullptr, c.reachable);
  }
  // Later tests start wl-copy and wl-paste, which inherit this variable and would not find the
  // compositor without it.
  setenv("WAYLAND_DISPLAY", name.c_str(), 1);
}

TEST(DataControl, ReadsAndWatchesAnotherClientsClipboardWithoutFocus) {
  auto& clipboard = desktop->clipboard();
  // Read before the copy, here and in the tests below. Read afterwards, the count might already
  // include the change, and the wait would run out.
  auto before = clipboard.change_count();
  wl_copy("from another client");
  ASSERT_TRUE(wait_for_change(before));
  EXPECT_EQ(clipboard.read_text(), "from another client");

  before = clipboard.change_count();
  wl_copy(random_png(1000), "image/png");
  ASSERT_TRUE(wait_for_change(before));
  EXPECT_FALSE(clipboard.read_text()) << "an image is no text";
}

TEST(DataControl, PutsEveryFormatBackByteIdentical) {
  auto& clipboard = desktop->clipboard();
  const std::string png = random_png(600'000);  // larger than a pipe's buffer
  auto before = clipboard.change_count();
  wl_copy(png, "image/png");
  ASSERT_TRUE(wait_for_change(before));
  const auto image = clipboard.save();

  before = clipboard.change_count();
  wl_copy("plain words");
  ASSERT_TRUE(wait_for_change(before));
  const auto types = wl_types();
  // Both snapshots exist before either is restored, so the first must hold its own bytes: the
  // client that supplied the image has lost the clipboard by now.
  const auto text = clipboard.save();

  ASSERT_TRUE(clipboard.restore(image));
  const std::string back = wl_paste("image/png");
  EXPECT_EQ(back.size(), png.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print 600,000 bytes; the size check
  // above gives the readable hint.
  EXPECT_TRUE(back == png);

  // Every text type the owner offered, not only the one we read.
  ASSERT_TRUE(clipboard.restore(text));
  EXPECT_EQ(wl_types(), types);
  for (const auto& type : types) EXPECT_EQ(wl_paste(type), "plain words") << type;
}

TEST(DataControl, OurLinkCarriesThePasswordManagerHint) {
  auto& clipboard = desktop->clipboard();
  const auto before = clipboard.change_count();
  ASSERT_TRUE(clipboard.write_text("http://127.0.0.1/n/abc#key", true));
  EXPECT_TRUE(wait_for_change(before)) << "our own change counts too";
  EXPECT_TRUE(wl_types().contains("x-kde-passwordManagerHint"));
  EXPECT_EQ(wl_paste("x-kde-passwordManagerHint"), "secret");
  EXPECT_EQ(wl_paste(), "http://127.0.0.1/n/abc#key");
  EXPECT_EQ(clipboard.read_text(), "http://127.0.0.1/n/abc#key");

  // The second write replaces the whole offer, so the hint type of the first must not linger.
  ASSERT_TRUE(clipboard.write_text("plain", false));
  EXPECT_FALSE(wl_types().contains("x-kde-passwordManagerHint"));
}

TEST(DataControl, AnOwnerThatNeverAnswersCostsOneBoundedWait) {
  auto& clipboard = desktop->clipboard();
  const auto before = clipboard.change_count();
  // wl-copy runs in the background with its output sent away, so the shell prints nothing but the
  // process id from `echo $!`.
  const std::string pid = sh("wl-copy --foreground 'stuck' >/dev/null 2>&1 & echo $!");
  ASSERT_TRUE(wait_for_change(before));
  // A stopped process keeps its connection and so still owns the clipboard, but it cannot write
  // the data it is asked for.
  sh("kill -STOP " + pid);
  const auto start = Clock::now();
  EXPECT_TRUE(clipboard.save().empty());
  // The limit covers the whole save(), however many types the owner offers.
  EXPECT_LT(Clock::now() - start, 7s);
  // SIGKILL ends even a stopped process, so the frozen owner does not stay on for the next tests.
  sh("kill -KILL " + pid);
}

TEST(Capture, TheVirtualKeyboardCopiesFromANativeAppAndTheClipboardComesBack) {
  auto& app = desktop->app;
  ASSERT_TRUE(app.services.input->is_trusted());
  auto before = desktop->clipboard().change_count();
  wl_copy("previous text");
  ASSERT_TRUE(wait_for_change(before));
  const auto types = wl_types();

  WaylandSelectionApp selection("  hello wayland  ");
  // The emitter is shared by all tests, so the events already recorded are counted first. With 3
  // recorded, the new one is the fourth, at index 3.
  const auto sent = desktop->events.events().size();
  capture_selection(app);
  ASSERT_TRUE(desktop->events.wait_for(sent + 1, 2s));
  EXPECT_EQ(desktop->events.events()[sent].name, "hotkey-capture");
  // The surrounding spaces are part of the expectation: the capture passes the selection on
  // untrimmed.
  EXPECT_EQ(desktop->events.events()[sent].payload, "  hello wayland  ");
  EXPECT_EQ(wl_paste(), "previous text");
  EXPECT_EQ(wl_types(), types);
}

TEST(Capture, NothingSelectedSendsNothingAndLeavesTheClipboard) {
  auto& app = desktop->app;
  auto before = desktop->clipboard().change_count();
  wl_copy("kept");
  ASSERT_TRUE(wait_for_change(before));
  WaylandSelectionApp selection("");
  const auto sent = desktop->events.events().size();
  capture_selection(app);
  // A passing run waits the full 300 ms, as only the timeout can show that no event came.
  EXPECT_FALSE(desktop->events.wait_for(sent + 1, 300ms));
  EXPECT_EQ(wl_paste(), "kept");
}

}  // namespace
}  // namespace hushlet::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A child that dies early must not take the test runner with it through a broken pipe.
  signal(SIGPIPE, SIG_IGN);
  // Lives in main(), so it is built before the first test and outlasts the last one. Its
  // constructor throws without data-control or a virtual keyboard, in which case no test runs at
  // all.
  hushlet::testing::WaylandDesktop session;
  hushlet::testing::desktop = &session;
  return RUN_ALL_TESTS();
}
