#include <gtest/gtest.h>

#include "core/accessibility.h"
#include "fakes/fakes.h"

namespace hushlet {
namespace {

TEST(Accessibility, TrustFollowsTheSystemEachTime) {
  fakes::FakeApp f;
  f.input.trusted = false;
  EXPECT_FALSE(accessibility_trusted(f.app));
  f.input.trusted = true;
  EXPECT_TRUE(accessibility_trusted(f.app));
  EXPECT_TRUE(f.input.posted().empty()) << "asking must not touch the keyboard";

  // A capture that only reads the primary selection types nothing, so there is nothing to allow;
  // with a keystroke behind it (for a stale selection), that keystroke still needs the permission.
  fakes::FakeSelection selection;
  f.app.services.selection = &selection;
  f.input.trusted = false;
  EXPECT_FALSE(accessibility_trusted(f.app));
  f.app.services.input = nullptr;
  EXPECT_TRUE(accessibility_trusted(f.app));
}

TEST(Accessibility, OpensThePrivacyPaneOrPassesTheOpenerError) {
  fakes::FakeApp f;
  ASSERT_TRUE(open_accessibility_settings(f.app));
  f.opener.fail_with("xdg-open exited with status 3");
  EXPECT_EQ(open_accessibility_settings(f.app), fail("xdg-open exited with status 3"));
  const std::string url = "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
  EXPECT_EQ(url.size(), 77u);
  EXPECT_EQ(f.opener.opened(), (std::vector<std::string>{url, url}));
}

TEST(Accessibility, DesktopThatAsksForConsentIsAskedInsteadOfOpeningSettings) {
  fakes::FakeApp f;
  f.input.asks_consent = true;
  f.input.trusted = false;
  EXPECT_TRUE(open_accessibility_settings(f.app));
  EXPECT_EQ(f.input.consent_requests, 1);
  EXPECT_TRUE(f.opener.opened().empty());
  EXPECT_FALSE(accessibility_trusted(f.app)) << "asking is not the answer";
}

TEST(Accessibility, RestartGoesToTheShell) {
  fakes::FakeApp f;
  restart_app(f.app);
  EXPECT_EQ(f.control.restarts, 1);
  EXPECT_TRUE(f.control.exits().empty());
}

}  // namespace
}  // namespace hushlet
