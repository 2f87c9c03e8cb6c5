#include "collector/ScriptRunner.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include "collector/ScriptWatchdog.h"

namespace {

// Never runs: SIGCHLD stays blocked and is taken with sigtimedwait. A
// handler (rather than SIG_DFL, whose action is to discard the signal) makes
// sure the blocked signal is kept pending for sigtimedwait.
void ignoreChild(int) {}

long long nowNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

}  // namespace

ScriptRunner::ScriptRunner(char* const* envp, int timeoutSeconds)
    : envp_(envp), timeoutSeconds_(timeoutSeconds > 0 ? timeoutSeconds : 0) {
  posix_spawnattr_init(&attr_);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setpgroup(&attr_, 0);
  posix_spawnattr_setflags(&attr_,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_init(&actions_);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  // Descriptors the program inherited without close-on-exec stop here too.
  posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
  // An inherited SIG_IGN would have children reaped behind our back.
  struct sigaction sa = {};
  sa.sa_handler = timeoutSeconds_ > 0 ? ignoreChild : SIG_DFL;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGCHLD, &sa, nullptr);
  if (timeoutSeconds_ > 0) {
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &child, nullptr);
  }
}

// With no limit of its own the runner blocks nothing and waits plainly;
// the watchdog's limit is kept apart from it.
ScriptRunner::ScriptRunner(char* const* envp, ScriptWatchdog* watchdog)
    : ScriptRunner(envp, 0) {
  watchdog_ = watchdog;
  timeoutSeconds_ = watchdog->timeoutSeconds();
}

ScriptRunner::~ScriptRunner() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attr_);
}

int ScriptRunner::run(char* const* argv) {
  timedOut_ = false;
  spawnError_ = 0;
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions_, &attr_, argv, envp_);
  if (rc != 0) {
    spawnError_ = rc;
    return rc == ENOENT ? kNotFound : kCannotExecute;
  }
  int wstatus = 0;
  bool reaped = watchdog_ != nullptr  ? waitWatched(pid, &wstatus)
                : timeoutSeconds_ > 0 ? waitWithLimit(pid, &wstatus)
                                      : waitForever(pid, &wstatus);
  if (!reaped) return kCannotExecute;
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return kCannotExecute;
}

bool ScriptRunner::waitForever(int pid, int* wstatus) {
  for (;;) {
    if (waitpid(pid, wstatus, 0) == pid) return true;
    if (errno != EINTR) return false;
  }
}

bool ScriptRunner::waitWithLimit(int pid, int* wstatus) {
  const long long deadline = nowNanos() + timeoutSeconds_ * 1000000000LL;
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  for (;;) {
    pid_t done = waitpid(pid, wstatus, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return false;
    long long left = deadline - nowNanos();
    if (left <= 0) break;
    timespec wait = {static_cast<time_t>(left / 1000000000LL),
                     static_cast<long>(left % 1000000000LL)};
    // Wakes on SIGCHLD (ours or a stale one: waitpid above tells), on
    // another signal, or when the time is up; each case loops back.
    sigtimedwait(&child, nullptr, &wait);
  }
  timedOut_ = true;
  kill(-pid, SIGKILL);
  return waitForever(pid, wstatus);
}

bool ScriptRunner::waitWatched(int pid, int* wstatus) {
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
  return waitForever(pid, wstatus);
}
