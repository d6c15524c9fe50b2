#include "shell/gtk/keyboard/key_synthesizer.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace hushlet::shell::gtk {
namespace {

using namespace std::chrono_literals;
using Codes = std::vector<unsigned>;

// A backend that records what it is asked to send. Its fields are read and set with mutex_ held
// or while no other thread calls in.
class RecordingKeys final : public KeySynthesizer {
 public:
  bool is_trusted() override { return true; }
  uint8_t held_modifiers() override { return 0; }

  bool refuse = false;
  Codes sent;                 // codes of the key events that went out, presses and releases alike
  std::vector<Codes> batches; // each send_releases call
  std::promise<void> confirming;
  bool signal_confirm = false;

 private:
  bool send_key(SynthKey, unsigned code, bool) override {
    if (refuse) return false;
    sent.push_back(code);
    return true;
  }
  void send_releases(const std::set<unsigned>& codes) override { batches.emplace_back(codes.begin(), codes.end()); }
  void confirm_sent() override {
    if (signal_confirm) confirming.set_value();
    signal_confirm = false;
  }
};

TEST(KeySynthesizer, ReleaseLetsGoOfWhatIsStillHeldOnce) {
  RecordingKeys keys;
  ASSERT_TRUE(keys.post_key(SynthKey::Control, true));
  ASSERT_TRUE(keys.post_key(SynthKey::C, true));
  ASSERT_TRUE(keys.post_key(SynthKey::C, false));
  EXPECT_EQ(keys.sent, (Codes{KEY_LEFTCTRL, KEY_C, KEY_C})) << "evdev codes of the key positions";

  keys.release();
  keys.release();
  EXPECT_EQ(keys.batches, (std::vector<Codes>{{KEY_LEFTCTRL}})) << "only Control was still down, and only once";
}

TEST(KeySynthesizer, KeyThatDidNotGoOutFailsAndIsNotHeld) {
  RecordingKeys keys;
  keys.refuse = true;
  auto press = keys.post_key(SynthKey::Control, true);
  auto lift = keys.post_key(SynthKey::C, false);
  ASSERT_FALSE(press);
  ASSERT_FALSE(lift);
  EXPECT_EQ(press.error(), "failed creating event to press the key");
  EXPECT_EQ(lift.error(), "failed creating event to release the key");
  keys.release();
  EXPECT_TRUE(keys.batches.empty());
}

// Each posted event owes its target a settling pause; release() sleeps it without the lock, so a
// capture thread's next key is not held up behind another's release.
TEST(KeySynthesizer, ConcurrentReleaseSleepsTheSettlingPauseOutsideTheLock) {
  RecordingKeys keys;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(keys.post_key(SynthKey::C, i % 2 == 0));
  keys.signal_confirm = true;
  auto confirmed = keys.confirming.get_future();

  std::atomic<bool> released{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread releasing([&] {
    keys.release();
    released = true;
  });
  confirmed.wait();
  EXPECT_TRUE(keys.post_key(SynthKey::Control, true));
  EXPECT_FALSE(released) << "the key waited for the other thread's pause";
  releasing.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms) << "ten events owe about 180 ms";
}

}  // namespace
}  // namespace hushlet::shell::gtk
