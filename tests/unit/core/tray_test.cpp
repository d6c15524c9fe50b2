// The tray's menu model and what its clicks do, driven through the handlers build_tray() hands to
// the tray service.
#include "core/tray.h"

#include <gtest/gtest.h>

#include "fakes/fakes.h"

namespace hushlet {
namespace {

using shell::TrayClick;
using Events = std::vector<std::pair<std::string, nlohmann::json>>;
// The order counts, because the tests compare it with the whole list of recorded window calls.
const std::vector<std::string> kShown = {"unminimize", "show", "focus"};

class TrayTest : public ::testing::Test {
 protected:
  // Hands the click and menu handlers to the fake tray, which click() and choose() then call. A
  // fatal failure here makes GoogleTest skip the test body.
  void SetUp() override { ASSERT_TRUE(build_tray(fake.app)); }
  fakes::FakeApp fake;
};

TEST_F(TrayTest, BuildsTheIconOnceWithItsMenu) {
  // The one build is the fixture's own from SetUp.
  ASSERT_EQ(fake.tray.builds(), 1);
  const auto& spec = *fake.tray.spec();
  EXPECT_EQ(spec.id, "main");
  EXPECT_EQ(spec.tooltip, "Hushlet");
  EXPECT_TRUE(spec.template_image);
  EXPECT_FALSE(spec.menu_on_primary_click);
  std::vector<std::pair<std::string, std::string>> menu;
  // Flattened to pairs so that a single comparison covers texts, identifiers, order and number of
  // entries.
  for (const auto& item : spec.menu) menu.emplace_back(item.id, item.text);
  EXPECT_EQ(menu, (std::vector<std::pair<std::string, std::string>>{
                      {"request", "Request a secret…"},
                      {"settings", "Settings…"},
                      {"account", "Account (coming soon)"},
                      {"", ""},
                      {"quit", "Quit Hushlet"}}));
  // A 44×44 8-bit RGBA PNG: signature, then IHDR's width, height, depth and colour type.
  const std::string_view png = spec.png;
  // 33 bytes are the 8-byte signature plus the whole IHDR chunk: 4 for length, 4 for type, 13 for
  // data and 4 for the checksum.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // Width and height are big-endian, 0x2c being 44; then come depth 8 and colour type 6. The
  // explicit length is needed because the literal holds NUL bytes.
  EXPECT_EQ(png.substr(16, 10), std::string_view("\0\0\0\x2c\0\0\0\x2c\x08\x06", 10));
}

// Stays outside the fixture, whose SetUp requires a build that succeeds.
TEST(TrayBuild, FailsWithTheTrayServiceError) {
  fakes::FakeApp fake;
  fake.tray.fail_with("the tray icon cannot be exported on D-Bus: no bus");
  EXPECT_EQ(build_tray(fake.app).error(), "the tray icon cannot be exported on D-Bus: no bus");
  // A missing tray service has to come back as an error, not as a crash.
  fake.app.services.tray = nullptr;
  EXPECT_FALSE(build_tray(fake.app));
}

TEST_F(TrayTest, PrimaryReleaseShowsTheWindowAndTellsThePage) {
  fake.tray.click(TrayClick::PrimaryUp);
  EXPECT_EQ(fake.window.calls(), kShown);
  EXPECT_EQ(fake.events.events(), (Events{{"window-activated", nullptr}}));
  EXPECT_TRUE(fake.control.exits().empty());
}

TEST_F(TrayTest, OtherPointerEventsDoNothing) {
  fake.tray.click(TrayClick::Other);
  EXPECT_TRUE(fake.window.calls().empty());
  EXPECT_TRUE(fake.events.events().empty());
}

TEST_F(TrayTest, MenuItemsByIdentifier) {
  struct Case {
    std::string id;
    std::vector<std::string> window;
    Events events;
    std::vector<int> exits;
  };
  const std::vector<Case> cases = {
      {"request", kShown, {{"open-request", nullptr}}, {}},
      {"settings", kShown, {{"open-settings", nullptr}}, {}},
      {"account", kShown, {{"open-account", nullptr}}, {}},
      {"quit", {}, {}, {0}},
      // Identifiers compare exactly.
      {"Settings", {}, {}, {}},
      {"quit ", {}, {}, {}},
      {"", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("id \"" + c.id + "\"");
    // A new app per row starts with empty logs, so the lists below hold the effects of this one
    // choice. The exits list holds exit codes, and "quit" asks for 0.
    fakes::FakeApp fresh;
    ASSERT_TRUE(build_tray(fresh.app));
    fresh.tray.choose(c.id);
    EXPECT_EQ(fresh.window.calls(), c.window);
    EXPECT_EQ(fresh.events.events(), c.events);
    EXPECT_EQ(fresh.control.exits(), c.exits);
  }
}

TEST_F(TrayTest, AFailedSendLeavesTheMenuUsable) {
  fake.events.fail_with("no page");
  fake.tray.choose("settings");
  fake.tray.click(TrayClick::PrimaryUp);
  // The window is shown before each send, so both failed sends still leave three calls, six in
  // all.
  EXPECT_EQ(fake.window.calls().size(), 2 * kShown.size());
  fake.tray.choose("quit");
  EXPECT_EQ(fake.control.exits(), std::vector<int>{0});
}

TEST(TrayWithoutWindow, ClicksStillReachThePage) {
  fakes::FakeApp fake;
  // Removed before the build, so the handlers have to cope with a null window when they run.
  fake.app.services.window = nullptr;
  ASSERT_TRUE(build_tray(fake.app));
  fake.tray.click(TrayClick::PrimaryUp);
  fake.tray.choose("account");
  EXPECT_EQ(fake.events.events(), (Events{{"window-activated", nullptr}, {"open-account", nullptr}}));
}

}  // namespace
}  // namespace hushlet
