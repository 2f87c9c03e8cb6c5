#include "collector/GracefulStop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "collector/ScriptWatchdog.h"

namespace {

// How far socketsOpen() looks; a process with a larger limit still gets its
// socket early, as descriptors are taken lowest first.
constexpr long kMaxScanned = 65536;

int scanLimit() {
  long limit = sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > kMaxScanned) limit = kMaxScanned;
  return static_cast<int>(limit);
}

// The descriptors below scanLimit() that are open, found with one poll():
// it marks every closed one POLLNVAL, where a look at each would take a
// system call per number.
std::vector<int> openDescriptors() {
  std::vector<pollfd> all(static_cast<size_t>(scanLimit()));
  for (size_t fd = 0; fd < all.size(); ++fd)
    all[fd] = {static_cast<int>(fd), 0, 0};
  std::vector<int> open;
  if (poll(all.data(), all.size(), 0) < 0) return open;
  for (const pollfd& entry : all)
    if ((entry.revents & POLLNVAL) == 0) open.push_back(entry.fd);
  return open;
}

bool isSocket(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool isLoopbackStream(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
      type != SOCK_STREAM)
    return false;
  sockaddr_in peer = {};
  length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
    return false;
  return peer.sin_family == AF_INET &&
         ntohl(peer.sin_addr.s_addr) == INADDR_LOOPBACK;
}

}  // namespace

bool GracefulStop::request(int signo) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!serving_) return false;
  if (signal() != 0) return true;
  signal_.store(signo, std::memory_order_release);
  // The loop sees the end of the connection and then the stop; the write
  // side stays open for the answers.
  if (socket_ >= 0) shutdown(socket_, SHUT_RD);
  if (watchdog_ != nullptr) watchdog_->stopAll(SIGTERM);
  return true;
}

void GracefulStop::serve(int agentSocket, ScriptWatchdog* watchdog) {
  std::lock_guard<std::mutex> lock(mutex_);
  serving_ = true;
  socket_ = agentSocket;
  watchdog_ = watchdog;
}

void GracefulStop::closing() {
  std::lock_guard<std::mutex> lock(mutex_);
  socket_ = -1;
}

void GracefulStop::leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  socket_ = -1;
  watchdog_ = nullptr;
}

std::vector<int> GracefulStop::socketsOpen() {
  std::vector<int> sockets;
  for (int fd : openDescriptors())
    if (isSocket(fd)) sockets.push_back(fd);
  return sockets;
}

int GracefulStop::agentSocket(const std::vector<int>& before) {
  for (int fd : openDescriptors()) {
    if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
    if (isSocket(fd) && isLoopbackStream(fd)) return fd;
  }
  return -1;
}
