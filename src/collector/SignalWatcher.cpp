#include "collector/SignalWatcher.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>

namespace {

const int kWatched[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's ends; made once per process and never closed.
int pipeRead = -1;
int pipeWrite = -1;

// The byte that tells the thread to end; no signal has the number 0.
constexpr unsigned char kQuit = 0;

void onSignal(int signo) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signo);
  // Non-blocking: a full pipe drops the signal rather than hang the handler.
  ssize_t ignored = write(pipeWrite, &byte, 1);
  (void)ignored;
  errno = saved;
}

// A descriptor above standard input, output and error, close-on-exec: a
// collector started with those closed must not write its records into the
// pipe.
int keepAboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

bool makePipe() {
  if (pipeRead >= 0) return true;
  int ends[2];
  if (pipe(ends) != 0) return false;
  int readEnd = keepAboveStandard(ends[0]);
  int writeEnd = keepAboveStandard(ends[1]);
  if (readEnd < 0 || writeEnd < 0) {
    if (readEnd >= 0) close(readEnd);
    if (writeEnd >= 0) close(writeEnd);
    return false;
  }
  fcntl(readEnd, F_SETFD, FD_CLOEXEC);
  fcntl(writeEnd, F_SETFD, FD_CLOEXEC);
  fcntl(writeEnd, F_SETFL, fcntl(writeEnd, F_GETFL) | O_NONBLOCK);
  pipeRead = readEnd;
  pipeWrite = writeEnd;
  return true;
}

void setAction(void (*action)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = action;
  sa.sa_flags = SA_RESTART;
  sigfillset(&sa.sa_mask);
  for (int signo : kWatched) sigaction(signo, &sa, nullptr);
}

}  // namespace

SignalWatcher::~SignalWatcher() { stop(); }

bool SignalWatcher::start(Handler handler) {
  if (thread_.joinable() || !makePipe()) return false;
  handler_ = std::move(handler);
  // The thread starts with every signal blocked, so that it is never the
  // one interrupted: signals land on the threads that do the work.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    thread_ = std::thread(&SignalWatcher::run, this);
  } catch (const std::system_error&) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!thread_.joinable()) return false;
  setAction(onSignal);
  return true;
}

void SignalWatcher::stop() {
  if (!thread_.joinable()) return;
  setAction(SIG_IGN);
  // The pipe is non-blocking: when it is full, wait for the thread to make
  // room rather than lose the byte that ends it.
  unsigned char quit = kQuit;
  while (write(pipeWrite, &quit, 1) < 0) {
    if (errno != EINTR && errno != EAGAIN) break;
    pollfd room = {pipeWrite, POLLOUT, 0};
    poll(&room, 1, 100);
  }
  thread_.join();
}

void SignalWatcher::run() {
  for (;;) {
    unsigned char byte;
    ssize_t n = read(pipeRead, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == kQuit) return;
    handler_(byte);
  }
}
