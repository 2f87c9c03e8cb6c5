/*
 * Opens a TCP socket on the loopback address and waits on it for one connection per call of
 * accept(). open() must succeed first; it replaces a socket opened before and stores the port
 * really bound. accept() waits in slices so that it can look at the stop signal, the caller's
 * condition and the deadline in turn.
 */
#include "Listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "StopSignal.h"

namespace {

// How often a wait looks at its other conditions.
constexpr int kSliceMs = 100;

// Must run before another call can change errno.
std::string errnoText(const char* what) {
  return std::string(what) + ": " + strerror(errno);
}

}  // namespace

bool Listener::open(int port, std::string* error) {
  close();
  // Checked before the cast to 16 bits below, which would turn 65537 into port 1.
  if (port < 0 || port > 65535) {
    *error = "port " + std::to_string(port) + " out of range";
    return false;
  }
  // Close-on-exec keeps a program started by the agent from inheriting the socket.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    *error = errnoText("socket");
    return false;
  }
  int one = 1;
  // Allows the same port to be bound again while old connections on it are still in TIME_WAIT.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd_, 4) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *error =
        errnoText(("listening on 127.0.0.1:" + std::to_string(port)).c_str());
    // Comes after the error text is built, as closing may overwrite errno.
    close();
    return false;
  }
  // For port 0 the system picks a free port, and getsockname() has put that one into addr.
  port_ = ntohs(addr.sin_port);
  return true;
}

Listener::AcceptResult Listener::accept(
    const Deadline& deadline, const std::function<bool()>& keepWaiting, int* fd,
    std::string* error) {
  while (true) {
    if (StopSignal::requested()) return AcceptResult::kInterrupted;
    // A provider that connected and then ended at once (a start-up check
    // failed, say) has left its connection queued: take that before giving up.
    bool lastLook = !keepWaiting();
    // The last look goes ahead of the deadline, so a queued connection is still taken after time
    // has run out.
    if (!lastLook && deadline.expired()) return AcceptResult::kTimeout;
    pollfd p = {fd_, POLLIN, 0};
    int n = poll(&p, 1, lastLook ? 0 : deadline.remainingMs(kSliceMs));
    if (n < 0 && errno != EINTR) {
      *error = errnoText("poll");
      return AcceptResult::kError;
    }
    if (n <= 0) {
      if (lastLook) return AcceptResult::kGaveUp;
      continue;
    }
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // The peer may have given up between poll and accept.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      *error = errnoText("accept");
      return AcceptResult::kError;
    }
    int one = 1;
    // Sends small messages at once instead of holding them back to be joined with later ones.
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    *fd = c;
    return AcceptResult::kAccepted;
  }
}

void Listener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}
