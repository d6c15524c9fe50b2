#pragma once
// What the keyboard backends share: the keys a capture holds down, the settling pause after them
// and the lock that capture threads meet at. A backend only says how a key goes out.
#include <mutex>
#include <set>

#include "shell/gtk/keyboard/settle.h"
#include "shell/services.h"

namespace hushlet::shell::gtk {

class KeySynthesizer : public InputSynthesizer {
 public:
  Result<void> post_key(SynthKey key, bool down) final;
  // The pause is slept outside the lock, so a release does not hold up the other callers.
  void release() final;

 protected:
  // Called with mutex_ held; `code` is the key's evdev code. False when the event did not go out.
  virtual bool send_key(SynthKey key, unsigned code, bool down) = 0;
  // Called with mutex_ held, for every key still down (never none).
  virtual void send_releases(const std::set<unsigned>& codes) = 0;
  // Called with mutex_ held after the releases, before the pause: where the target can confirm
  // that it took them, wait for that.
  virtual void confirm_sent() {}

  // With mutex_ held. A backend's destructor lets go through here before closing its connection.
  void release_held();
  // With mutex_ held: the target that held the keys is gone, so there is nothing to let go of.
  void forget_held() { held_.clear(); }
  bool holding_keys() const { return !held_.empty(); }

  std::mutex mutex_;  // also guards the backend's own state

 private:
  std::set<unsigned> held_;
  SettleBudget settle_;
};

}  // namespace hushlet::shell::gtk
