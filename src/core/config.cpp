#include "core/config.h"


namespace hushlet::config {

const WindowConfig& main_window() {
  static const WindowConfig window{
      .label = "main",
      .page = "index.html",
      .title = std::string(kProductName),
      .width = 440.0,
      .height = 470.0,
      .resizable = false,
      .decorations = false,
      .transparent = true,
      .shadow = true,
      .visible = true,
      .focused = true,
      .corner_radius = 10.0,
  };
  return window;
}

std::string page_url(const WindowConfig& window) { return std::string(kPageOrigin) + "/" + window.page; }

// No nonce for the page's inline style: a nonce in style-src makes browsers ignore 'unsafe-inline',
// which would block the inline styles the page relies on. The shell's injected script is a user
// script and runs outside the page's policy, so it needs no source of its own. The bridge is a
// script message handler, not a host: an http pseudo-host such as ipc.localhost would resolve to
// loopback and let the page reach any local server, so none is admitted.
std::string content_security_policy() {
  return "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc:";
}

const PermissionSet& permissions() {
  static const PermissionSet set{
      .window = "main",
      .origin = std::string(kPageOrigin),
      .allow =
          {
              "event.listen",
              "event.unlisten",
              "event.emit",
              "window.inner_size",
              "window.scale_factor",
              "window.is_visible",
              "window.is_focused",
              "window.hide",
              "window.set_focus",
              "window.set_size",
              "window.start_dragging",
              "clipboard.write_text",
              "notification.is_permission_granted",
              "notification.request_permission",
              "notification.permission_state",
              "notification.notify",
              "opener.open_url",
          },
  };
  return set;
}

}  // namespace hushlet::config
