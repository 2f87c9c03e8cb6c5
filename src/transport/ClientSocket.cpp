// The one TCP connection to the agent (ClientSocket.h): connecting with
// retries, whole-message writes for the answering units of src/cpci, and the
// split of the incoming stream into the messages the dispatcher reads.
#include "transport/ClientSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/BaseServices.h"
#include "platform/Trace.h"

TRC_DEFINE_UNIT("ClientSocket.cpp");

namespace {

// One read fills at most this much of a buffer one byte longer, leaving
// room for a terminating NUL.
constexpr int kReadSize = 4095;

// The longest message a VXR::String can hold: its capacity and the
// terminator's byte must both fit an int.
constexpr int kMaxMessage = INT_MAX - 1;

// Returns the index of the '>' of the first ">\n" in bytes[0, n), or -1.
// The raw bytes are searched, so an embedded NUL hides nothing.
int findTerminator(const char* bytes, int n) {
  // Newlines are rare inside a message and '>' is in every tag, so the
  // newline is sought and the byte before it checked.
  const char* p = bytes + 1;
  const char* end = bytes + n;
  while (p < end) {
    const char* nl = static_cast<const char*>(memchr(p, '\n', end - p));
    if (nl == nullptr) return -1;
    if (nl[-1] == '>') return static_cast<int>(nl - 1 - bytes);
    p = nl + 1;
  }
  return -1;
}

// Appends n raw bytes (NULs included) to `s`. The buffer grows at least
// twofold when it has to grow, so assembling a long message from many reads
// costs time linear in its length; the string's own append would grow by
// each chunk alone. Returns false, the text being lost, when `s` cannot
// hold them.
bool appendBytes(VXR::String* s, const char* bytes, int n) {
  if (n == 0) return true;
  if (n > kMaxMessage - s->length) return false;
  int needed = s->length + n;
  if (s->textBuffer == nullptr || needed > s->capacity) {
    int64_t target = 2 * static_cast<int64_t>(s->capacity);
    if (target < needed) target = needed;
    if (target > kMaxMessage) target = kMaxMessage;
    s->grow(static_cast<int>(target) - s->capacity);
    if (s->textBuffer == nullptr) return false;
  }
  memcpy(s->textBuffer + s->length, bytes, n);
  s->length = needed;
  s->textBuffer[needed] = 0;
  return true;
}

}  // namespace

ClientSocket::ClientSocket(int port, const char* ipaddr)
    : port(port), ipaddr(ipaddr), socketHandle(-1), leftover(nullptr) {
  TRC_ENTER("ClientSocket::ClientSocket");
  memset(&peerAddress, 0, sizeof peerAddress);
  TRC_LOG(TRC_DETAIL, "ClientSocket initialized socket for ipaddr %s port %d",
          ipaddr != nullptr ? ipaddr : "", port);
}

ClientSocket::~ClientSocket() {
  TRC_ENTER("ClientSocket::~ClientSocket");
  if (socketHandle != -1) ::close(socketHandle);
  delete leftover;
}

bool ClientSocket::open() {
  TRC_ENTER("ClientSocket::open");
  memset(&peerAddress, 0, sizeof peerAddress);
  // An address that does not parse becomes one nothing answers on, so the
  // attempts below fail and are reported like any unreachable agent.
  if (ipaddr == nullptr ||
      inet_pton(AF_INET, ipaddr, &peerAddress.sin_addr) != 1)
    peerAddress.sin_addr.s_addr = htonl(INADDR_NONE);
  peerAddress.sin_family = AF_INET;
  peerAddress.sin_port = htons(static_cast<uint16_t>(port));
  int retries = 3;
  int sleepSeconds = 2;
  for (;;) {
    // Close-on-exec: programs the provider starts must not hold the
    // agent connection open.
    // Never on 0 to 2: records meant for standard error must not reach the
    // agent when a provider was started with it closed.
    socketHandle = SVC_AboveStandardStreams(
        socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socketHandle == -1) {
      TRC_ALWAYS(TRC_ERROR, "Unable to open TCP socket, errno=%d\n", errno);
      TRC_RETURN(false);
    }
    TRC_LOG(TRC_DETAIL, "Opened socket %d", socketHandle);
    int one = 1;
    if (setsockopt(socketHandle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) !=
        0)
      TRC_LOG(TRC_ERROR, "Error setting NODELAY option");
    if (connect(socketHandle, reinterpret_cast<const sockaddr*>(&peerAddress),
                sizeof peerAddress) == 0) {
      char dotted[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &peerAddress.sin_addr, dotted, sizeof dotted);
      TRC_LOG(TRC_DETAIL, "Connect successful for socket %d addr %s port %d",
              socketHandle, dotted, ntohs(peerAddress.sin_port));
      TRC_RETURN(true);
    }
    int error = errno;
    TRC_ALWAYS(TRC_ERROR,
               "Unable to connect to TCP socket for port %d, errno=%d - "
               "retrying....\n",
               port, error);
    SVC_Sleep(sleepSeconds);
    sleepSeconds *= 2;
    ::close(socketHandle);
    socketHandle = -1;
    if (retries-- == 0) {
      TRC_ALWAYS(TRC_ERROR,
                 "Unable to connect to TCP socket, errno=%d - retry count "
                 "exceeded.\n",
                 error);
      TRC_RETURN(false);
    }
  }
}

void ClientSocket::closeSocket() {
  if (socketHandle != -1) ::close(socketHandle);
  socketHandle = -1;
}

