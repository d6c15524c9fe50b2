#pragma once
// One call to the desktop portal in the Request/Response pattern, answered within a bounded wait.
#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shell/result.h"

namespace hushlet::shell::gtk {

inline constexpr char kPortalBusName[] = "org.freedesktop.portal.Desktop";
inline constexpr char kPortalObjectPath[] = "/org/freedesktop/portal/desktop";

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The Response of a request: code 0 = done, 1 = the user cancelled, 2 = ended another way.
struct PortalResponse {
  uint32_t code = 2;
  VariantPtr results;  // a{sv}
};

// A token for handle_token or session_handle_token, new for each use in this process.
std::string new_portal_token();

// Calls `method` and waits for its Response on the calling thread, at most `wait`, without
// running the thread's own main loop. `args` gets the handle_token to put in the call's options
// and returns the arguments tuple. Fails on a D-Bus error, when the portal goes away, or when no
// answer comes in time or `cancel` is triggered (the request is then closed, so a late dialog
// does not linger).
Result<PortalResponse> call_portal(GDBusConnection* bus, const char* interface, const char* method,
                                   const std::function<GVariant*(const std::string& token)>& args,
                                   std::chrono::milliseconds wait, GCancellable* cancel = nullptr);

// Looks up `key` in an a{sv}; null when missing.
VariantPtr lookup(GVariant* dict, const char* key);

}  // namespace hushlet::shell::gtk
