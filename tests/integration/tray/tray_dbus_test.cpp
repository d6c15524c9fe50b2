// The GTK tray as a panel sees it. tray_probe runs the real backend with the core's handlers on the
// private session bus; this test plays the StatusNotifierWatcher and host, calls the item and its
// menu over D-Bus, and uses trayer (a real XEmbed tray) plus xdotool for the GtkStatusIcon fallback.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <unistd.h>

#include "shell/gtk/tray/tray.h"
#include "core/tray.h"

namespace {

constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kItem[] = "org.kde.StatusNotifierItem";

// Runs the default main context on the calling thread until done() holds. The callbacks of Probe
// and FakeWatcher are delivered only by this kind of iteration, so a plain sleep in a test would
// freeze them. The condition is tested before the clock, and the iteration never blocks, so
// conditions that bring no GLib event, such as a window appearing, are polled about every 2 ms as
// well.
bool spin_until(const std::function<bool()>& done, int ms = 5000) {
  // Widened before the multiplication, as the monotonic clock counts microseconds: 5000 ms becomes
  // 5,000,000.
  const gint64 deadline = g_get_monotonic_time() + gint64{ms} * 1000;
  while (!done()) {
    if (g_get_monotonic_time() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

// The condition never holds, so the full time passes while callbacks still run. Used where a test
// must give an unwanted message the chance to arrive.
void spin_for(int ms) { spin_until([] { return false; }, ms); }

// One connection for the whole process, opened at the first call. The fake watcher is exported on
// it and the calls to the probe leave through it.
GDBusConnection* bus() {
  static GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return connection;
}

// A method call on the probe; null (with a test failure) when it fails.
GVariant* call(const std::string& dest, const char* path, const char* interface, const char* method,
               GVariant* args, const char* reply_type = nullptr) {
  GError* error = nullptr;
  // Blocks without running the default main context, so FakeWatcher answers nothing until the
  // reply is here or 5 s have passed. A floating `args` is consumed, a reply of another type than
  // `reply_type` counts as an error, and the caller owns what is returned.
  GVariant* reply = g_dbus_connection_call_sync(bus(), dest.c_str(), path, interface, method, args,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) ADD_FAILURE() << method << ": " << error->message;
  g_clear_error(&error);
  return reply;
}

// Runs a program found through PATH, without a shell, and waits for it to end. Returns its
// standard output; a program that cannot be started gives an empty string, just like one that
// prints nothing.
std::string run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which outlive the blocking spawn. GLib's
  // signature wants char* although it does not write to them.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* out = nullptr;
  g_spawn_sync(nullptr, args.data(), nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
               nullptr, nullptr, &out, nullptr, nullptr, nullptr);
  std::string text = out ? out : "";
  g_free(out);
  return text;
}

// ---- the program under test ------------------------------------------------------------------
class Probe {
 public:
  // Starts the child, the chain of line reads and the wait for its end. Both callbacks get a raw
  // `this`, so a Probe must stay at its address until they have run; they run only while a test
  // spins the main context.
  Probe() {
    proc_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, nullptr, TRAY_PROBE, nullptr);
    out_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(proc_));
    read_next();
    g_subprocess_wait_async(proc_, nullptr, +[](GObject*, GAsyncResult*, gpointer p) {
      static_cast<Probe*>(p)->exited_ = true;
    }, this);
  }
  // The pending read and the pending wait still point at this object, so both must have reported,
  // end of output and end of process, before the members go away. Killing the child brings about
  // both.
  ~Probe() {
    if (!exited_) g_subprocess_force_exit(proc_);
    spin_until([this] { return exited_ && eof_; });
    g_object_unref(out_);
    g_object_unref(proc_);
  }

  // The identifier is the process id in decimal, so process 4711 gives
  // org.kde.StatusNotifierItem-4711-1. GLib returns null for it once the process has ended, so ask
  // only while the probe runs.
  std::string bus_name() const {
    return std::string("org.kde.StatusNotifierItem-") + g_subprocess_get_identifier(proc_) + "-1";
  }
  std::string pid() const { return g_subprocess_get_identifier(proc_); }
  // Searches every line since the start, including those take() has handed out. A line that was
  // printed before therefore satisfies the wait at once, and a second occurrence of the same line
  // cannot be awaited this way.
  bool wait_line(const std::string& line, int ms = 5000) {
    return spin_until([&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); }, ms);
  }
  // Empty both when the probe is still running after the wait and when a signal ended it, so
  // comparing the result with 0 passes only for a normal exit with that code.
  std::optional<int> wait_exit() {
    if (!spin_until([this] { return exited_; })) return std::nullopt;
    return g_subprocess_get_if_exited(proc_) ? std::optional(g_subprocess_get_exit_status(proc_)) : std::nullopt;
  }
  // Lines since the last take.
  std::vector<std::string> take() {
    // `taken_` is an index into `lines`, which is never shortened. After "ready" has been taken it
    // is 1; if four more lines arrive, the next call returns entries 1 to 4 and moves it to 5.
    std::vector<std::string> fresh(lines.begin() + static_cast<long>(taken_), lines.end());
    taken_ = lines.size();
    return fresh;
  }

