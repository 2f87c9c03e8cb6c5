// Feeds arbitrary bytes through a socket pair into ClientSocket::receive and
// checks the delivered messages against a plain split of the stream.
//
// Input: byte 0 gives the number k (1..8) of chunk-size bytes that follow;
// each size byte b gives a chunk of b + 1 bytes, or of (b & 0x7f) * 64 + 1
// bytes when its high bit is set, used in turn. The rest is the stream. A
// writer thread sends one chunk at a time and waits until the reader has
// taken it, so the read boundaries follow the chunks (a chunk longer than
// one read is split by the reader), and finally shuts its side down.
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Trace.h"
#include "transport/ClientSocket.h"
#include "util/String.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

// Waits until nothing is queued for reading on `fd`.
void waitDrained(int fd) {
  for (;;) {
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) != 0 || queued == 0) return;
    sched_yield();
  }
}

void writeChunks(int out, int in, const char* bytes, size_t length,
                 const std::vector<size_t>& sizes) {
  size_t done = 0;
  for (size_t i = 0; done < length; ++i) {
    size_t chunk = sizes[i % sizes.size()];
    if (chunk > length - done) chunk = length - done;
    waitDrained(in);
    size_t sent = 0;
    while (sent < chunk) {
      ssize_t n = send(out, bytes + done + sent, chunk - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += n;
    }
    if (sent < chunk) break;  // the reader is gone; it reports what it has
    done += chunk;
  }
  shutdown(out, SHUT_WR);
}

// The messages of `stream`: the texts before each ">\n", each keeping its
// '>'. Bytes after the last terminator form no message.
std::vector<std::string> split(const std::string& stream) {
  std::vector<std::string> messages;
  size_t start = 0;
  for (size_t at; (at = stream.find(">\n", start)) != std::string::npos;
       start = at + 2)
    messages.push_back(stream.substr(start, at + 1 - start));
  return messages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every record and dump is formatted, so the trace paths see the bytes
  // too, but nothing is kept.
  static const bool traced = TRC_SetFile("/dev/null") && TRC_SetClasses("all");
  (void)traced;
  if (size < 1) return 0;
  size_t k = data[0] % 8 + 1;
  if (size < 1 + k) return 0;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < k; ++i) {
    uint8_t b = data[1 + i];
    sizes.push_back((b & 0x80) != 0 ? (b & 0x7f) * 64u + 1 : b + 1u);
  }
  std::string stream(reinterpret_cast<const char*>(data) + 1 + k, size - 1 - k);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  std::vector<std::string> got;
  {
    ClientSocket socket(0, "127.0.0.1");
    socket.socketHandle = pair[0];  // closed by the socket's destructor
    std::thread writer(writeChunks, pair[1], pair[0], stream.data(),
                       stream.size(), std::cref(sizes));
    VXR::String message;
    while (socket.receive(&message)) {
      check(message.textBuffer != nullptr);
      got.emplace_back(message.textBuffer, message.length);
      const std::string& m = got.back();
      check(!m.empty() && m.back() == '>');
      check(m.find(">\n") == std::string::npos);
      check(got.size() <= stream.size() / 2);
    }
    // At the end of the stream nothing is held back.
    check(socket.leftover == nullptr);
    // Had receive given up before the end, the rest would still be queued;
    // reading it here also frees a writer waiting for the queue to drain.
    char rest[4096];
    size_t unread = 0;
    for (ssize_t n; (n = recv(pair[0], rest, sizeof rest, 0)) > 0;) unread += n;
    check(unread == 0);
    writer.join();
  }
  ::close(pair[1]);

  // Delivered messages, each with its newline, are the stream's beginning.
  std::string delivered;
  for (const std::string& m : got) delivered += m + "\n";
  check(stream.compare(0, delivered.size(), delivered) == 0);
  // And nothing that forms a message was left undelivered.
  check(got == split(stream));
  return 0;
}
