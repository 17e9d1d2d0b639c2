// A fixed set of threads that run one job together and wait for the next.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvik {

class WorkerPool {
 public:
  // A pool of `threads` workers in all: the calling thread and threads - 1
  // threads of its own, started here and kept until the pool is destroyed.
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  // Runs job(k) for every k in 0 .. threads() - 1, job(0) on the calling
  // thread, and returns when all have returned. The job must not throw.
  void run(const std::function<void(int)>& job);

 private:
  void work(int k);
  void stop();

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  const std::function<void(int)>* job_ = nullptr;
  uint64_t generation_ = 0;  // counts the jobs given
  int running_ = 0;          // workers still in the current job
  bool stopping_ = false;
};

}  // namespace tarvik