  std::vector<std::string> lines;

 private:
  // Keeps one read outstanding at a time: the callback stores its line and then asks for the next,
  // which keeps the lines in the order they were printed.
  void read_next() {
    g_data_input_stream_read_line_async(out_, G_PRIORITY_DEFAULT, nullptr, +[](GObject* s, GAsyncResult* r, gpointer p) {
      auto* self = static_cast<Probe*>(p);
      char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(s), r, nullptr, nullptr);
      // Null means the end of the output. A read error looks the same here, as no GError is
      // requested, and also ends the chain.
      if (!line) {
        self->eof_ = true;
        return;
      }
      self->lines.emplace_back(line);
      g_free(line);
      self->read_next();
    }, this);
  }

  GSubprocess* proc_;
  GDataInputStream* out_;
  bool exited_ = false, eof_ = false;
  size_t taken_ = 0;
};

// ---- a StatusNotifierWatcher with or without a host -------------------------------------------
constexpr char kWatcherXml[] = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>)xml";

// Plays the watcher on the test's own connection: it records who registers and tells whether a
// host exists. Its handlers run on the main context, so it answers the probe only while the test
// spins. The callbacks hold a raw `this`, which is why the destructor gives up the name and the
// object first.
class FakeWatcher {
 public:
  explicit FakeWatcher(bool host) : host_(host) {
    node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&on_method, &on_property, nullptr, {}};
    // The object is exported before the name is requested, so a client that reacts to the name's
    // appearance already finds something to call.
    object_ = g_dbus_connection_register_object(bus(), "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this,
                                                nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        bus(), kWatcher, G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const char*, gpointer p) { static_cast<FakeWatcher*>(p)->owned_ = true; }, nullptr,
        this, nullptr);
    // The grant arrives through the main context, hence the spin. It is an EXPECT because
    // googletest's fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(spin_until([this] { return owned_; })) << "the watcher name was not granted";
  }
  ~FakeWatcher() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus(), object_);
    g_dbus_node_info_unref(node_);
    spin_for(100);  // let the release reach the bus
  }

  // The flag changes before the signal goes out, so a client that reads
  // IsStatusNotifierHostRegistered in response gets true.
  void add_host() {
    host_ = true;
    g_dbus_connection_emit_signal(bus(), nullptr, "/StatusNotifierWatcher", kWatcher, "StatusNotifierHostRegistered",
                                  nullptr, nullptr);
  }
  // Looks for the exact argument the item passed. The list belongs to this watcher alone, so a
  // match proves a registration made after this object was built.
  bool wait_registered(const std::string& service, int ms = 5000) {
    return spin_until([&] { return std::find(items.begin(), items.end(), service) != items.end(); }, ms);
  }

  std::vector<std::string> items;  // every RegisterStatusNotifierItem argument, in order

 private:
  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* args,
                        GDBusMethodInvocation* invocation, gpointer p) {
    auto* self = static_cast<FakeWatcher*>(p);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      // "&s" borrows the text from `args`, which is valid only during the call; emplace_back makes
      // the copy that stays.
      g_variant_get(args, "(&s)", &service);
      self->items.emplace_back(service);
    }
    // RegisterStatusNotifierHost is answered too, though nothing is recorded for it. Without a
    // reply the caller would wait for its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                               gpointer p) {
    auto* self = static_cast<FakeWatcher*>(p);
    const std::string_view prop = name;
    if (prop == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(self->host_);
    if (prop == "ProtocolVersion") return g_variant_new_int32(0);
    // What remains is RegisteredStatusNotifierItems, the last property declared in the XML.
    // Stating the type "as" up front lets the builder finish with no items; an empty array of
    // unknown type would be an error.
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& item : self->items) g_variant_builder_add(&list, "s", item.c_str());
    return g_variant_builder_end(&list);
  }

  bool host_;
  bool owned_ = false;
  GDBusNodeInfo* node_;
  unsigned object_ = 0, owner_ = 0;
};

