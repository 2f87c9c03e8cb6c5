#include "collector/ScriptRunner.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>

#include "collector/ScriptWatchdog.h"

ScriptRunner::ScriptRunner(char* const* envp, ScriptWatchdog* watchdog)
    : envp_(envp), watchdog_(watchdog) {
  posix_spawnattr_init(&attr_);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr_, &none);
  // A signal the collector's parent ignored would stay ignored in the
  // script, and a stop or a shell's own kill could not end it.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr_, &all);
  posix_spawnattr_setpgroup(&attr_, 0);
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP |
                                       POSIX_SPAWN_SETSIGMASK |
                                       POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_init(&actions_);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  // Descriptors the program inherited without close-on-exec stop here too.
  posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
  // An inherited SIG_IGN would have children reaped behind our back.
  struct sigaction sa = {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGCHLD, &sa, nullptr);
}

ScriptRunner::~ScriptRunner() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attr_);
}

int ScriptRunner::timeoutSeconds() const { return watchdog_->timeoutSeconds(); }

int ScriptRunner::run(char* const* argv) {
  timedOut_ = false;
  spawnError_ = 0;
  pid_ = 0;
  signal_ = 0;
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions_, &attr_, argv, envp_);
  if (rc != 0) {
    spawnError_ = rc;
    return rc == ENOENT ? kNotFound : kCannotExecute;
  }
  pid_ = pid;
  int wstatus = 0;
  if (!waitWatched(pid, &wstatus)) return kCannotExecute;
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) {
    signal_ = WTERMSIG(wstatus);
    return 128 + signal_;
  }
  return kCannotExecute;
}

bool ScriptRunner::reap(pid_t pid, int* wstatus) {
  for (;;) {
    if (waitpid(pid, wstatus, 0) == pid) return true;
    if (errno != EINTR) return false;
  }
}

bool ScriptRunner::waitWatched(pid_t pid, int* wstatus) {
  int ticket = watchdog_->watch(pid);
  if (ticket >= 0) {
    // Waits without reaping, so the id stays the script's while the
    // watchdog may still kill its group.
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) !=
               0 &&
           errno == EINTR) {
    }
    timedOut_ = watchdog_->settle(ticket);
  }
  return reap(pid, wstatus);
}
