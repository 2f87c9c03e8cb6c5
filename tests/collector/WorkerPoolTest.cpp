// The pool that serves data requests side by side: how many jobs run at
// once, in which order waiting jobs start, and what finish() does with the
// jobs still waiting and those running.
#include "collector/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A gate that jobs wait at until the test opens it; the waits are bounded
// so that a fault fails the test instead of hanging it.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitOpen() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [this] { return open_; });
  }
  // Counts one arrival and waits until `count` have arrived.
  bool arriveAndWaitFor(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return arrived_ >= count; });
  }
  bool waitArrived(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return arrived_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int arrived_ = 0;
};

TEST(WorkerPoolTest, RunsAsManyJobsAtOnceAsItHasWorkers) {
  constexpr int kWorkers = 4;
  WorkerPool pool(kWorkers, 16);
  ASSERT_EQ(kWorkers, pool.workers());
  Gate gate;
  std::atomic<int> met{0};
  std::vector<int> workerOf(kWorkers, -1);
  // Each job waits until all four have started: only four running side by
  // side can all get past it.
  for (int i = 0; i < kWorkers; ++i)
    pool.submit([&, i](int worker) {
      workerOf[static_cast<size_t>(i)] = worker;
      if (gate.arriveAndWaitFor(kWorkers)) ++met;
    });
  ASSERT_TRUE(gate.waitArrived(kWorkers));
  pool.finish();
  EXPECT_EQ(kWorkers, met.load());
  std::vector<int> sorted = workerOf;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), sorted);
}

TEST(WorkerPoolTest, WaitingJobsStartInArrivalOrder) {
  WorkerPool pool(1, 64);
  Gate gate;
  Gate done;
  std::mutex mutex;
  std::vector<int> order;
  pool.submit([&](int) { gate.waitOpen(); });  // holds the one worker
  for (int i = 0; i < 20; ++i)
    pool.submit([&, i](int) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(i);
      }
      done.arriveAndWaitFor(1);
    });
  gate.open();
  ASSERT_TRUE(done.waitArrived(20));
  pool.finish();
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(expected, order);
}

TEST(WorkerPoolTest, FinishDropsWaitingJobsAndWaitsForRunningOnes) {
  WorkerPool pool(2, 64);
  Gate started;
  Gate release;
  std::atomic<int> ran{0};
  std::vector<int> calls(6, 0);
  std::vector<int> dropped;
  for (int i = 0; i < 6; ++i)
    pool.submit([&, i](int worker) {
      ++calls[static_cast<size_t>(i)];
      if (worker == WorkerPool::kDropped) {
        dropped.push_back(i);  // on the finishing thread
        return;
      }
      started.arriveAndWaitFor(1);
      release.waitOpen();
      ++ran;
    });
  ASSERT_TRUE(started.waitArrived(2));
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release.open();
  });
  pool.finish();  // returns only once both running jobs are done
  EXPECT_EQ(2, ran.load());
  EXPECT_EQ((std::vector<int>{2, 3, 4, 5}), dropped);
  EXPECT_EQ((std::vector<int>(6, 1)), calls);  // each job called once

  // Jobs handed over after finish() are dropped at once.
  int late = 0;
  pool.submit([&](int worker) { late = worker; });
  EXPECT_EQ(WorkerPool::kDropped, late);
  pool.finish();
  opener.join();
}

TEST(WorkerPoolTest, SubmitWaitsForRoomWhenTheQueueIsFull) {
  WorkerPool pool(1, 2);
  Gate release;
  std::atomic<bool> fourthQueued{false};
  pool.submit([&](int) { release.waitOpen(); });  // taken by the worker
  pool.submit([](int) {});
  pool.submit([](int) {});  // the queue is full now
  std::thread owner([&] {
    pool.submit([](int) {});
    fourthQueued = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fourthQueued.load());
  release.open();
  owner.join();
  EXPECT_TRUE(fourthQueued.load());
  pool.finish();
}

}  // namespace
