#include "readiness.h"

namespace hushlet::noteserver {
namespace {

std::int64_t now_ns() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

Readiness::Readiness(NoteStore& store, std::chrono::milliseconds every)
    : store_(store), every_(every) {
  // The first answer is known before the server listens.
  check();
  thread_ = std::thread([this] { run(); });
}

void Readiness::check() {
  bool up = store_.ping().has_value();
  // Good for two rounds: one slow check is not yet a failure, a check that hangs soon is.
  auto until = std::chrono::steady_clock::now() + 2 * every_;
  ready_until_ns_ = up ? until.time_since_epoch().count() : 0;
}

Readiness::~Readiness() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool Readiness::ready() const { return now_ns() < ready_until_ns_.load(); }

void Readiness::run() {
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, every_, [this] { return quit_; })) {
    lock.unlock();
    check();
    lock.lock();
  }
}

}  // namespace hushlet::noteserver