bool ClientSocket::write(VXR::String* text) {
  TRC_ENTER("ClientSocket::write");
  {
    std::lock_guard<std::mutex> hold(writeMutex_);
    const char* bytes = text->textBuffer;
    int remaining = text->textBuffer != nullptr ? text->length : 0;
    while (remaining > 0) {
      ssize_t sent = send(socketHandle, bytes, remaining, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        TRC_ALWAYS(TRC_ERROR, "socket write error:%d\n", errno);
        TRC_RETURN(false);
      }
      bytes += sent;
      remaining -= static_cast<int>(sent);
    }
  }
  TRC_DUMP(text->textBuffer, text->length, "send on socket %d \n",
           socketHandle);
  TRC_RETURN(true);
}

void ClientSocket::startSkipping(char lastByte) {
  skipping_ = true;
  skippedGt_ = lastByte == '>';
}

bool ClientSocket::keepLeftover(const char* bytes, int n) {
  VXR::String* kept = new VXR::String(n);
  if (kept->textBuffer == nullptr) {
    delete kept;
    // Bytes that end exactly after a terminator leave the stream at the
    // start of a message; otherwise the rest of a message is still to come.
    if (n < 2 || bytes[n - 2] != '>' || bytes[n - 1] != '\n')
      startSkipping(bytes[n - 1]);
    return false;
  }
  memcpy(kept->textBuffer, bytes, n);
  kept->length = n;
  kept->textBuffer[n] = 0;
  leftover = kept;
  return true;
}

bool ClientSocket::receive(VXR::String* message) {
  TRC_ENTER("ClientSocket::receive");
  message->setLength(0);
  bool result = true;
  bool complete = false;
  char buffer[kReadSize + 1];
  while (!complete) {
    if (leftover != nullptr) {
      TRC_LOG(TRC_DETAIL,
              "Have left over data from previous read, processing that");
      VXR::String* rest = leftover;
      int p = findTerminator(rest->textBuffer, rest->length);
      if (p >= 0) {
        TRC_LOG(TRC_DETAIL,
                "Left over data contains a complete message, not reading any "
                "further this time");
        if (!appendBytes(message, rest->textBuffer, p + 1)) {
          TRC_LOG(TRC_ERROR,
                  "Unable to hold a received message of %d bytes, skipping it",
                  p + 1);
          result = false;
        }
        int from = p + 2;
        if (from < rest->length) {
          // Shifted in place: the remainder is shorter than one read.
          memmove(rest->textBuffer, rest->textBuffer + from,
                  rest->length - from);
          rest->length -= from;
          rest->textBuffer[rest->length] = 0;
        } else {
          delete rest;
          leftover = nullptr;
        }
        complete = true;
        break;
      }
      TRC_LOG(TRC_DETAIL,
              "Have left over data, but it is not complete.  Will read rest "
              "of message");
      int had = rest->length;
      bool held = appendBytes(message, rest->textBuffer, had);
      if (!held) startSkipping(rest->textBuffer[had - 1]);
      delete rest;
      leftover = nullptr;
      if (!held) {
        TRC_LOG(TRC_ERROR,
                "Unable to hold a received message of %d bytes, skipping it",
                had);
        result = false;
        break;
      }
    }

    ssize_t got = recv(socketHandle, buffer, kReadSize, 0);
    // The wait may have been long: what is recorded of what arrived follows
    // the classes in force now.
    TRC_REFRESH();
    if (got == 0) {
      result = false;
      TRC_LOG(TRC_ERROR, "socket receive returned 0. Peer shutdown.");
      break;
    }
    if (got < 0) {
      if (errno == EINTR) continue;  // a signal is no failure of the link
      result = false;
      TRC_LOG(TRC_ERROR, "socket receive error: %d", errno);
      break;
    }
    int n = static_cast<int>(got);
    buffer[n] = 0;

    // The terminator may straddle two reads: a '>' that ended the bytes
    // before this read pairs with a newline that starts it.
    bool gtBefore = skipping_
                        ? skippedGt_
                        : message->length > 0 &&
                              message->textBuffer[message->length - 1] == '>';
    int end;  // message bytes of this read are [0, end); -1: no terminator
    if (gtBefore && buffer[0] == '\n') {
      end = 0;
    } else {
      int p = findTerminator(buffer, n);
      end = p >= 0 ? p + 1 : -1;
    }
    int take = end >= 0 ? end : n;
    int from = end + 1;  // start of the bytes after the terminator

    if (skipping_) {
      if (end < 0) {
        skippedGt_ = buffer[n - 1] == '>';
        continue;
      }
      skipping_ = false;
      TRC_LOG(TRC_DETAIL, "Skipped the rest of a message that was not held");
      if (from < n && !keepLeftover(buffer + from, n - from))
        TRC_LOG(TRC_ERROR,
                "Unable to keep %d bytes of leftover data, "
                "dropping them",
                n - from);
      continue;
    }

    int64_t size = static_cast<int64_t>(message->length) + take;
    if (!appendBytes(message, buffer, take)) {
      TRC_LOG(TRC_ERROR,
              "Unable to hold a received message of %lld bytes, skipping it",
              static_cast<long long>(size));
      result = false;
      if (end < 0) {
        startSkipping(buffer[n - 1]);
        break;
      }
    }
    if (end < 0) {
      TRC_LOG(TRC_DETAIL, "Did not find newline, continue reading");
      continue;
    }
    complete = true;
    if (from < n) {
      TRC_LOG(TRC_DETAIL,
              "Have leftover data after a complete message-- saving for next "
              "time");
      if (!keepLeftover(buffer + from, n - from))
        TRC_LOG(TRC_ERROR,
                "Unable to keep %d bytes of leftover data, "
                "dropping them",
                n - from);
    }
  }
  if (result)
    TRC_DUMP(message->textBuffer, message->length, "receive on socket %d \n",
             socketHandle);
  TRC_RETURN(result);
}
