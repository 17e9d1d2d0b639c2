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
  wait();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::start(std::function<void(int)> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = std::move(job);
    running_ = static_cast<int>(workers_.size());
    ++generation_;
  }
  start_.notify_all();
}

void WorkerPool::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return running_ == 0; });
}

void WorkerPool::work(int k) {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
    }
    // job_ is only replaced once every thread has left it.
    job_(k);
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last = --running_ == 0;
    }
    if (last) done_.notify_all();
  }
}

}  // namespace tarvik
