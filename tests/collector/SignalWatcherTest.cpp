// Signals reach the watcher's function on its own thread, one at a time,
// whichever thread they land on; after stop() they are ignored.
#include "collector/SignalWatcher.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

TEST(SignalWatcherTest, HandsSignalsToItsThreadAndIgnoresThemAfterStop) {
  std::mutex mutex;
  std::vector<int> seen;
  std::thread::id mainThread = std::this_thread::get_id();
  bool onOtherThread = true;
  SignalWatcher watcher;
  ASSERT_TRUE(watcher.start([&](int signo) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(signo);
    if (std::this_thread::get_id() == mainThread) onOtherThread = false;
  }));
  // One lands on this thread, one on another.
  raise(SIGHUP);
  std::thread other([] { raise(SIGTERM); });
  other.join();
  kill(getpid(), SIGINT);
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (seen.size() == 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  watcher.stop();
  raise(SIGTERM);  // ignored now, or the test would end here
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_THAT(seen, ::testing::UnorderedElementsAre(SIGHUP, SIGTERM, SIGINT));
    EXPECT_TRUE(onOtherThread);
  }
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) signal(signo, SIG_DFL);
}

}  // namespace
