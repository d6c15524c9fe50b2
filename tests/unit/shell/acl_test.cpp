/*
 * Checks which window, page origin and operation name the access list lets through. The first test
 * passes a small hand-built set to acl_allows, so its outcome does not depend on the shipped
 * configuration. The second asks the same function about the set from config::permissions(), so a
 * change to that configuration can fail it.
 */
#include "shell/acl.h"

#include <gtest/gtest.h>

namespace hushlet::shell {
namespace {

TEST(Acl, AllowsOnlyListedOperationsForTheMainWindowOnItsOwnPage) {
  // Each refused row below differs from the allowed first row in exactly one field, so a failing
  // row points at the comparison that broke. The near misses need an exact match: other letter
  // case, a dropped last letter and a trailing space are all refused.
  const config::PermissionSet set{.window = "main", .origin = "hushlet://localhost", .allow = {"window.hide"}};
  struct Case {
    const char* window;
    const char* origin;
    const char* name;
    bool allowed;
  } cases[] = {
      {"main", "hushlet://localhost", "window.hide", true},
      {"main", "hushlet://localhost", "window.show", false},
      {"main", "hushlet://localhost", "Window.hide", false},
      {"main", "hushlet://localhost", "window.hid", false},
      {"main", "hushlet://localhost", "window.hide ", false},
      {"main", "hushlet://localhost", "", false},
      {"other", "hushlet://localhost", "window.hide", false},
      {"main", "http://127.0.0.1:8787", "window.hide", false},
      {"main", "", "window.hide", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(acl_allows(set, c.window, c.origin, c.name), c.allowed) << c.window << " " << c.origin << " " << c.name;
  EXPECT_EQ(acl_refusal("window.close"), "Command window.close not allowed by ACL");
}

TEST(Acl, TheConfiguredSetKeepsThePageAwayFromRestrictedServices) {
  const auto& set = config::permissions();
  // Granting one of these in the configuration fails here, so its name then has to move to the
  // second list.
  for (const char* name : {"window.show", "window.close", "window.destroy", "window.set_decorations",
                           "window.set_position", "window.set_title", "clipboard.read_text",
                           "global_shortcut.register", "global_shortcut.unregister_all", "autostart.enable",
                           "autostart.disable"})
    EXPECT_FALSE(acl_allows(set, "main", "hushlet://localhost", name)) << name;
  for (const char* name : {"window.hide", "window.set_size", "window.start_dragging", "clipboard.write_text",
                           "notification.notify", "opener.open_url"})
    EXPECT_TRUE(acl_allows(set, "main", "hushlet://localhost", name)) << name;
}

}  // namespace
}  // namespace hushlet::shell