// ---- reading the exported menu -----------------------------------------------------------------
struct MenuEntry {
  // The number that the menu's Event method expects, not the position in the menu.
  int id;
  std::string label, type;
  bool enabled, visible;
};

// Asks for the whole tree (parent 0, depth -1) with every property (an empty name list). The reply
// holds a revision and the root as id, properties and children; child 1 is the root and its child
// 2 the list read here. Only this top level is returned. A failed call has already recorded a test
// failure and gives an empty list.
std::vector<MenuEntry> menu_layout(const std::string& dest) {
  g_autoptr(GVariant) reply = call(dest, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                   g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  std::vector<MenuEntry> entries;
  if (!reply) return entries;
  g_autoptr(GVariant) children = g_variant_get_child_value(g_variant_get_child_value(reply, 1), 2);
  for (size_t i = 0; i < g_variant_n_children(children); ++i) {
    // Each child travels as a variant inside the array, so it is unboxed before its id and
    // properties can be read.
    g_autoptr(GVariant) boxed = g_variant_get_child_value(children, i);
    g_autoptr(GVariant) child = g_variant_get_variant(boxed);
    g_autoptr(GVariant) props = g_variant_get_child_value(child, 1);
    MenuEntry e{};
    g_variant_get_child(child, 0, "i", &e.id);
    // The lookups point this into `props`, so the text is copied into the entry before `props` is
    // released at the end of the round.
    const char* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
    if (g_variant_lookup(props, "type", "&s", &text)) e.type = text;
    gboolean flag = TRUE;  // absent means the dbusmenu default, true
    e.enabled = g_variant_lookup(props, "enabled", "b", &flag) ? flag : true;
    flag = TRUE;
    e.visible = g_variant_lookup(props, "visible", "b", &flag) ? flag : true;
    entries.push_back(e);
  }
  return entries;
}

// Reads the layout afresh on each call and takes the first entry with that label. A missing label
// records a failure and gives -1.
int menu_id(const std::string& dest, const std::string& label) {
  for (const auto& e : menu_layout(dest))
    if (e.label == label) return e.id;
  ADD_FAILURE() << "no menu item " << label;
  return -1;
}

// The arguments are the item's id, the event name, an unused data value and a timestamp of 0. The
// reply carries no result, so callers look at the probe's output for the effect.
void click_menu(const std::string& dest, int id) {
  g_autoptr(GVariant) reply = call(dest, "/MenuBar", "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
}

// The two numbers are the screen position that Activate, SecondaryActivate and ContextMenu all
// take.
void sni_call(const Probe& probe, const char* method) {
  g_autoptr(GVariant) reply = call(probe.bus_name(), "/StatusNotifierItem", kItem, method, g_variant_new("(ii)", 10, 20));
}

// The full output of one activation, in order: for "open-settings" three window lines and then
// "event open-settings null", where null is the dumped JSON payload. Compared with take(), so a
// missing, extra or reordered line fails.
std::vector<std::string> shown_and(const std::string& event) {
  return {"window unminimize", "window show", "window focus", "event " + event + " null"};
}

// The probe's mapped windows: its status icon, and its menu while that is open.
std::vector<std::string> visible_windows() {
  std::vector<std::string> ids;
  // xdotool prints one window id per line. Output such as "12\n34\n" splits into "12", "34" and an
  // empty string after the last newline, which the loop drops.
  gchar** lines = g_strsplit(run({"xdotool", "search", "--onlyvisible", "--classname", "tray_probe"}).c_str(), "\n", -1);
  for (gchar** l = lines; *l; ++l)
    if (**l) ids.emplace_back(*l);
  g_strfreev(lines);
  return ids;
}

// Waits for the wanted state in either direction. Every visible window of the probe counts, so an
// open menu would pass for the icon; call it with the menu closed.
bool icon_shown(bool shown) {
  return spin_until([&] { return visible_windows().empty() != shown; });
}

// ---- the embedded image --------------------------------------------------------------------------
TEST(TrayImage, ThePadlockIsDrawnByAlphaOnly) {
  const auto png = hushlet::tray_icon_png();
  g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  // The loader owns the pixbuf, so `loader` has to live as long as `image` and `px` are used.
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_EQ(gdk_pixbuf_get_width(image), 44);
  ASSERT_EQ(gdk_pixbuf_get_height(image), 44);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(image));
  const int stride = gdk_pixbuf_get_rowstride(image);
  const guchar* px = gdk_pixbuf_read_pixels(image);
  // Four bytes per pixel with alpha last. Rows are stepped by the stride because they may be
  // padded; with a stride of 176, the alpha of (21, 10) is byte 10 * 176 + 21 * 4 + 3 = 1847.
  auto alpha = [&](int x, int y) { return px[y * stride + x * 4 + 3]; };

  // The bounds start inside out, so the first pixel that is not fully transparent sets all four.
  // An empty image would keep 44, -1, 44, -1 and fail the comparison below.
  int partial = 0, left = 44, right = -1, top = 44, bottom = -1;
  for (int y = 0; y < 44; ++y)
    for (int x = 0; x < 44; ++x) {
      const guchar* p = px + y * stride + x * 4;
      ASSERT_EQ(p[0] | p[1] | p[2], 0) << "pixel " << x << "," << y << " is not black";
      if (alpha(x, y) > 0 && alpha(x, y) < 255) ++partial;
      if (alpha(x, y) > 0) left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
    }
  EXPECT_GT(partial, 20) << "edges are not anti-aliased";
  // Inclusive bounds: the drawing is 28 pixels wide (8 to 35) and 29 high (9 to 37), faint edge
  // pixels included.
  EXPECT_EQ((std::vector<int>{left, right, top, bottom}), (std::vector<int>{8, 35, 9, 37}));

  struct Point { int x, y, alpha; const char* what; };
  for (const Point& p : std::vector<Point>{
           {21, 10, 255, "shackle top"}, {15, 14, 255, "shackle left leg"}, {28, 14, 255, "shackle right leg"},
           {21, 14, 0, "inside the shackle"}, {10, 20, 255, "body"}, {33, 35, 255, "body"},
           {21, 25, 0, "keyhole"}, {22, 25, 0, "keyhole"}, {21, 29, 0, "keyhole slot"}, {22, 30, 0, "slot end"},
           {20, 30, 255, "beside the slot"}, {21, 31, 255, "below the slot"}, {7, 25, 0, "left of the body"},
           {36, 25, 0, "right of the body"}, {21, 38, 0, "below the body"}, {13, 12, 0, "beside the shackle"}})
    EXPECT_EQ(alpha(p.x, p.y), p.alpha) << p.what << " at " << p.x << "," << p.y;
  // (8, 16) lies on the left edge of the bounds, where a square corner would be fully opaque.
  EXPECT_LT(alpha(8, 16), 255) << "body corners are rounded";
}

// ---- building fails with the first error met ------------------------------------------------------
TEST(TrayBuild, FailsOnAnImageThatDoesNotDecodeOrATakenBusName) {
  // The backend runs inside the test process here, not in the probe, so this process needs GTK
  // itself.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto ignore_click = [](hushlet::shell::TrayClick) {};
  auto ignore_menu = [](const std::string&) {};

  auto spec = hushlet::tray_icon_spec();
  spec.png = "GIF89a, not a PNG";
  auto built = hushlet::shell::gtk::make_tray()->build(spec, ignore_click, ignore_menu);
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().starts_with("the tray icon image cannot be decoded: ")) << built.error();

  // build() runs in this process, so the name it will want carries our own pid. Taking it first,
  // and waiting for the grant, makes the collision certain; the spec is intact this time, so only
  // the name can be at fault.
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  bool owned = false;
  const unsigned owner = g_bus_own_name_on_connection(
      bus(), name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, +[](GDBusConnection*, const char*, gpointer p) {
        *static_cast<bool*>(p) = true;
      }, nullptr, &owned, nullptr);
  ASSERT_TRUE(spin_until([&] { return owned; }));
  built = hushlet::shell::gtk::make_tray()->build(hushlet::tray_icon_spec(), ignore_click, ignore_menu);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "the tray icon cannot own " + name + ": it is taken");
  g_bus_unown_name(owner);
}

