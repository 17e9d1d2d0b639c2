#include "engine/worker_pool.h"

#include <pthread.h>
#include <signal.h>

#include <string>
#include <system_error>
#include <utility>

#include "tarvik/tarvik.h"

namespace tarvik {

namespace {

// Blocks, in the calling thread for the life of the object, every signal
// that is not the report of a fault of the thread itself. A thread started
// meanwhile inherits the mask: a signal sent to the process then goes to a
// thread of the owner's (which may hold it while it writes its results),
// never to a worker.
class WorkerSignalMask {
 public:
  WorkerSignalMask() {
    sigset_t set;
    sigfillset(&set);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &before_);
  }
  ~WorkerSignalMask() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  WorkerSignalMask(const WorkerSignalMask&) = delete;
  WorkerSignalMask& operator=(const WorkerSignalMask&) = delete;

 private:
  sigset_t before_;
};

}  // namespace

WorkerPool::WorkerPool(int threads) {
  workers_.reserve(static_cast<size_t>(threads));
  try {
    const WorkerSignalMask mask;
    for (int k = 0; k < threads; ++k) workers_.emplace_back([this, k] { work(k); });
  } catch (const std::system_error& error) {
    stop();  // the threads started so far
    throw Error(ErrorCode::kNoThreads,
                "Cannot start " + std::to_string(threads) + " threads: " + error.what());
  }
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::submit(std::function<void(int)> task) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    wake = asleep_ > 0;
  }
  if (wake) queued_.notify_one();
}

void WorkerPool::work(int k) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) return;
      ++asleep_;
      queued_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      --asleep_;
      continue;
    }
    std::function<void(int)> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task(k);
    lock.lock();
  }
}

}  // namespace tarvik
