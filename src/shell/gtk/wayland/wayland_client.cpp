/*
 * Finds the compositor's socket, connects to it, and waits for replies with a time limit.
 * roundtrip is the base: it sends a sync request and runs the event loop until on_done sets its
 * flag or the deadline passes. WaylandGlobals::read relies on it to fill offered_, so read must
 * succeed before bind can find anything.
 */
#include "shell/gtk/wayland/wayland_client.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace hushlet::shell::gtk {

namespace {

using Clock = std::chrono::steady_clock;

void on_done(void* data, wl_callback* callback, uint32_t) {
  *static_cast<bool*>(data) = true;
  // On this path the callback is already gone, so roundtrip destroys it only when the flag is
  // still false.
  wl_callback_destroy(callback);
}
const wl_callback_listener kDoneListener{.done = &on_done};

}  // namespace

std::optional<std::string> wayland_socket_path() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return std::nullopt;
  if (name[0] == '/') return std::string(name);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  // With XDG_RUNTIME_DIR=/run/user/1000, "wayland-0" gives /run/user/1000/wayland-0.
  return std::string(runtime) + "/" + name;
}

WaylandDisplay connect_wayland() {
  auto path = wayland_socket_path();
  if (!path) return nullptr;
  return WaylandDisplay(wl_display_connect(path->c_str()));
}

bool roundtrip(wl_display* display, std::chrono::milliseconds timeout) {
  bool done = false;
  wl_callback* callback = wl_display_sync(display);
  if (!callback) return false;
  wl_callback_add_listener(callback, &kDoneListener, &done);
  const auto deadline = Clock::now() + timeout;
  while (!done) {
    if (wl_display_dispatch_pending(display) < 0) break;
    if (done) break;
    // Fails while events are still queued; they have to be dispatched before the socket may be
    // read.
    if (wl_display_prepare_read(display) != 0) continue;
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      // A successful prepare_read must be paired with a read or a cancel, hence the cancel on both
      // early exits.
      wl_display_cancel_read(display);
      break;
    }
    // Recomputed on each pass, so a stream of unrelated events cannot extend the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd fd{.fd = wl_display_get_fd(display), .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      wl_display_cancel_read(display);
      break;
    }
    // This only queues the events; the dispatch at the top of the loop runs their listeners.
    if (wl_display_read_events(display) < 0) break;
  }
  // A late reply to a destroyed callback is dropped, so `done` is never written after we return.
  if (!done) wl_callback_destroy(callback);
  return done && wl_display_get_error(display) == 0;
}

WaylandGlobals::~WaylandGlobals() {
  if (registry_) wl_registry_destroy(registry_);
}

bool WaylandGlobals::read(wl_display* display, std::chrono::milliseconds timeout) {
  static const wl_registry_listener listener{.global = &on_global, .global_remove = &on_global_remove};
  registry_ = wl_display_get_registry(display);
  if (!registry_) return false;
  wl_registry_add_listener(registry_, &listener, this);
  // The registry was requested before the sync, so its globals have arrived once the sync is
  // answered.
  return roundtrip(display, timeout);
}

void WaylandGlobals::on_global(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
  // The first of each kind: the first seat is the default one.
  static_cast<WaylandGlobals*>(data)->offered_.try_emplace(interface, Global{name, version});
}

void* WaylandGlobals::bind(const wl_interface* interface, uint32_t version) const {
  auto it = offered_.find(interface->name);
  if (it == offered_.end() || !registry_) return nullptr;
  // Binding above the offered version is a protocol error: asking for 3 when 2 is offered binds 2.
  return wl_registry_bind(registry_, it->second.name, interface, std::min(version, it->second.version));
}

}  // namespace hushlet::shell::gtk
