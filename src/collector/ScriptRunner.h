// ScriptRunner: starts the collection script and waits for its status.
//
// The script is started directly with posix_spawn (no command interpreter
// sees its arguments), in a process group of its own so that a time limit
// or a stop can reach it together with every process it started, with an
// empty signal mask and every signal at its default action (whatever the
// collector's parent ignored), and with no descriptor of the caller but
// standard input, output and error. The spawn settings are built once and
// reused, so a run allocates nothing.
//
// Thread-safety: a runner is used by one thread at a time; runners that
// several threads use side by side share one ScriptWatchdog, which keeps
// their time limit and stops them.
#ifndef CPCI_COLLECTOR_SCRIPTRUNNER_H_
#define CPCI_COLLECTOR_SCRIPTRUNNER_H_

#include <spawn.h>
#include <sys/types.h>

class ScriptWatchdog;

class ScriptRunner {
 public:
  // Status of a script that could not be executed (no permission, not an
  // executable) and of one that was not found, as a shell reports them.
  static constexpr int kCannotExecute = 126;
  static constexpr int kNotFound = 127;

  // `envp` is the script's environment; every run is watched by
  // `watchdog`. Both must outlive the runner.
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
  int timeoutSeconds() const;
  // Whether the last run was killed for running past the time limit.
  bool timedOut() const { return timedOut_; }
  // The errno of posix_spawn when the last run could not start, else 0.
  int spawnError() const { return spawnError_; }
  // The process id of the last run's script; 0 when it did not start.
  pid_t pid() const { return pid_; }
  // The signal that ended the last run's script; 0 when it exited.
  int signal() const { return signal_; }

 private:
  // Reaps `pid` into *wstatus, retrying after signals; false on failure.
  static bool reap(pid_t pid, int* wstatus);
  // Reaps `pid` once it has ended and its watch is settled.
  bool waitWatched(pid_t pid, int* wstatus);

  char* const* envp_;
  ScriptWatchdog* watchdog_;
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool timedOut_ = false;
  int spawnError_ = 0;
  pid_t pid_ = 0;
  int signal_ = 0;
};

#endif  // CPCI_COLLECTOR_SCRIPTRUNNER_H_
