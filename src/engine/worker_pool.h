// A fixed set of threads that run one job together while their owner goes
// on with other work.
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
  // Starts `threads` threads, kept until the pool is destroyed. Throws
  // Error(kNoThreads) when the system will not start them all.
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int threads() const { return static_cast<int>(workers_.size()); }

  // Has every thread k in 0 .. threads() - 1 run job(k), and returns at
  // once. The job must not throw. The previous job must have been waited
  // for.
  void start(std::function<void(int)> job);
  // Returns when every thread has returned from the job started last (at
  // once when none was started).
  void wait();

 private:
  void work(int k);
  void stop();

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  std::function<void(int)> job_;
  uint64_t generation_ = 0;  // counts the jobs started
  int running_ = 0;          // threads still in the current job
  bool stopping_ = false;
};

}  // namespace tarvik
