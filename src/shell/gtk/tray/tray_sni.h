#pragma once
// Our own StatusNotifierItem (org.kde.StatusNotifierItem) on the session bus. libayatana-appindicator
// is not used because it cannot deliver a left click.
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "shell/result.h"

namespace hushlet::shell::gtk {

struct SniProperties {
  std::string id;        // stable per application, hosts remember settings by it
  std::string tooltip;
  GVariant* pixmaps;     // a(iiay), floating or owned; taken over
  std::string menu_path; // where the dbusmenu is served
};

struct SniHandlers {
  std::function<void()> activate;                  // primary click
  std::function<void()> secondary_activate;        // middle click on most hosts
  std::function<void(int x, int y)> context_menu;  // the host asks us to show the menu
  // Whether a host shows the item now: registered with a watcher that has a host. Called on every
  // change, first shortly after create() once the bus has answered.
  std::function<void(bool)> hosted;
};

class StatusNotifierItem {
 public:
  // Exports the item on `bus` and owns its bus name; registers with the watcher whenever one with a
  // host is (or later becomes) present.
  static Result<std::unique_ptr<StatusNotifierItem>> create(GDBusConnection* bus, SniProperties props,
                                                            SniHandlers handlers);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

 private:
  StatusNotifierItem(GDBusConnection* bus, SniProperties props, SniHandlers handlers);
  Result<void> start();
  void refresh();
  void set_hosted(bool hosted);

  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* args,
                        GDBusMethodInvocation* call, gpointer self);
  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                               gpointer self);

  GDBusConnection* bus_;
  SniProperties props_;
  SniHandlers handlers_;
  std::string bus_name_;
  GCancellable* cancellable_;
  unsigned object_id_ = 0;
  unsigned watch_id_ = 0;
  unsigned host_signal_ids_[2] = {0, 0};
  bool name_owned_ = false;
  std::string watcher_owner_;     // unique name of the watcher now present, empty when none
  std::string registered_with_;   // unique name of the watcher we registered with
  int hosted_ = -1;               // unknown until the bus answers
};

}  // namespace hushlet::shell::gtk
