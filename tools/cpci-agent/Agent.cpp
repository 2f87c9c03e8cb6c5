/*
 * Plays one session with a provider and turns the outcome into an exit code. It listens on a port,
 * announces it, starts the provider unless told to wait for one, hands the accepted connection to
 * a Player and finally judges how the provider's process ended. Problems before the accept end the
 * run at once with the setup code; later ones are collected in the summary, and the run succeeds
 * only if that list stays empty.
 */
#include "Agent.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "Connection.h"
#include "Listener.h"
#include "Player.h"
#include "ProviderProcess.h"
#include "StopSignal.h"

namespace {

// %g drops trailing zeros, so 10.0 reads "10 s" and 2.5 reads "2.5 s".
std::string formatSeconds(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", seconds);
  return buf;
}

// Closes a descriptor when the scope ends.
struct FdGuard {
  // A negative value means that nothing is held, as when no provider log was asked for.
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

int Agent::setupError(const std::string& what) {
  std::fprintf(stderr, "cpci-agent: %s\n", what.c_str());
  return kSetupError;
}

// Records a failure without ending the run, so one run can report several.
void Agent::fail(const std::string& reason) {
  printer_->failure(reason);
  summary_.failures.push_back(reason);
}

// Writes the port through a temporary file and a rename, so that a reader
// polling for the file never sees it half written.
bool Agent::writePortFile(int port, std::string* error) {
  // The temporary file sits beside the target because rename replaces a file atomically only
  // within one file system. The process id keeps agents that share a port file path from writing
  // to the same temporary file.
  std::string tmp = options_.portFile + ".tmp" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot write " + tmp + ": " + strerror(errno);
    return false;
  }
  std::string text = std::to_string(port) + "\n";
  bool ok =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close comes first in the expression so that it also runs after a failed write.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), options_.portFile.c_str()) != 0) {
    *error = "cannot write " + options_.portFile + ": " + strerror(errno);
    // Done after the message is built, since unlink may change errno.
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

int Agent::run() {
  // Each wait gets this limit afresh: with 10 seconds, the accept and the later exit wait may take
  // 10 seconds each.
  const double timeout = options_.timeout;
  Listener listener;
  std::string error;
  if (!listener.open(options_.port, &error)) return setupError(error);
  printer_->listening(listener.port());
  if (!options_.portFile.empty() && !writePortFile(listener.port(), &error))
    return setupError(error);

  // The provider's output must not mix into JSON lines on standard output.
  FdGuard log;
  int outputFd = options_.json ? 2 : -1;
  if (!options_.providerLog.empty()) {
    log.fd = open(options_.providerLog.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log.fd < 0)
      return setupError("cannot write " + options_.providerLog + ": " +
                        strerror(errno));
    outputFd = log.fd;
  }
  ProviderProcess process;
  if (!options_.wait) {
    if (!process.start(options_.provider, listener.port(), outputFd, &error))
      return setupError(error);
    printer_->providerStarted(process.pid(), options_.provider);
  }

  int fd = -1;
  // The callback ends the wait early once the started provider has exited. With the wait option
  // there is no process to watch, so only the other outcomes can end it.
  auto accepted = listener.accept(
      Deadline::after(timeout),
      [&] { return options_.wait || !process.hasExited(); }, &fd, &error);
  listener.close();
  // Stays true unless a session ran and its player says otherwise, so a failed accept leads to the
  // kill below.
  bool aborted = true;
  bool connected = false;
  switch (accepted) {
    case Listener::AcceptResult::kAccepted: {
      connected = true;
      printer_->connected();
      Connection connection(fd);
      Player player(&connection, printer_, &summary_, timeout,
                    options_.commands);
      if (player.awaitRegistration()) player.run();
      // Runs even when registration failed, and before aborted is read.
      player.finish();
      aborted = player.aborted();
      break;
    }
    case Listener::AcceptResult::kTimeout:
      fail("no provider connected within " + formatSeconds(timeout));
      break;
    case Listener::AcceptResult::kGaveUp:
      fail("provider exited before connecting");
      break;
    case Listener::AcceptResult::kInterrupted:
      fail("interrupted by a signal");
      break;
    case Listener::AcceptResult::kError:
      fail(error);
      break;
  }

  if (process.started()) {
    // After a failed start or an interruption nothing is worth waiting for.
    if (aborted && !process.hasExited()) process.kill();
    if (!process.waitExit(Deadline::after(timeout))) {
      fail("provider did not exit within " + formatSeconds(timeout));
      process.kill();
    }
    if (process.hasExited()) {
      int status = process.status();
      printer_->exited(process.pid(), status, process.killedByAgent());
      if (WIFSIGNALED(status) && !process.killedByAgent())
        fail("provider was killed by signal " +
             std::to_string(WTERMSIG(status)));
      // Without an expected status, a nonzero one counts only after a connection, as a failed
      // accept has already been reported. With 3 expected, a provider killed by signal 11 adds two
      // failures, one for the signal and one for the status.
      if (options_.expectExit) {
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == *options_.expectExit))
          fail("provider did not exit with status " +
               std::to_string(*options_.expectExit));
      } else if (connected && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        // A provider that stops with a failure after a clean session has
        // still failed; -x says when that status is the point of the test.
        fail("provider exited with status " +
             std::to_string(WEXITSTATUS(status)) +
             " (give -x with it if that is expected)");
      }
    } else {
      fail("provider could not be stopped");
    }
  }
  printer_->summary(summary_);
  return summary_.failures.empty() ? kOk : kFailed;
}
