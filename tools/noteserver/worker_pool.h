#pragma once
// A few threads for the work that may wait on something slow (the store), so the HTTP threads
// never do: health checks and the reader page's files are answered whatever the store does.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace hushlet::noteserver {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();  // runs what is queued, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // `job` must not throw. Every job posted before the destructor runs.
  void post(std::function<void()> job);

 private:
  void run();
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // under mu_
  bool ending_ = false;                     // under mu_
  std::vector<std::thread> threads_;
};

}  // namespace hushlet::noteserver
