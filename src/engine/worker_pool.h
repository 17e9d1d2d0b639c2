// A fixed set of threads that run tasks from one queue while their owner
// goes on with other work.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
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
  // Runs the tasks still queued, then ends the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int threads() const { return static_cast<int>(workers_.size()); }

  // Queues task(k), to be run by the first thread k in 0 .. threads() - 1
  // that is free; returns at once. The task must not throw. Only a thread
  // that is asleep is woken: waking one costs the waker more than a short
  // task's worth of its own work (on a virtual machine most of all).
  void submit(std::function<void(int)> task);

 private:
  void work(int k);
  void stop();

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::function<void(int)>> tasks_;
  int asleep_ = 0;  // threads waiting for a task
  bool stopping_ = false;
};

}  // namespace tarvik
