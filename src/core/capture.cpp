#include "core/capture.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "core/accelerator.h"

namespace hushlet {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kModifierPoll{15};
constexpr int kModifierWaitLimitMs = 999;
constexpr milliseconds kCopyPoll{20};
constexpr int kCopyWaitLimitMs = 499;

// How recent a primary selection must be to count as the one the user means: long enough to
// select, look it over and reach for the keys; short enough that a selection left from earlier
// work (another document, a password selected minutes ago) is never shared by a stray press.
constexpr milliseconds kRecentSelection{30000};
constexpr char kNoSelectionTitle[] = "Nothing selected just now";
constexpr char kNoSelectionBody[] = "Select the text to share, then press the hotkey within 30 seconds.";

constexpr char kNotTrusted[] = "the application does not have the permission to simulate input";
constexpr char kNoEventSource[] = "no connection could be established: (failed creating event source)";
constexpr char kPressFailed[] = "simulating input failed: (failed creating event to press the key)";
constexpr char kReleaseFailed[] = "simulating input failed: (failed creating event to release the key)";

class RealSleeper final : public Sleeper {
 public:
  void sleep(milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

RealSleeper& real_sleeper() {
  static RealSleeper sleeper;
  return sleeper;
}

CaptureGate& process_gate() {
  static CaptureGate gate;
  return gate;
}

void report(std::string_view reason) {
  std::string line = "hotkey capture failed: ";
  line.append(reason).push_back('\n');
  std::fputs(line.c_str(), stderr);
}

bool is_blank(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (!is_unicode_white_space(next_code_point(text, pos))) return false;
  }
  return true;
}

// Control down, the C-position key down and up, Control up. On a failure the synthesiser's
// release lets go of whatever went down; the caller releases in every case.
const char* post_copy_keystroke(shell::InputSynthesizer& input) {
  using shell::SynthKey;
  constexpr std::pair<SynthKey, bool> kSteps[] = {
      {SynthKey::Control, true}, {SynthKey::C, true}, {SynthKey::C, false}, {SynthKey::Control, false}};
  for (auto [key, down] : kSteps) {
    if (!input.post_key(key, down)) return down ? kPressFailed : kReleaseFailed;
  }
  return nullptr;
}

void tell_nothing_selected(App& app) {
  if (app.services.notifier) (void)app.services.notifier->notify(kNoSelectionTitle, kNoSelectionBody);
}

// The primary selection, read as it is at the key-down: no key goes to the user's document and the
// clipboard is left alone. False when it is not recent, so the capture has found nothing yet.
bool capture_primary(App& app, shell::SelectionSource& selection) {
  auto text = selection.recent_text(kRecentSelection);
  if (!text) return false;
  // A fresh selection is what the user means, even when it holds only white space.
  if (is_blank(*text)) {
    if (!app.services.input) tell_nothing_selected(app);
    return true;
  }
  if (auto sent = app.services.events->emit("hotkey-capture", *text); !sent) report(sent.error());
  return true;
}

}  // namespace

void capture_selection(App& app, const CaptureGate& gate, Sleeper& sleeper) {
  if (auto* selection = app.services.selection; selection && capture_primary(app, *selection)) return;
  // Where there is no keystroke (Wayland with a primary selection), nothing recent ends it here,
  // and the user is told how to try again.
  if (!app.services.input) return tell_nothing_selected(app);
  auto& clipboard = *app.services.clipboard;
  auto& input = *app.services.input;

  // Every useful format, not only the text: an image or rich text copied before would be lost.
  shell::ClipboardSnapshot previous = clipboard.save();
  uint32_t count_before = clipboard.change_count();

  // Keys still down would turn our Control+C into another combination, and while the hotkey's
  // own key is down its grab would send the keystroke back to us.
  for (int waited = 0; (input.held_modifiers() != 0 || gate.key_down()) && waited <= kModifierWaitLimitMs;
       waited += static_cast<int>(kModifierPoll.count())) {
    sleeper.sleep(kModifierPoll);
  }
  // The hotkey's release may be the first key let go (Plasma reports it so), and keys still held
  // elsewhere would merge with ours into another combination: the rest get a moment to come up.
  if (const auto settle = input.release_settle(); settle.count() > 0) sleeper.sleep(settle);

  if (!input.is_trusted()) {
    // The press is the user's own action: the desktop may show its consent dialog now, as the
    // system prompt would, and a later press goes through once it is granted.
    (void)input.request_trust();
    return report(kNotTrusted);
  }
  if (!input.has_event_source()) return report(kNoEventSource);
  const char* post_failure = post_copy_keystroke(input);
  input.release();
  if (post_failure) return report(post_failure);

  uint32_t count_after = count_before;
  for (int waited = 0;; waited += static_cast<int>(kCopyPoll.count())) {
    count_after = clipboard.change_count();
    if (count_after != count_before || waited > kCopyWaitLimitMs) break;
    sleeper.sleep(kCopyPoll);
  }

  std::string captured = clipboard.read_text().value_or("");
  // Put back even when nothing changed: a copy that lands just after the wait is undone too.
  // An empty clipboard before means nothing to put back, and the copied selection stays.
  if (!previous.empty()) (void)clipboard.restore(previous);

  if (count_after == count_before) return;
  if (is_blank(captured)) return;
  if (auto sent = app.services.events->emit("hotkey-capture", captured); !sent) report(sent.error());
}

void capture_selection(App& app) {
  // Called outside on_hotkey, nobody tracks a hotkey's key: a fresh gate says it is up.
  CaptureGate gate;
  capture_selection(app, gate, real_sleeper());
}

void on_hotkey(App& app, shell::KeyState state, CaptureGate& gate, Sleeper& sleeper, const CaptureStarter& start) {
  gate.key(state);
  if (state != shell::KeyState::Down) return;
  // A press while a capture runs is dropped rather than run alongside it.
  if (!gate.try_begin()) return;
  start([&app, &gate, &sleeper] {
    capture_selection(app, gate, sleeper);
    gate.end();
  });
}

bool finish_captures(CaptureGate& gate, const std::function<void()>& pump, std::chrono::milliseconds limit) {
  gate.close();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (gate.busy()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    pump();
  }
  return true;
}

bool finish_captures(const std::function<void()>& pump, std::chrono::milliseconds limit) {
  return finish_captures(process_gate(), pump, limit);
}

void on_hotkey(App& app, const shell::Hotkey&, shell::KeyState state) {
  on_hotkey(app, state, process_gate(), real_sleeper(), [](std::function<void()> capture) {
    std::thread(std::move(capture)).detach();
  });
}

}  // namespace hushlet