// ---- with a StatusNotifierItem host ----------------------------------------------------------------
class WithHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // "ready" comes once the tray is built, but the registration may still be on its way, and the
    // watcher receives it only while one of these waits spins. The final take() discards "ready",
    // so each test starts with no pending lines.
    ASSERT_TRUE(probe.wait_line("ready"));
    ASSERT_TRUE(watcher->wait_registered(probe.bus_name())) << "no RegisterStatusNotifierItem";
    probe.take();
  }
  // Declared before `probe`, so the watcher and its host are in place when the probe starts and
  // outlast it at the end. Optional, so that a test can take the watcher away and bring it back.
  std::optional<FakeWatcher> watcher{std::in_place, true};
  Probe probe;
};

TEST_F(WithHost, ExportsTheItemUnderItsBusName) {
  // Compares the whole list, so a second registration would fail as well as none.
  EXPECT_EQ(watcher->items, std::vector<std::string>{probe.bus_name()});
  g_autoptr(GVariant) reply = call(probe.bus_name(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                                   "GetAll", g_variant_new("(s)", kItem), "(a{sv})");
  ASSERT_TRUE(reply);
  g_autoptr(GVariant) props = g_variant_get_child_value(reply, 0);
  auto text = [&](const char* name) {
    // A failed lookup leaves this value alone, which tells a missing property from an empty one.
    // Title needs that: it must be there and be empty.
    const char* value = "<absent>";
    g_variant_lookup(props, name, "&s", &value);
    return std::string(value);
  };
  EXPECT_EQ(text("Category"), "ApplicationStatus");
  EXPECT_EQ(text("Status"), "Active");
  EXPECT_EQ(text("Title"), "");
  EXPECT_EQ(text("Id"), "tray_probe-main");
  const char* menu = nullptr;
  ASSERT_TRUE(g_variant_lookup(props, "Menu", "&o", &menu));
  EXPECT_STREQ(menu, "/MenuBar");
  gboolean is_menu = TRUE;
  ASSERT_TRUE(g_variant_lookup(props, "ItemIsMenu", "b", &is_menu));
  EXPECT_FALSE(is_menu);
  g_autoptr(GVariant) tooltip = g_variant_lookup_value(props, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"));
  ASSERT_TRUE(tooltip);
  const char* title = nullptr;
  // The tuple is icon name, icon pixmaps, title and description, so index 2 is the title.
  g_variant_get_child(tooltip, 2, "&s", &title);
  EXPECT_STREQ(title, "Hushlet");

  // The 44 px pixmap, ARGB in network order: white glyph, dark outline just outside it.
  g_autoptr(GVariant) pixmaps = g_variant_lookup_value(props, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
  ASSERT_TRUE(pixmaps);
  std::map<int, std::string> by_size;
  for (size_t i = 0; i < g_variant_n_children(pixmaps); ++i) {
    int w = 0, h = 0;
    g_autoptr(GVariant) bytes = nullptr;
    g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &bytes);
    EXPECT_EQ(w, h);
    gsize n = 0;
    const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &n, 1));
    // Four bytes per pixel: 7744 for the 44 px image and 1936 for the 22 px one. Checking this
    // first keeps the offsets computed in `argb` inside the data.
    ASSERT_EQ(n, static_cast<gsize>(w) * h * 4);
    by_size[w] = std::string(data, n);
  }
  ASSERT_TRUE(by_size.contains(44));
  ASSERT_TRUE(by_size.contains(22));
  auto argb = [&](int x, int y) {
    const std::string& p = by_size[44];
    // For (10, 20) the offset is (20 * 44 + 10) * 4 = 3560, the alpha byte; red, green and blue
    // follow. The casts to unsigned char matter, as 255 would read as -1 where char is signed.
    const size_t o = (static_cast<size_t>(y) * 44 + x) * 4;
    return std::vector<int>{static_cast<unsigned char>(p[o]), static_cast<unsigned char>(p[o + 1]),
                            static_cast<unsigned char>(p[o + 2]), static_cast<unsigned char>(p[o + 3])};
  };
  EXPECT_EQ(argb(10, 20), (std::vector<int>{255, 255, 255, 255})) << "body";
  EXPECT_EQ(argb(21, 25), (std::vector<int>{0, 0, 0, 0})) << "keyhole centre";
  EXPECT_EQ(argb(2, 2), (std::vector<int>{0, 0, 0, 0})) << "background";
  // One pixel left of the drawing, which starts at x = 8. The embedded image is fully transparent
  // here, so the opacity found must have been added when the tray made its pixmaps.
  const auto outline = argb(7, 25);
  EXPECT_GT(outline[0], 150) << "outline alpha";
  EXPECT_EQ((std::vector<int>{outline[1], outline[2], outline[3]}), (std::vector<int>{0, 0, 0})) << "outline colour";
}

