/*
 * Frames messages out of a stream socket and writes texts to it, both in loops that wait in short
 * poll() slices and look at the stop signal and the deadline in between. read() first asks
 * takeMessage() for a message already held in buffer_ and goes to the socket only when there is
 * none, so one recv() that brings several messages serves several calls. eof_ records the peer's
 * end and is acted on only once the buffer has no complete message left.
 */
#include "Connection.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "StopSignal.h"

namespace {

// Longest single wait in milliseconds, and so about how long a stop request can go unseen if it
// does not interrupt poll().
constexpr int kSliceMs = 200;

}  // namespace

bool Connection::takeMessage(std::string* message) {
  // Start one byte back: the '>' of a terminator may end the scanned part.
  size_t from = scanned_ > 0 ? scanned_ - 1 : 0;
  size_t end = buffer_.find(">\n", from);
  if (end == std::string::npos) {
    scanned_ = buffer_.size();
    return false;
  }
  // With "<a>\n<b" buffered, end is 2: the message is "<a>", four bytes are erased, and "<b" stays
  // for later.
  message->assign(buffer_, 0, end + 1);
  buffer_.erase(0, end + 2);
  // The offset counted from the old front, and what is left has not been searched.
  scanned_ = 0;
  return true;
}

Connection::ReadResult Connection::read(const Deadline& deadline,
                                        std::string* message,
                                        std::string* error) {
  char chunk[65536];
  while (true) {
    if (takeMessage(message)) return ReadResult::kMessage;
    if (eof_ || fd_ < 0) return ReadResult::kClosed;
    if (buffer_.size() > kMaxMessage) {
      *error = "message longer than " + std::to_string(kMaxMessage) +
               " bytes without an end";
      return ReadResult::kError;
    }
    if (StopSignal::requested()) return ReadResult::kInterrupted;
    // Past the deadline, what has already arrived is still taken, without
    // waiting for more: the caller shows it before it goes on.
    bool expired = deadline.expired();
    pollfd p = {fd_, POLLIN, 0};
    int n = poll(&p, 1, expired ? 0 : deadline.remainingMs(kSliceMs));
    if (n < 0 && errno != EINTR) {
      *error = std::string("poll: ") + strerror(errno);
      return ReadResult::kError;
    }
    if (n <= 0) {
      if (expired) return ReadResult::kTimeout;
      continue;
    }
    ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
    if (got > 0) {
      buffer_.append(chunk, static_cast<size_t>(got));
    } else if (got == 0 || errno == ECONNRESET) {
      // A reset is how a peer that died with unread data says goodbye.
      eof_ = true;
    } else if (errno != EINTR && errno != EAGAIN) {
      *error = std::string("recv: ") + strerror(errno);
      return ReadResult::kError;
    }
  }
}

bool Connection::send(const std::string& text, const Deadline& deadline,
                      std::string* error) {
  size_t done = 0;
  while (done < text.size()) {
    if (fd_ < 0) {
      *error = "connection is closed";
      return false;
    }
    if (StopSignal::requested()) {
      *error = "interrupted";
      return false;
    }
    if (deadline.expired()) {
      *error = "provider does not read (send timed out)";
      return false;
    }
    pollfd p = {fd_, POLLOUT, 0};
    int n = poll(&p, 1, deadline.remainingMs(kSliceMs));
    if (n < 0 && errno != EINTR) {
      *error = std::string("poll: ") + strerror(errno);
      return false;
    }
    if (n <= 0) continue;
    // poll() promises room for some bytes, not for the whole rest, so MSG_DONTWAIT keeps a long
    // text from blocking past the deadline; a short write just moves done on.
    ssize_t put = ::send(fd_, text.data() + done, text.size() - done,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put >= 0) {
      done += static_cast<size_t>(put);
    } else if (errno == EPIPE || errno == ECONNRESET) {
      *error = "provider closed the connection";
      return false;
    } else if (errno != EINTR && errno != EAGAIN) {
      *error = std::string("send: ") + strerror(errno);
      return false;
    }
  }
  return true;
}

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close() do nothing; the destructor could otherwise close a number since given
  // to another descriptor.
  fd_ = -1;
}
