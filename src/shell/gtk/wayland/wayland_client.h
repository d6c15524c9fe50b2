#pragma once
// Small helpers for our private Wayland connections. The window stays on X11 (XWayland); these
// connections only carry the clipboard and keyboard protocols the session probe found.
#include <wayland-client.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace hushlet::shell::gtk {

// The compositor's socket named by WAYLAND_DISPLAY: an absolute path, or a name under
// XDG_RUNTIME_DIR. None when the variable is unset or cannot be resolved.
std::optional<std::string> wayland_socket_path();

struct DisplayCloser {
  void operator()(wl_display* display) const { wl_display_disconnect(display); }
};
using WaylandDisplay = std::unique_ptr<wl_display, DisplayCloser>;

// A connection of our own to that socket; null when there is none or it is not reachable.
WaylandDisplay connect_wayland();

// Sends what is queued and waits until the compositor has handled it, dispatching the events that
// arrive meanwhile. False on a timeout or a dead connection: a compositor that stops answering
// must not hang the caller. Only for a connection no other thread dispatches.
bool roundtrip(wl_display* display, std::chrono::milliseconds timeout);

// The globals the compositor offers, read once.
class WaylandGlobals {
 public:
  WaylandGlobals() = default;
  ~WaylandGlobals();
  WaylandGlobals(const WaylandGlobals&) = delete;
  WaylandGlobals& operator=(const WaylandGlobals&) = delete;

  // False when the compositor did not list them in time.
  bool read(wl_display* display, std::chrono::milliseconds timeout);
  bool offers(const std::string& interface) const { return offered_.contains(interface); }
  // Binds the global at no more than `version`; null when it is not offered.
  void* bind(const wl_interface* interface, uint32_t version) const;

 private:
  struct Global {
    uint32_t name;
    uint32_t version;
  };
  static void on_global(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version);
  static void on_global_remove(void*, wl_registry*, uint32_t) {}

  wl_registry* registry_ = nullptr;
  std::map<std::string, Global> offered_;
};

}  // namespace hushlet::shell::gtk