TEST_F(WithHost, MenuLayout) {
  const auto entries = menu_layout(probe.bus_name());
  ASSERT_EQ(entries.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Request a secret…", ""}, {"Settings…", ""}, {"Account (coming soon)", ""}, {"", "separator"}, {"Quit Hushlet", ""}};
  // An ordinary item has no type and a separator no label; menu_layout() turns either absence into
  // an empty string.
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].label, expected[i].first);
    EXPECT_EQ(entries[i].type, expected[i].second);
    EXPECT_TRUE(entries[i].enabled);
    EXPECT_TRUE(entries[i].visible);
  }
}

TEST_F(WithHost, OnlyThePrimaryActivationShowsTheWindow) {
  // Nothing is checked right after these two calls, but any line they cause would turn up in the
  // take() at the end, which covers everything since SetUp().
  sni_call(probe, "SecondaryActivate");
  sni_call(probe, "ContextMenu");
  // With a host there is no status icon, so a single visible window can only be the menu.
  EXPECT_TRUE(spin_until([] { return visible_windows().size() == 1; })) << "ContextMenu shows no menu";
  run({"xdotool", "key", "Escape"});
  EXPECT_TRUE(spin_until([] { return visible_windows().empty(); }));
  sni_call(probe, "Activate");
  ASSERT_TRUE(probe.wait_line("event window-activated null"));
  // The event is the last of the four expected lines, so the others are in by now. The pause is
  // for surplus lines.
  spin_for(100);
  EXPECT_EQ(probe.take(), shown_and("window-activated"));
}

