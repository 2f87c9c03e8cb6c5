// Scripts run side by side on several threads under one watchdog: each
// runner gets its own script's status, only the script past the time limit
// is killed, with what it started, and a stop reaches every script.
#include "collector/ScriptWatchdog.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "collector/ScriptRunner.h"

extern char** environ;

namespace {

struct RunOutcome {
  int status = -1;
  bool timedOut = false;
};

RunOutcome runOn(ScriptRunner* runner, const std::string& path) {
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  RunOutcome outcome;
  outcome.status = runner->run(argv);
  outcome.timedOut = runner->timedOut();
  return outcome;
}

TEST(ScriptWatchdogTest, KillsOnlyTheScriptPastTheLimitAmongSeveral) {
  TempDir dir;
  std::string pidFile = dir.file("child");
  const std::string scripts[] = {
      dir.write("slow",
                "#!/bin/sh\nsleep 60 &\necho $! > " + pidFile +
                    "\nsleep 60\nexit 0\n",
                0755),
      dir.write("quick", "#!/bin/sh\nexit 3\n", 0755),
      dir.write("short", "#!/bin/sh\nsleep 0.3\nexit 5\n", 0755),
  };
  ScriptWatchdog watchdog(1);
  std::vector<std::unique_ptr<ScriptRunner>> runners;
  for (int i = 0; i < 3; ++i)
    runners.push_back(std::make_unique<ScriptRunner>(environ, &watchdog));
  EXPECT_EQ(1, runners[0]->timeoutSeconds());
  RunOutcome outcomes[3];
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back(
        [&, i] { outcomes[i] = runOn(runners[i].get(), scripts[i]); });
  for (std::thread& t : threads) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::seconds(20));  // a hang, not a timing test
  EXPECT_EQ(128 + SIGKILL, outcomes[0].status);
  EXPECT_TRUE(outcomes[0].timedOut);
  EXPECT_EQ(3, outcomes[1].status);
  EXPECT_FALSE(outcomes[1].timedOut);
  EXPECT_EQ(5, outcomes[2].status);
  EXPECT_FALSE(outcomes[2].timedOut);
  pid_t child = static_cast<pid_t>(std::stol(readFile(pidFile)));
  EXPECT_TRUE(deadWithin(child, std::chrono::seconds(5)));

  // The runner that was killed for its limit starts afresh.
  EXPECT_EQ(3, runOn(runners[0].get(), scripts[1]).status);
  EXPECT_FALSE(runners[0]->timedOut());
}

void onAlarm(int) {}

TEST(ScriptWatchdogTest, WaitsSurviveSignalsWithAndWithoutALimit) {
  TempDir dir;
  std::string script = dir.write("s", "#!/bin/sh\nsleep 0.5\nexit 7\n", 0755);
  struct sigaction sa = {};
  struct sigaction old = {};
  sa.sa_handler = onAlarm;  // no SA_RESTART: the wait sees EINTR
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, &old);
  for (int limit : {0, 5}) {
    ScriptWatchdog watchdog(limit);
    ScriptRunner runner(environ, &watchdog);
    itimerval every = {{0, 50000}, {0, 50000}};
    setitimer(ITIMER_REAL, &every, nullptr);
    RunOutcome outcome = runOn(&runner, script);
    itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    EXPECT_EQ(7, outcome.status) << "limit " << limit;
    EXPECT_FALSE(outcome.timedOut);
  }
  sigaction(SIGALRM, &old, nullptr);
}

// Waits (up to 10 s) until `path` exists.
bool appears(const std::string& path) {
  for (int i = 0; i < 500 && !exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return exists(path);
}

TEST(ScriptWatchdogTest, StopTerminatesThenKillsAndReachesLaterScripts) {
  TempDir dir;
  std::string child = dir.file("child");
  const std::string scripts[] = {
      // Ends on SIGTERM.
      dir.write("polite",
                "#!/bin/sh\n: > " + dir.file("at0") + "\nsleep 60\nexit 0\n",
                0755),
      // Ignores SIGTERM, and so does its sleep: only SIGKILL ends it.
      dir.write("stubborn",
                "#!/bin/sh\ntrap '' TERM\n: > " + dir.file("at1") +
                    "\nsleep 60\nexit 0\n",
                0755),
      // Ends on SIGTERM, leaving a child that ignores it.
      dir.write("leaves",
                "#!/bin/sh\ntrap 'exit 0' TERM\n(trap '' TERM; exec sleep 60) "
                "& echo $! > " +
                    child + "\n: > " + dir.file("at2") + "\nwait\n",
                0755),
  };
  ScriptWatchdog watchdog(0);
  std::vector<std::unique_ptr<ScriptRunner>> runners;
  for (int i = 0; i < 3; ++i)
    runners.push_back(std::make_unique<ScriptRunner>(environ, &watchdog));
  RunOutcome outcomes[3];
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back(
        [&, i] { outcomes[i] = runOn(runners[i].get(), scripts[i]); });
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(appears(dir.file("at" + std::to_string(i)))) << i;
  watchdog.stopAll(SIGTERM);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(128 + SIGTERM, outcomes[0].status);
  EXPECT_EQ(128 + SIGKILL, outcomes[1].status);
  EXPECT_FALSE(outcomes[1].timedOut);  // stopped, not past a limit
  EXPECT_EQ(0, outcomes[2].status);
  pid_t left = static_cast<pid_t>(std::stol(readFile(child)));
  EXPECT_TRUE(deadWithin(left, std::chrono::seconds(5)));

  // A script started after the stop is stopped at once.
  EXPECT_EQ(128 + SIGTERM, runOn(runners[0].get(), scripts[0]).status);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::seconds(20));  // a hang, not a timing test
}

}  // namespace
