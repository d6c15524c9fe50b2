/*
 * Checks the global hotkey commands against a fake desktop: what gets registered, what the status
 * says and what lands in the settings file. Apart from the test of `apply_hotkey` itself, the
 * tests begin with `start_with`, which brings state, desktop and file into agreement, then run
 * commands on the `App` and compare those places again. The fixture's gate can freeze a
 * registration halfway, so that other calls can be made while a command is under way. Answers the
 * desktop gives late come in through `hotkey_registration_settled` and go out again as events.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/accelerator.h"
#include "fakes/fakes.h"
#include "core/hotkey.h"
#include "core/settings.h"

namespace hushlet {
namespace {

using Call = fakes::FakeHotkeyService::Call;
using shell::Hotkey;

const Hotkey kCtrlAltK{shell::kControl | shell::kAlt, "KeyK"};
// A hotkey is compared as modifier flags plus a key code, so the texts `Control+Shift+K` and
// `control + shift + k` both have to come out as this one value.
const Hotkey kCtrlShiftK{shell::kControl | shell::kShift, "KeyK"};

// Takes the bytes as they are, without newline translation, so that the text can be compared
// exactly. A file that can't be opened gives an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class HotkeyRegistry : public ::testing::Test {
 protected:
  // Starts from a stored choice, as setup leaves it.
  void start_with(bool enabled, std::optional<std::string> accelerator) {
    // The state is written directly instead of through `set_hotkey`, so a test can begin with any
    // pair of values without relying on the commands it is about to check.
    app.state.hotkey_enabled = enabled;
    app.state.hotkey_accelerator = accelerator;
    store_registration(app.state, apply_hotkey(app, enabled, accelerator));
    // A failed ASSERT returns from this helper alone; the test that called it would still go on.
    ASSERT_TRUE(save_settings(app, enabled, accelerator));
    // Drops the calls made by the setup, so a test that looks at the calls sees only those of its
    // own commands.
    fake.hotkeys.clear_calls();
  }

  // Holds every registration inside the desktop until released, to see what runs meanwhile.
  void hold_registrations() {
    // The hook blocks whichever thread is registering, so the command has to run on another thread
    // than the one that calls `release`. Install it after `start_with`: a registration made there
    // would wait here with nobody left to open the gate.
    fake.hotkeys.on_register([this](const Hotkey&) {
      std::unique_lock lock(gate_.m);
      gate_.inside = true;
      gate_.cv.notify_all();
      gate_.cv.wait(lock, [this] { return gate_.released; });
    });
  }
  // Opens once: neither flag is ever set back, so after `release` later registrations pass
  // straight through.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, released = false;
    bool wait_inside() {
      std::unique_lock lock(m);
      // The wait is bounded, so a command that never reaches the desktop gives a failed assertion
      // after 5 seconds instead of a hanging test.
      return cv.wait_for(lock, std::chrono::seconds(5), [this] { return inside; });
    }
    void release() {
      {
        // The flag changes under the mutex so that a registration that has just found it false,
        // but isn't asleep yet, can't miss the wake-up. The lock is let go before notifying, so
        // the woken thread can take it right away.
        std::lock_guard lock(m);
        released = true;
      }
      cv.notify_all();
    }
  } gate_;

  fakes::FakeApp fake;
  // Refers into `fake`, so it has to be declared after it: members are initialized in order of
  // declaration.
  App& app = fake.app;
};

TEST_F(HotkeyRegistry, StatusIsCompactInKeyOrder) {
  start_with(true, "Control+Alt+K");
  EXPECT_EQ(get_hotkey_status(app).dump(), R"({"enabled":true,"accelerator":"Control+Alt+K","registered":true,"reason":null})");
  // Changes the state without applying it. `registered` stays true, which shows that the status
  // repeats the stored outcome and doesn't work it out from the accelerator.
  app.state.hotkey_accelerator.reset();
  EXPECT_EQ(hotkey_status(app).dump(), R"({"enabled":true,"accelerator":null,"registered":true,"reason":null})");
}

TEST_F(HotkeyRegistry, ApplyAlwaysRemovesFirst) {
  struct Case {
    const char* what;
    bool enabled;
    std::optional<std::string> accelerator;
    bool registered;
    std::vector<Call> calls;
  };
  const Case cases[] = {
      {"on", true, "Control+Alt+K", true, {{Call::RemoveAll, {}}, {Call::Register, kCtrlAltK}}},
      {"off", false, "Control+Alt+K", false, {{Call::RemoveAll, {}}}},
      {"no accelerator", true, std::nullopt, false, {{Call::RemoveAll, {}}}},
      {"does not parse", true, "Control+Foo", false, {{Call::RemoveAll, {}}}},
  };
  // Even the cases that end with nothing registered remove what was there. A text that doesn't
  // parse is treated here like no accelerator at all: `registered` is false and there is no
  // reason.
  for (const auto& c : cases) {
    fake.hotkeys.clear_calls();
    EXPECT_EQ(apply_hotkey(app, c.enabled, c.accelerator), (HotkeyRegistration{c.registered, {}})) << c.what;
    EXPECT_EQ(fake.hotkeys.calls(), c.calls) << c.what;
  }

  // A failed removal does not stop the registration; a refused one is `false` with the service's reason.
  fake.hotkeys.fail_remove(true);
  // The combination registered here is the one the refused attempt below has to take away: removal
  // comes first, so after the refusal nothing is registered.
  EXPECT_TRUE(apply_hotkey(app, true, "Control+Alt+K").registered);
  fake.hotkeys.fail_remove(false);
  fake.hotkeys.refuse(kCtrlAltK);
  EXPECT_EQ(apply_hotkey(app, true, "Control+Alt+K"),
            (HotkeyRegistration{false, "the combination is held by another client"}));
  EXPECT_EQ(fake.hotkeys.registered(), std::nullopt);
}

// `set_hotkey` has to reject the text before it touches anything. Handing it to `apply_hotkey`
// first would already have removed the working registration.
TEST_F(HotkeyRegistry, InvalidAcceleratorChangesNothing) {
  start_with(true, "Control+Alt+K");
  const std::string file = read_file(fake.settings_file());
  for (const char* text : {"Control+Foo", "", "Control+K+Shift", "Meta+K", " K"}) {
    auto result = set_hotkey(app, std::string(text));
    ASSERT_FALSE(result) << text;
    // The message quotes the text unchanged, so the empty one gives `'' isn't a valid shortcut`.
    EXPECT_EQ(result.error(), "'" + std::string(text) + "' isn't a valid shortcut");
  }
  EXPECT_TRUE(fake.hotkeys.calls().empty());
  EXPECT_EQ(fake.hotkeys.registered(), kCtrlAltK);
  // Compares the whole file with the copy taken before the loop, so a rewrite with other contents
  // would show.
  EXPECT_EQ(read_file(fake.settings_file()), file);
  EXPECT_EQ(hotkey_status(app).dump(), R"({"enabled":true,"accelerator":"Control+Alt+K","registered":true,"reason":null})");
}

TEST_F(HotkeyRegistry, SetHotkeyKeepsTheTextAsGivenAndSaves) {
  start_with(true, std::nullopt);
  auto status = set_hotkey(app, "control + shift + k");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dump(), R"({"enabled":true,"accelerator":"control + shift + k","registered":true,"reason":null})");
  EXPECT_EQ(fake.hotkeys.registered(), kCtrlShiftK);
  // The text is saved as typed, not in the normalized spelling; only the registered hotkey is the
  // parsed form.
  EXPECT_EQ(load_settings(app), (StoredSettings{true, "control + shift + k"}));

  // Clearing removes the registration, keeps `enabled`, and saves null.
  status = set_hotkey(app, std::nullopt);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dump(), R"({"enabled":true,"accelerator":null,"registered":false,"reason":null})");
  EXPECT_EQ(fake.hotkeys.registered(), std::nullopt);
  // The layout is part of the check: two spaces of indentation, `enabled` first and no newline at
  // the end.
  EXPECT_EQ(read_file(fake.settings_file()), "{\n  \"enabled\": true,\n  \"hotkey\": null\n}");
}

// The accelerator and the switch are independent. Choosing a combination while off only stores it,
// and switching off keeps it, so switching on again needs no new choice.
TEST_F(HotkeyRegistry, ComboSavedWhileOffRegistersWhenSwitchedOn) {
  start_with(false, std::nullopt);
  auto status = set_hotkey(app, "Control+Alt+K");
  EXPECT_EQ(status->dump(), R"({"enabled":false,"accelerator":"Control+Alt+K","registered":false,"reason":null})");
  EXPECT_EQ(fake.hotkeys.registered(), std::nullopt);
  EXPECT_EQ(load_settings(app), (StoredSettings{false, "Control+Alt+K"}));

  EXPECT_EQ(set_hotkey_enabled(app, true).dump(), R"({"enabled":true,"accelerator":"Control+Alt+K","registered":true,"reason":null})");
  EXPECT_EQ(fake.hotkeys.registered(), kCtrlAltK);
  EXPECT_EQ(load_settings(app), (StoredSettings{true, "Control+Alt+K"}));

  EXPECT_EQ(set_hotkey_enabled(app, false).dump(), R"({"enabled":false,"accelerator":"Control+Alt+K","registered":false,"reason":null})");
  EXPECT_EQ(fake.hotkeys.registered(), std::nullopt);
  EXPECT_EQ(load_settings(app), (StoredSettings{false, "Control+Alt+K"}));
}

TEST_F(HotkeyRegistry, RefusedComboDropsThePreviousOneAndRecheckPicksItUpWithoutSaving) {
  start_with(true, "Control+Alt+K");
  fake.hotkeys.refuse(kCtrlShiftK);
  // A refusal by the desktop isn't an error of the command: the text was valid, so the new choice
  // is kept and the status carries the reason.
  auto status = set_hotkey(app, "Control+Shift+K");
  EXPECT_EQ(status->dump(),
            R"({"enabled":true,"accelerator":"Control+Shift+K","registered":false,"reason":"the combination is held by another client"})");
  EXPECT_EQ(fake.hotkeys.registered(), std::nullopt) << "the earlier combination is gone too";

  // The other application lets go; recheck registers it and leaves the file alone.
  fake.hotkeys.allow(kCtrlShiftK);
  // With the file gone, any save would create it again, so its absence at the end proves that
  // `recheck_hotkey` wrote nothing.
  std::filesystem::remove(fake.settings_file());
  EXPECT_EQ(recheck_hotkey(app).dump(), R"({"enabled":true,"accelerator":"Control+Shift+K","registered":true,"reason":null})");
  EXPECT_EQ(fake.hotkeys.registered(), kCtrlShiftK);
  EXPECT_FALSE(std::filesystem::exists(fake.settings_file()));
}

// The events sent to the page, as "name payload" text.
std::vector<std::string> sent_events(fakes::FakeApp& fake) {
  // Keeps the order of sending. The payload's keys come out in alphabetical order, unlike those of
  // the status, so the expected texts differ between the two.
  std::vector<std::string> out;
  for (const auto& [name, payload] : fake.events.events()) out.push_back(name + " " + payload.dump());
  return out;
}

// A desktop that asks the user first answers after the command: the outcome lands only for the
// hotkey in force, a later acceptance clears the reason a refusal left, and each landed outcome
// goes to the page so an open settings view shows it.
TEST_F(HotkeyRegistry, LateOutcomeIsStoredAndSentOnlyForTheHotkeyInForce) {
  // Set before `start_with`, so that its registration already ends as not confirmed and
  // `registered` begins as false.
  fake.hotkeys.answers_later = true;
  start_with(true, "Control+Alt+K");
  hotkey_registration_settled(app, kCtrlShiftK, {});
  EXPECT_EQ(hotkey_status(app)["registered"], false) << "another hotkey's outcome";
  EXPECT_TRUE(sent_events(fake).empty());
  // A failure is an outcome too: it leaves `registered` false, but its reason is stored and sent.
  hotkey_registration_settled(app, kCtrlAltK, fail("it was declined when the desktop asked"));
  EXPECT_EQ(hotkey_status(app).dump(),
            R"({"enabled":true,"accelerator":"Control+Alt+K","registered":false,"reason":"it was declined when the desktop asked"})");
  hotkey_registration_settled(app, kCtrlAltK, {});
  EXPECT_EQ(hotkey_status(app).dump(), R"({"enabled":true,"accelerator":"Control+Alt+K","registered":true,"reason":null})");
  EXPECT_EQ(sent_events(fake),
            (std::vector<std::string>{
                R"(hotkey-changed {"accelerator":"Control+Alt+K","enabled":true,"reason":"it was declined when the desktop asked","registered":false})",
                R"(hotkey-changed {"accelerator":"Control+Alt+K","enabled":true,"reason":null,"registered":true})"}));

  (void)set_hotkey_enabled(app, false);
  // The accelerator still matches here, since switching off keeps it. The outcome has to be
  // dropped because the hotkey is no longer enabled.
  hotkey_registration_settled(app, kCtrlAltK, {});
  EXPECT_EQ(hotkey_status(app)["registered"], false) << "switched off meanwhile";
  EXPECT_EQ(sent_events(fake).size(), 2u) << "nothing sent for an outcome not stored";
}

// The settings view rechecks as it opens, and may do so just as the desktop answers: the answer
// waits for the command instead of being lost (the view would show "not confirmed" until reopened).
TEST_F(HotkeyRegistry, LateOutcomeDuringACommandLandsAfterIt) {
  fake.hotkeys.answers_later = true;
  start_with(true, "Control+Alt+K");
  hold_registrations();
  auto recheck = std::async(std::launch::async, [&] { return recheck_hotkey(app); });
  ASSERT_TRUE(gate_.wait_inside());
  hotkey_registration_settled(app, kCtrlAltK, {});  // returns at once: the main thread never waits
  gate_.release();
  EXPECT_EQ(recheck.get()["registered"], false) << "the recheck itself was answered as not confirmed yet";
  EXPECT_TRUE(sent_events(fake).empty());

  // The outcome that arrived during the recheck was put off as a delayed task on the main thread.
  // The fake runs such tasks only when told to, which is why nothing was sent before this line.
  fake.main_thread.run_delayed();
  EXPECT_EQ(hotkey_status(app)["registered"], true);
  EXPECT_EQ(sent_events(fake),
            (std::vector<std::string>{R"(hotkey-changed {"accelerator":"Control+Alt+K","enabled":true,"reason":null,"registered":true})"}));
}

TEST_F(HotkeyRegistry, SaveFailureDoesNotFailTheCommand) {
  start_with(false, std::nullopt);
  // Comes after `start_with`, which needs a working save. From here on the choice lives in memory
  // alone, yet the second command still finds `F5` there.
  fake.paths.fail_with("No home directory found");
  EXPECT_EQ(set_hotkey(app, "F5")->dump(), R"({"enabled":false,"accelerator":"F5","registered":false,"reason":null})");
  EXPECT_EQ(set_hotkey_enabled(app, true).dump(), R"({"enabled":true,"accelerator":"F5","registered":true,"reason":null})");
}

// The status is answered on the main thread: it must not wait for a command stuck in registration.
TEST_F(HotkeyRegistry, ConcurrentStatusDoesNotWaitForARunningCommand) {
  start_with(true, std::nullopt);
  hold_registrations();
  auto command = std::async(std::launch::async, [&] { return set_hotkey(app, "Control+Alt+K"); });
  ASSERT_TRUE(gate_.wait_inside());
  auto status = std::async(std::launch::async, [&] { return get_hotkey_status(app).dump(); });
  const bool answered = status.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Has to come before the assertion: a future from `std::async` waits for its thread when
  // destroyed, so leaving the test with the gate closed would hang.
  gate_.release();
  ASSERT_TRUE(answered);
  // The accelerator is still null because the new choice shows in the status only after the
  // registration has returned.
  EXPECT_EQ(status.get(), R"({"enabled":true,"accelerator":null,"registered":false,"reason":null})");
  EXPECT_EQ(command.get()->dump(), R"({"enabled":true,"accelerator":"Control+Alt+K","registered":true,"reason":null})");
}

// Commands from several workers at once: after each round what is registered matches the state,
// and the file holds the state. A registration that takes a moment widens the window.
TEST_F(HotkeyRegistry, ConcurrentCommandsLeaveRegistrationMatchingState) {
  start_with(true, "Control+Alt+K");
  fake.hotkeys.on_register([](const Hotkey&) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  const std::vector<std::optional<std::string>> texts = {"Control+Alt+K", "Shift+F5", std::nullopt, "Super+Space"};
  for (int round = 0; round < 20; ++round) {
    // Holds the threads back until all are created, so that their commands really overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < texts.size(); ++w)
      workers.emplace_back([&, w] {
        while (!go) std::this_thread::yield();
        // The roles move on with the round. In round 0 workers 0 and 3 switch the hotkey on while
        // 1 and 2 set their texts; in round 1 worker 2 switches it off and the others set theirs.
        if ((w + round) % 3 == 0)
          (void)set_hotkey_enabled(app, round % 2 == 0);
        else
          (void)set_hotkey(app, texts[w]);
        (void)recheck_hotkey(app);
      });
    // Reads the status while the commands run; its answers aren't checked, since any moment
    // between two commands may show.
    workers.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 20; ++i) (void)get_hotkey_status(app);
    });
    go = true;
    for (auto& t : workers) t.join();

    // All threads have ended, so state, desktop and file can be compared without anything changing
    // in between. Which command came last is open, hence the expectation is worked out from the
    // status.
    auto status = get_hotkey_status(app);
    const bool enabled = status["enabled"].get<bool>();
    std::optional<std::string> accelerator;
    if (!status["accelerator"].is_null()) accelerator = status["accelerator"].get<std::string>();
    std::optional<Hotkey> expected;
    if (enabled && accelerator) expected = parse_accelerator(*accelerator).value();
    ASSERT_EQ(fake.hotkeys.registered(), expected) << "round " << round;
    ASSERT_EQ(status["registered"].get<bool>(), expected.has_value()) << "round " << round;
    ASSERT_EQ(load_settings(app), (StoredSettings{enabled, accelerator})) << "round " << round;
  }
}

}  // namespace
}  // namespace hushlet