TEST_F(WithHost, MenuItemsReachTheCoreAndQuitEndsTheProgramWithZero) {
  for (const auto& [label, event] : std::vector<std::pair<std::string, std::string>>{
           {"Request a secret…", "open-request"}, {"Settings…", "open-settings"}, {"Account (coming soon)", "open-account"}}) {
    click_menu(probe.bus_name(), menu_id(probe.bus_name(), label));
    ASSERT_TRUE(probe.wait_line("event " + event + " null")) << label;
    EXPECT_EQ(probe.take(), shown_and(event)) << label;
  }
  click_menu(probe.bus_name(), menu_id(probe.bus_name(), "Quit Hushlet"));
  EXPECT_EQ(probe.wait_exit(), 0);
  EXPECT_EQ(probe.take(), std::vector<std::string>{"exit 0"});
}

TEST_F(WithHost, RegistersAgainWhenTheWatcherRestarts) {
  watcher.reset();
  // The new watcher starts with an empty list, so the name can only get there if the probe notices
  // the new owner and registers a second time.
  watcher.emplace(true);
  EXPECT_TRUE(watcher->wait_registered(probe.bus_name()));
}

// ---- an XEmbed-only panel ---------------------------------------------------------------------
class XEmbedTray {
 public:
  // Without trayer on the PATH the spawn gives null, which started() reports and the destructor
  // allows for.
  XEmbedTray()
      : proc_(g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                              G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                               nullptr, "trayer", "--edge", "top", "--align", "left", "--widthtype", "request",
                               "--height", "32", nullptr)) {}
  ~XEmbedTray() {
    if (!proc_) return;
    g_subprocess_force_exit(proc_);
    // Waits for the end, so the next test's tray does not start while this one still runs.
    g_subprocess_wait(proc_, nullptr, nullptr);
    g_object_unref(proc_);
  }
  bool started() const { return proc_ != nullptr; }

 private:
  GSubprocess* proc_;
};

class WithoutHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(panel.started()) << "trayer is missing (scripts/bootstrap installs it)";
    ASSERT_TRUE(probe.wait_line("ready"));
    ASSERT_TRUE(icon_shown(true)) << "no status icon in the XEmbed tray";
    // Only the icon is mapped at this point, so the first id is the icon's. click() aims at it
    // later, when the menu may be mapped too.
    icon = visible_windows().front();
    probe.take();
  }
  // Moves the pointer to (8, 8) inside the icon before pressing; button 1 is the left one and 3
  // the right.
  void click(int button) { run({"xdotool", "mousemove", "--window", icon, "8", "8", "click", std::to_string(button)}); }
  void keys(const std::vector<std::string>& names) {
    std::vector<std::string> argv = {"xdotool", "key", "--delay", "50"};
    argv.insert(argv.end(), names.begin(), names.end());
    run(argv);
  }

  // The panel starts before the probe and, as members are destroyed in reverse, ends after it.
  XEmbedTray panel;
  Probe probe;
  std::string icon;
};

TEST_F(WithoutHost, TheStatusIconTakesClicksAndOpensTheMenu) {
  click(1);
  ASSERT_TRUE(probe.wait_line("event window-activated null"));
  EXPECT_EQ(probe.take(), shown_and("window-activated"));

  click(3);
  ASSERT_TRUE(spin_until([] { return visible_windows().size() == 2; })) << "no menu";
  EXPECT_TRUE(probe.take().empty()) << "a right click does nothing but open the menu";
  keys({"Down", "Down", "Return"});  // the second item, after "Request a secret…"
  ASSERT_TRUE(probe.wait_line("event open-settings null"));
  EXPECT_EQ(probe.take(), shown_and("open-settings"));

  // The old menu must be gone first, or its window would satisfy the count of 2 below before the
  // new one opens.
  ASSERT_TRUE(spin_until([] { return visible_windows().size() == 1; }));
  click(3);
  ASSERT_TRUE(spin_until([] { return visible_windows().size() == 2; })) << "no menu";
  // Nothing is selected in a freshly opened menu, so Up goes straight to its end.
  keys({"Up", "Return"});  // the last item
  EXPECT_EQ(probe.wait_exit(), 0);
  EXPECT_EQ(probe.take(), std::vector<std::string>{"exit 0"});
}

TEST_F(WithoutHost, SwitchesToTheItemWhileAHostIsThere) {
  std::optional<FakeWatcher> watcher(std::in_place, false);
  // Nothing signals that a registration did not happen, so the probe gets a fixed time in which it
  // could have registered.
  spin_for(300);
  EXPECT_TRUE(watcher->items.empty()) << "registered with a watcher that no host reads";
  EXPECT_EQ(visible_windows().size(), 1u);

  watcher->add_host();
  EXPECT_TRUE(watcher->wait_registered(probe.bus_name()));
  EXPECT_TRUE(icon_shown(false)) << "the status icon stays beside the item";

  // The watcher's name leaves the bus here, and the probe has to fall back to the status icon. The
  // next watcher has its host from the start, so the switch must also work without a
  // StatusNotifierHostRegistered signal.
  watcher.reset();
  EXPECT_TRUE(icon_shown(true)) << "no status icon once the watcher is gone";
  FakeWatcher again(true);
  EXPECT_TRUE(again.wait_registered(probe.bus_name()));
  EXPECT_TRUE(icon_shown(false));
}

}  // namespace
