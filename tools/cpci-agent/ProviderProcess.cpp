/*
 * Starts the provider as a child process with its port in the environment, then watches it by
 * polling. Every wait goes through hasExited, which reaps the child once and remembers the result,
 * so the pid is not signalled or waited for after that. kill and the destructor build on the same
 * polling, each wait bounded by a grace period.
 */
#include "ProviderProcess.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

namespace {

constexpr double kGraceSeconds = 2;

void pause10ms() {
  timespec ts = {0, 10 * 1000 * 1000};
  nanosleep(&ts, nullptr);
}

// An inherited CP_PORT is left out, since with two entries it would be open which one the child
// reads.
std::vector<std::string> childEnvironment(int port) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; e++)
    if (strncmp(*e, "CP_PORT=", 8) != 0) env.emplace_back(*e);
  env.push_back("CP_PORT=" + std::to_string(port));
  return env;
}

// The pointers lead into the strings of `texts`, which must stay alive and unchanged while they
// are used. The closing null is the end mark that exec needs.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(&t[0]);
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProviderProcess::~ProviderProcess() {
  if (started() && !hasExited()) {
    ::kill(pid_, SIGKILL);
    waitExit(Deadline::after(kGraceSeconds));
  }
}

bool ProviderProcess::start(const std::vector<std::string>& argv, int port,
                            int outputFd, std::string* error) {
  if (argv.empty()) {
    *error = "no provider program given";
    return false;
  }
  std::vector<std::string> args = argv;
  std::vector<std::string> env = childEnvironment(port);
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outputFd, 2);
  }
  // Ignored signals and the signal mask survive an exec, so both are reset for the child.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid;
  // posix_spawnp returns the error number instead of setting errno.
  int rc =
      posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    *error = "cannot start " + argv[0] + ": " + strerror(rc);
    return false;
  }
  pid_ = pid;
  return true;
}

bool ProviderProcess::hasExited() {
  if (exited_ || !started()) return exited_;
  int status;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  // ECHILD means there is no such child left to wait for; its real status is lost and 0 is
  // recorded.
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    exited_ = true;
    status_ = r == pid_ ? status : 0;
  }
  return exited_;
}

bool ProviderProcess::waitExit(const Deadline& deadline) {
  while (!hasExited()) {
    // The exit is tested before the deadline, so even an expired deadline gets one look.
    if (deadline.expired()) return false;
    pause10ms();
  }
  return true;
}

void ProviderProcess::kill() {
  if (!started() || hasExited()) return;
  killed_ = true;
  ::kill(pid_, SIGTERM);
  if (waitExit(Deadline::after(kGraceSeconds))) return;
  ::kill(pid_, SIGKILL);
  waitExit(Deadline::after(kGraceSeconds));
}
