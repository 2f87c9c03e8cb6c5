// WorkerPool: a fixed set of threads that run the jobs handed to them, at
// most one job per thread at a time, in the order the jobs arrived.
//
// Every job is called exactly once: on a pool thread with that thread's
// number, or, when finish() drops it before any thread took it, on the
// thread calling finish() with kDropped. A job can therefore own what it
// captures and release it at the end of its one call.
//
// Thread-safety: submit() and finish() are called by one owning thread; the
// jobs run on the pool's threads and must synchronise whatever they share
// besides what they capture.
#ifndef CPCI_COLLECTOR_WORKERPOOL_H_
#define CPCI_COLLECTOR_WORKERPOOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkerPool {
 public:
  // The worker number a dropped job is called with.
  static constexpr int kDropped = -1;

  // Called with the number of the worker running it (0 to workers - 1), or
  // with kDropped.
  using Job = std::function<void(int worker)>;

  // Starts `workers` threads (at least 1); workers() tells how many could
  // be started. submit() waits while `maxWaiting` jobs (at least 1) are
  // waiting for a thread.
  WorkerPool(int workers, size_t maxWaiting);
  // Finishes the pool when finish() has not been called.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` behind the jobs already waiting. When `maxWaiting` jobs
  // wait already, first waits until a thread takes one. After finish(),
  // calls the job at once with kDropped.
  void submit(Job job);

  // Takes no further jobs: calls each job that is still waiting with
  // kDropped, in arrival order, then waits until the running jobs have
  // returned and the threads have ended. Later calls do nothing.
  void finish();

  // The number of threads started; with none, every job waits for
  // finish(), which drops it.
  int workers() const { return static_cast<int>(threads_.size()); }

 private:
  void work(int worker);

  const size_t maxWaiting_;
  std::mutex mutex_;
  std::condition_variable jobReady_;   // a job was queued, or finishing
  std::condition_variable roomFreed_;  // a waiting job was taken
  std::deque<Job> waiting_;
  bool finishing_ = false;
  bool finished_ = false;
  std::vector<std::thread> threads_;
};

#endif  // CPCI_COLLECTOR_WORKERPOOL_H_
