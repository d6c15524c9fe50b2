/*
 * Jobs are started in the order they were posted, by whichever thread is free, and may finish in
 * another order. The mutex guards the queue and the ending flag.
 */
#include "worker_pool.h"

#include <algorithm>

namespace hushlet::noteserver {

WorkerPool::WorkerPool(unsigned threads) {
  // Asking for 0 threads still starts one, so posted jobs run.
  for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
      // Only an empty queue ends a thread, even once ending_ is set.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace hushlet::noteserver
