// ScriptRunner: starts the collection script and waits for its status.
//
// The script is started directly with posix_spawn (no command interpreter
// sees its arguments), in a process group of its own so that a time limit
// can kill it together with every process it started, with an empty signal
// mask, and with no descriptor of the caller but standard input, output and
// error. The spawn settings are built once and reused, so a run allocates
// nothing.
//
// Thread-safety: a runner is used by one thread at a time. A runner made
// with a time limit alone is meant for a single-threaded program: its
// constructor blocks SIGCHLD in the calling thread and waits for it there
// with sigtimedwait. Runners that several threads use side by side are made
// with a ScriptWatchdog instead, which keeps their time limit; each thread
// then has a runner of its own.
#ifndef CPCI_COLLECTOR_SCRIPTRUNNER_H_
#define CPCI_COLLECTOR_SCRIPTRUNNER_H_

#include <spawn.h>

class ScriptWatchdog;

class ScriptRunner {
 public:
  // Status of a script that could not be executed (no permission, not an
  // executable) and of one that was not found, as a shell reports them.
  static constexpr int kCannotExecute = 126;
  static constexpr int kNotFound = 127;

  // `envp` is the script's environment; it must outlive the runner.
  // `timeoutSeconds` > 0 limits every run to that many seconds; 0 waits
  // without limit.
  ScriptRunner(char* const* envp, int timeoutSeconds);
  // The same for a runner among several running at once: every run is
  // limited by `watchdog`'s time limit, which it keeps; SIGCHLD is left
  // unblocked. `watchdog` must outlive the runner.
  ScriptRunner(char* const* envp, ScriptWatchdog* watchdog);
  ~ScriptRunner();
  ScriptRunner(const ScriptRunner&) = delete;
  ScriptRunner& operator=(const ScriptRunner&) = delete;

  // Starts argv[0] with the NULL-terminated `argv` and waits for it to end.
  // Returns its exit code when it exited, 128 + the signal number when a
  // signal ended it (a run killed for its time limit counts as ended by
  // SIGKILL), kCannotExecute or kNotFound when it could not be started.
  int run(char* const* argv);

  // The time limit of every run in seconds; 0 for none.
  int timeoutSeconds() const { return timeoutSeconds_; }
  // Whether the last run was killed for running past the time limit.
  bool timedOut() const { return timedOut_; }
  // The errno of posix_spawn when the last run could not start, else 0.
  int spawnError() const { return spawnError_; }

 private:
  // Reaps `pid` into *wstatus, retrying after signals; false on failure.
  static bool waitForever(int pid, int* wstatus);
  // Reaps `pid` within the time limit, killing its process group past it.
  bool waitWithLimit(int pid, int* wstatus);
  // Reaps `pid` once it has ended and its watch is settled.
  bool waitWatched(int pid, int* wstatus);

  char* const* envp_;
  int timeoutSeconds_;
  ScriptWatchdog* watchdog_ = nullptr;
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool timedOut_ = false;
  int spawnError_ = 0;
};

#endif  // CPCI_COLLECTOR_SCRIPTRUNNER_H_
