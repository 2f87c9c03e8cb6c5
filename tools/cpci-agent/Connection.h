// Connection: the agent's end of the connection to one provider.
//
// Frames the stream as the provider writes it: a message ends with '>'
// followed by a newline, and the newline is not part of the delivered
// message. A terminator split between two reads is found all the same,
// since the search runs over the assembled buffer. An unfinished message
// may hold at most 64 MiB, so a peer that never ends a message cannot
// exhaust memory.
//
// Every read and send is bounded by a deadline and returns early when a
// stop signal arrives. Sends never raise SIGPIPE.
//
// Thread-safety: none; one thread owns a connection.
#ifndef CPCI_AGENT_CONNECTION_H_
#define CPCI_AGENT_CONNECTION_H_

#include <string>

#include "Deadline.h"

class Connection {
 public:
  enum class ReadResult { kMessage, kTimeout, kClosed, kError, kInterrupted };

  // Takes ownership of the connected descriptor `fd`.
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Delivers the next message into `message`. kClosed once the peer has
  // closed and every complete message was delivered; kError with `error`
  // set on a read failure or an overlong message. A deadline that has
  // passed still delivers a message that has already arrived; kTimeout
  // then means that none had.
  ReadResult read(const Deadline& deadline, std::string* message,
                  std::string* error);

  // Sends all of `text`. False with `error` set when the peer is gone, the
  // deadline passes first, or a stop signal arrives.
  bool send(const std::string& text, const Deadline& deadline,
            std::string* error);

  // Bytes received after the last complete message.
  size_t pendingBytes() const { return buffer_.size(); }

  bool isOpen() const { return fd_ >= 0; }
  void close();

  static constexpr size_t kMaxMessage = 64u << 20;

 private:
  bool takeMessage(std::string* message);

  int fd_;
  bool eof_ = false;
  std::string buffer_;
  size_t scanned_ = 0;  // bytes of buffer_ known to hold no terminator
};

#endif  // CPCI_AGENT_CONNECTION_H_
