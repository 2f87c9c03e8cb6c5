// Signals sent to the process reach the watcher's function on its own
// thread, one at a time, and no other thread sees them.
#include "collector/SignalWatcher.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

TEST(SignalWatcherTest, HandsProcessSignalsToItsThread) {
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  std::mutex mutex;
  std::vector<int> seen;
  std::thread::id mainThread = std::this_thread::get_id();
  bool onOtherThread = true;
  {
    SignalWatcher watcher;
    ASSERT_TRUE(watcher.start([&](int signo) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(signo);
      if (std::this_thread::get_id() == mainThread) onOtherThread = false;
    }));
    // A thread started now keeps the signals blocked too, so that none
    // lands on it and takes its default action.
    std::thread other([] {
      sigset_t mask;
      pthread_sigmask(SIG_SETMASK, nullptr, &mask);
      EXPECT_TRUE(sigismember(&mask, SIGTERM));
      kill(getpid(), SIGTERM);
    });
    other.join();
    kill(getpid(), SIGHUP);
    kill(getpid(), SIGINT);
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (seen.size() == 3) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre(SIGHUP, SIGTERM, SIGINT));
  EXPECT_TRUE(onOtherThread);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
