#include "cpci/WaitInterrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "cpci/cpci.h"
#include "platform/BaseServices.h"
#include "transport/ClientSocket.h"

namespace {

// Lock-free atomics, so that a signal handler may touch them.
std::atomic<bool> interruptAsked{false};
std::atomic<int> wakeRead{-1};
std::atomic<int> wakeWrite{-1};
// Whether the waits of this connection watch the pipe: one more system
// call per wait, so only for providers that asked.
std::atomic<bool> watching{false};

void drainWakePipe(int fd) {
  char bytes[64];
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
}

}  // namespace

namespace cpci {

void armInterrupt(char** properties, int count) {
  interruptAsked.store(false);
  bool asked = false;
  for (int i = 0; properties != nullptr && i < count; i++) {
    if (properties[i] != nullptr &&
        std::strncmp(properties[i], "CP_INTERRUPTIBLE=", 17) == 0)
      asked = true;
  }
  watching.store(asked, std::memory_order_relaxed);
  int readEnd = wakeRead.load();
  if (readEnd >= 0) {
    drainWakePipe(readEnd);
    return;
  }
  int ends[2];
  // Without the pipe an interrupt still ends the next wait, but not one
  // that is already blocked.
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // Never on 0 to 2, which a provider started without them would write to.
  ends[0] = SVC_AboveStandardStreams(ends[0]);
  ends[1] = SVC_AboveStandardStreams(ends[1]);
  if (ends[0] < 0 || ends[1] < 0) {
    if (ends[0] >= 0) close(ends[0]);
    if (ends[1] >= 0) close(ends[1]);
    return;
  }
  wakeWrite.store(ends[1]);
  wakeRead.store(ends[0]);
}

bool awaitMessage(const ClientSocket& socket) {
  for (;;) {
    if (interruptAsked.load()) return false;
    // Buffered bytes hold the next message or its start: the read is due.
    int readEnd = wakeRead.load();
    if (socket.leftover != nullptr || readEnd < 0 ||
        !watching.load(std::memory_order_relaxed))
      return true;
    pollfd watched[2] = {{socket.socketHandle, POLLIN, 0},
                         {readEnd, POLLIN, 0}};
    int ready = poll(watched, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // A failed poll is left to the read, which reports the connection.
    if (ready < 0 || watched[0].revents != 0) return true;
    // A byte without the flag is left from an earlier connection.
    if (!interruptAsked.load()) drainWakePipe(readEnd);
  }
}

}  // namespace cpci

void cp_InterruptWait(void) {
  int savedErrno = errno;
  interruptAsked.store(true);
  int writeEnd = wakeWrite.load();
  if (writeEnd >= 0) {
    char byte = 0;
    // A full pipe already wakes the wait.
    ssize_t written = write(writeEnd, &byte, 1);
    (void)written;
  }
  errno = savedErrno;
}
