// Starting the collection script: statuses, arguments, descriptors,
// signals and the time limit.
#include "collector/ScriptRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TempDir.h"
#include "collector/ScriptWatchdog.h"

// POSIX leaves this declaration to the program; each ScriptRunner here is given the test's own
// environment.
extern char** environ;

namespace {

// Runs `path` with `args` through a runner with the given time limit.
int runWith(ScriptRunner* runner, const std::string& path,
            const std::vector<std::string>& args = {}) {
  // argv borrows the characters of `path` and `args`, which both outlive run(). The script path
  // comes first, as argv[0], and a null pointer ends the list.
  std::vector<char*> argv = {const_cast<char*>(path.c_str())};
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return runner->run(argv.data());
}

// One line of shell and the status run() should report for it.
struct StatusCase {
  const char* body;
  int status;
};

// One runner serves all the cases, so a status left over from an earlier run would show up in a
// later one. Death by a signal is expected as 128 plus its number, e.g. 128 + 15 = 143 for
// SIGTERM.
TEST(ScriptRunnerTest, ReportsExitCodesAndSignals) {
  TempDir dir;
  ScriptWatchdog watchdog(0);
  ScriptRunner runner(environ, &watchdog);
  const StatusCase cases[] = {
      {"exit 0", 0},
      {"exit 1", 1},
      {"exit 42", 42},
      {"kill -TERM $$", 128 + SIGTERM},  // not 0: a killed script failed
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const StatusCase& c : cases) {
    std::string script =
        dir.write("s", std::string("#!/bin/sh\n") + c.body + "\n", 0755);
    EXPECT_EQ(runWith(&runner, script), c.status) << c.body;
    EXPECT_FALSE(runner.timedOut());
  }
}

TEST(ScriptRunnerTest, ScriptThatCannotStartHasAFailureStatus) {
  TempDir dir;
  ScriptWatchdog watchdog(0);
  ScriptRunner runner(environ, &watchdog);
  EXPECT_EQ(runWith(&runner, dir.file("missing")), ScriptRunner::kNotFound);
  EXPECT_EQ(runner.spawnError(), ENOENT);
  // Without any execute bit the kernel refuses to start the file, even for root, so the valid
  // script inside never runs.
  std::string plain = dir.write("plain", "#!/bin/sh\nexit 0\n", 0644);
  EXPECT_EQ(runWith(&runner, plain), ScriptRunner::kCannotExecute);
  EXPECT_EQ(runner.spawnError(), EACCES);
}

// The script prints each argument in brackets on its own line, so a split, joined or lost argument
// changes the output: "with blank" cut in two would give [with] and [blank], and the empty
// argument must still give [].
TEST(ScriptRunnerTest, EachArgumentArrivesWhole) {
  TempDir dir;
  std::string out = dir.file("args");
  std::string script = dir.write(
      "s",
      "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " + out +
          "\n",
      0755);
  ScriptWatchdog watchdog(0);
  ScriptRunner runner(environ, &watchdog);
  std::vector<std::string> args = {"get_one_epoch",
                                   "with blank",
                                   "it's \"quoted\"",
                                   "$(touch " + dir.file("pwned") + ")",
                                   "; exit 3",
                                   "*",
                                   ""};
  // Had a shell interpreted the arguments, "; exit 3" could change this status, "*" could become
  // file names, and the touch could create the file looked for below.
  EXPECT_EQ(runWith(&runner, script, args), 0);
  std::string expected;
  for (const std::string& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(readFile(out), expected);
  EXPECT_FALSE(exists(dir.file("pwned")));
}

TEST(ScriptRunnerTest, ScriptInheritsOnlyStandardDescriptors) {
  TempDir dir;
  // A descriptor left without close-on-exec, as a careless parent might.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // Descriptor 5 lies within the 0 to 9 that the script probes, whatever number open() returned,
  // and dup2 leaves close-on-exec off on the copy.
  ASSERT_EQ(dup2(leaked, 5), 5);
  std::string out = dir.file("fds");
  // The final exit 0 is needed because the loop ends with the status of its last test, which fails
  // when descriptor 9 is not open.
  std::string script = dir.write(
      "s",
      "#!/bin/sh\nfor n in 0 1 2 3 4 5 6 7 8 9; do [ -e /proc/$$/fd/$n ] && "
      "echo $n; done > " +
          out + "\nexit 0\n",
      0755);
  ScriptWatchdog watchdog(0);
  ScriptRunner runner(environ, &watchdog);
  EXPECT_EQ(runWith(&runner, script), 0);
  close(5);
  close(leaked);
  // The loop's own redirection is descriptor 1 itself.
  EXPECT_EQ(readFile(out), "0\n1\n2\n");
}

TEST(ScriptRunnerTest, ScriptRunsInItsOwnProcessGroupWithNoSignalsBlocked) {
  TempDir dir;
  // The script writes three lines: its process group (field 5 of its stat file), its own pid, and
  // its blocked signal mask.
  std::string out = dir.file("ids");
  // The shell reads its own mask with builtins: while it starts a command
  // it blocks every signal for a moment, which a command could see.
  std::string script =
      dir.write("s",
                "#!/bin/sh\ncut -d' ' -f5 /proc/$$/stat > " + out +
                    "\necho $$ >> " + out +
                    "\nwhile IFS= read -r line; do case $line in SigBlk:*) "
                    "printf '%s\\n' \"$line\" >> " +
                    out + ";; esac; done < /proc/$$/status\n",
                0755);
  ScriptWatchdog watchdog(5);
  ScriptRunner runner(environ, &watchdog);
  EXPECT_EQ(runWith(&runner, script), 0);
  std::string text = readFile(out);
  // From "812\n812\nSigBlk:..." this takes the first 812 as the group and the second as the pid.
  // They are equal only if the script leads its own group.
  std::string pgid = text.substr(0, text.find('\n'));
  std::string rest = text.substr(text.find('\n') + 1);
  std::string pid = rest.substr(0, rest.find('\n'));
  EXPECT_EQ(pgid, pid);
  // The mask is hexadecimal with one bit for each signal, so all zeros means that none is blocked.
  EXPECT_THAT(rest, ::testing::HasSubstr("SigBlk:\t0000000000000000"));
}

// The script and its background child would each sleep for 60 s, so finishing within the 20 s
// bound shows that the 1 s limit ended the run. The child's pid is written before the second
// sleep, ready to be read afterwards.
TEST(ScriptRunnerTest, TimeLimitKillsTheScriptAndWhatItStarted) {
  TempDir dir;
  std::string pidFile = dir.file("child");
  std::string script = dir.write(
      "s",
      "#!/bin/sh\nsleep 60 &\necho $! > " + pidFile + "\nsleep 60\nexit 0\n",
      0755);
  ScriptWatchdog watchdog(1);
  ScriptRunner runner(environ, &watchdog);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runWith(&runner, script), 128 + SIGKILL);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(runner.timedOut());
  EXPECT_LT(took, std::chrono::seconds(20));  // a hang, not a timing test
  pid_t child = static_cast<pid_t>(std::stol(readFile(pidFile)));
  // The child was started by the script, not by this process, so it cannot be waited for here; its
  // /proc entry is polled instead.
  EXPECT_TRUE(deadWithin(child, std::chrono::seconds(5)));

  // A quick script under the same limit is not affected by the last run.
  std::string quick = dir.write("q", "#!/bin/sh\nexit 4\n", 0755);
  EXPECT_EQ(runWith(&runner, quick), 4);
  EXPECT_FALSE(runner.timedOut());
}

}  // namespace
