#pragma once
// Whether the store answers, as /readyz reports it: checked on a thread of its own at a steady
// pace, so the answer comes at once from the last check, never from a PING queued behind the
// store requests a frozen Redis holds up.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "note_store.h"

namespace hushlet::noteserver {

class Readiness {
 public:
  // `store` must outlive it. Not ready until the first check has answered.
  explicit Readiness(NoteStore& store, std::chrono::milliseconds every = std::chrono::seconds(1));
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // The last check answered, and it is recent: a check that hangs counts as a failure once it is
  // late, whatever it says later.
  bool ready() const;

 private:
  void run();
  void check();

  NoteStore& store_;
  const std::chrono::milliseconds every_;
  std::atomic<std::int64_t> ready_until_ns_{0};  // steady clock; 0: not ready
  std::mutex mu_;
  std::condition_variable wake_;
  bool quit_ = false;  // under mu_
  std::thread thread_;
};

}  // namespace hushlet::noteserver
