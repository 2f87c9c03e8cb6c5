#include "collector/WorkerPool.h"

#include <system_error>
#include <utility>

WorkerPool::WorkerPool(int workers, size_t maxWaiting)
    : maxWaiting_(maxWaiting > 0 ? maxWaiting : 1) {
  if (workers < 1) workers = 1;
  threads_.reserve(static_cast<size_t>(workers));
  for (int i = 0; i < workers; ++i) {
    // A process short of threads goes on with those it has.
    try {
      threads_.emplace_back(&WorkerPool::work, this, i);
    } catch (const std::system_error&) {
      break;
    }
  }
}

WorkerPool::~WorkerPool() { finish(); }

void WorkerPool::submit(Job job) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Only the owner submits and finishes, so nothing can end this wait but
    // a worker taking a job; each worker takes one when its job returns.
    roomFreed_.wait(
        lock, [this] { return finishing_ || waiting_.size() < maxWaiting_; });
    if (!finishing_) {
      waiting_.push_back(std::move(job));
      jobReady_.notify_one();
      return;
    }
  }
  job(kDropped);
}

void WorkerPool::finish() {
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    finished_ = true;
    finishing_ = true;
    dropped.swap(waiting_);
  }
  jobReady_.notify_all();
  for (Job& job : dropped) job(kDropped);
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::work(int worker) {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      jobReady_.wait(lock, [this] { return finishing_ || !waiting_.empty(); });
      if (waiting_.empty()) return;  // finishing, and nothing left to take
      job = std::move(waiting_.front());
      waiting_.pop_front();
    }
    roomFreed_.notify_one();
    job(worker);
  }
}
