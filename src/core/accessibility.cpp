#include "core/accessibility.h"

namespace hushlet {

// Reading the primary selection posts no input, so where it is the only route it needs no
// permission; where a keystroke backs it up, that keystroke does.
bool accessibility_trusted(App& app) {
  if (app.services.input) return app.services.input->is_trusted();
  return app.services.selection != nullptr;
}

Result<void> open_accessibility_settings(App& app) {
  // Where the desktop asks for consent itself (Wayland portals), asking again is the way there.
  if (app.services.input && app.services.input->request_trust()) return {};
  if (!app.services.opener) return fail("No URL opener is available");
  return app.services.opener->open_url(kAccessibilitySettingsUrl);
}

void restart_app(App& app) {
  // The shell ends the loop, cleans up, starts relaunch_target() with the same arguments and exits.
  if (app.services.app) app.services.app->restart();
}

}  // namespace hushlet
