/*
 * Checks the agent environment, the lock and the sleep by calling them directly, from several
 * threads where exclusion or concurrent use matters. What is put into the agent environment
 * outlives a test, so the tests use separate variable names. The sleep tests either divert
 * requests through the global SVC_sleepHook or leave it null and measure real time; a test that
 * sets the hook must clear it again.
 */
#include "platform/BaseServices.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// The heap copy is handed over and not freed here; text.c_str() would be valid only as long as the
// caller's string, often a temporary.
void Put(const std::string& text) { SVC_PutEnv(strdup(text.c_str())); }

TEST(AgentEnvironment, GetsWhatWasPutAndDefaultsOtherwise) {
  EXPECT_EQ(SVC_GetEnv("CPCI_T_UNSET", nullptr), nullptr);
  EXPECT_STREQ(SVC_GetEnv("CPCI_T_UNSET", "dflt"), "dflt");
  EXPECT_EQ(SVC_GetEnv(nullptr, nullptr), nullptr);

  Put("CPCI_T_A=1");
  const char* first = SVC_GetEnv("CPCI_T_A", nullptr);
  EXPECT_STREQ(first, "1");
  Put("CPCI_T_A=2");
  const char* second = SVC_GetEnv("CPCI_T_A", "dflt");
  EXPECT_STREQ(second, "2");
  EXPECT_STREQ(first, "1");  // a replaced text stays readable
  Put("CPCI_T_A=2");
  EXPECT_EQ(SVC_GetEnv("CPCI_T_A", nullptr), second);  // same value kept

  Put("CPCI_T_EMPTY=");
  EXPECT_STREQ(SVC_GetEnv("CPCI_T_EMPTY", "dflt"), "");
  Put("CPCI_T_B=x=y");
  EXPECT_STREQ(SVC_GetEnv("CPCI_T_B", nullptr), "x=y");
  // The first '=' ends the name, so "CPCI_T_B=x=y" has the value "x=y"; asking for "CPCI_T_B=x"
  // must not match as a prefix and yield "y".
  EXPECT_EQ(SVC_GetEnv("CPCI_T_B=x", nullptr), nullptr);

  // A text without '=' or with an empty name must leave nothing that a lookup can find.
  Put("CPCI_T_NOEQUALS");
  EXPECT_EQ(SVC_GetEnv("CPCI_T_NOEQUALS", nullptr), nullptr);
  Put("=nameless");
  EXPECT_EQ(SVC_GetEnv("", nullptr), nullptr);
  SVC_PutEnv(nullptr);

  EXPECT_EQ(getenv("CPCI_T_A"), nullptr);  // the process environment is apart
}

TEST(AgentEnvironment, ThreadsSetAndReadConcurrently) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t] {
      std::string name = "CPCI_T_THREAD" + std::to_string(t);
      for (int i = 0; i < 300; i++) {
        Put(name + "=" + std::to_string(i));
        // Only this thread writes this name, so the value just put can be checked exactly.
        ASSERT_STREQ(SVC_GetEnv(name.c_str(), nullptr),
                     std::to_string(i).c_str());
        // Reads a name that thread 0 keeps changing; the result is ignored because its value
        // depends on timing.
        SVC_GetEnv("CPCI_T_THREAD0", nullptr);
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

// Counts to a known total from several threads under `lock`; any lapse of
// exclusion loses increments (and TSan reports it).
constexpr int kThreads = 4;
constexpr int kEach = 20000;

int CountUnder(SVC_Lock* lock) {
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; i++) {
        SVC_GetLock(lock);
        // The increment is split into a read and a write: two threads that both see 7 would both
        // store 8, and the total would fall short of 80000.
        int seen = counter;
        counter = seen + 1;
        SVC_ReleaseLock(lock);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return counter;
}

// Static storage is zero-filled before any code runs, so this lock is used without an initialising
// call.
SVC_Lock staticLock;

TEST(Lock, ExcludesFromZeroFilledStateAndAfterDestroy) {
  SVC_Lock filled;
  memset(&filled, 0, sizeof filled);
  SVC_Lock* allocated = static_cast<SVC_Lock*>(calloc(1, sizeof(SVC_Lock)));
  ASSERT_NE(allocated, nullptr);
  for (SVC_Lock* lock : {&staticLock, &filled, allocated}) {
    EXPECT_EQ(CountUnder(lock), kThreads * kEach);
    SVC_DestroyLock(lock);
    // The destroyed lock is used again without being set up anew and must still exclude.
    EXPECT_EQ(CountUnder(lock), kThreads * kEach);
    SVC_DestroyLock(lock);
    SVC_DestroyLock(lock);  // a second destroy of a disposed lock is harmless
  }
  free(allocated);
}

TEST(Lock, BlocksUntilReleased) {
  SVC_Lock lock = {};
  SVC_GetLock(&lock);
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    SVC_GetLock(&lock);
    acquired = true;
    SVC_ReleaseLock(&lock);
  });
  // Gives the other thread time to reach the lock. If it starts late, acquired is still false and
  // the check holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(acquired.load());
  // Must come before join(), since the other thread cannot end until it gets the lock.
  SVC_ReleaseLock(&lock);
  other.join();
  EXPECT_TRUE(acquired.load());
  SVC_DestroyLock(&lock);
}

// The hook is a plain function and cannot capture, so it finds the test's vector through this
// pointer, which must be set before the hook is used.
std::vector<int>* sleptFor;
void RecordSleep(int seconds) { sleptFor->push_back(seconds); }

TEST(Sleep, HookReceivesEveryRequest) {
  std::vector<int> requests;
  sleptFor = &requests;
  SVC_sleepHook = RecordSleep;
  SVC_Sleep(3);
  SVC_Sleep(0);
  SVC_sleepHook = nullptr;
  EXPECT_EQ(requests, (std::vector<int>{3, 0}));
}

// Atomic because the handler runs on the sleeping thread while the test thread reads the count.
std::atomic<int> signalsCaught{0};
void CatchSignal(int) { signalsCaught++; }

TEST(Sleep, SleepsTheWholeTimeThroughSignals) {
  struct sigaction action = {}, old = {};
  action.sa_handler = CatchSignal;  // no SA_RESTART: nanosleep sees EINTR
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  std::atomic<bool> sleeping{false};
  double elapsed = 0;
  std::thread sleeper([&] {
    auto start = std::chrono::steady_clock::now();
    sleeping = true;
    SVC_Sleep(1);
    elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
  });
  while (!sleeping.load()) std::this_thread::yield();
  // The signal arrives about 0.2 s into the one-second sleep; a sleep that ended there would fall
  // far below the 0.99 s checked later.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Aimed at the sleeping thread, as a signal sent to the process could be taken by another thread
  // and interrupt nothing.
  pthread_kill(sleeper.native_handle(), SIGUSR1);
  sleeper.join();
  // Restored only after the join, because the default action of SIGUSR1 would end the process.
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(signalsCaught.load(), 1);
  EXPECT_GE(elapsed, 0.99);

  auto start = std::chrono::steady_clock::now();
  SVC_Sleep(0);
  // A negative time must return at once, like zero, and not be taken as a huge unsigned one.
  SVC_Sleep(-5);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
