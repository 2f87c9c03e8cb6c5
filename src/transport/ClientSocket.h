// ClientSocket: the one TCP connection between the provider and the agent,
// and the line framing of the wire.
//
// A message on the wire is a text whose last two bytes are '>' and a
// newline; that pair does not occur inside a message. `write` sends a whole
// message; `receive` splits the incoming stream at each such pair and
// delivers one message per call, keeping what follows it in `leftover`.
//
// Bytes are carried as they are: a message holding a NUL byte is delivered
// whole, with every byte in `textBuffer` and `length` counting them all, so
// readers of the NUL-terminated text see it end at the first NUL.
//
// Thread-safety: `write` may be called from any number of threads at once;
// each message reaches the stream whole, never interleaved with another.
// `receive` is called from one thread at a time (it alone touches
// `leftover`), and may run alongside writers. `open` and `closeSocket` are
// not to run alongside anything else on the same object.
#ifndef CPCI_TRANSPORT_CLIENTSOCKET_H_
#define CPCI_TRANSPORT_CLIENTSOCKET_H_

#include <netinet/in.h>

#include <mutex>

#include "util/String.h"

class ClientSocket {
 public:
  // Remembers the agent's address; opens nothing. `ipaddr` is not copied
  // and must outlive the object.
  ClientSocket(int port, const char* ipaddr);
  // Closes the socket if one is held and frees `leftover`.
  ~ClientSocket();

  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  // Connects to `ipaddr`:`port`. A refused or failed connection is tried
  // again with a new socket after sleeping 2, 4 and 8 seconds; after the
  // fourth failure it sleeps 16 seconds and gives up. Returns true when
  // connected; `socketHandle` is -1 after a failure.
  bool open();

  // Closes the socket, leaving `socketHandle` -1. Not traced.
  void closeSocket();

  // Sends the `length` bytes of `text`, all of them, before returning:
  // partial sends and interrupted sends are continued, and concurrent
  // writers wait their turn. Returns false when the send fails (a peer that
  // has gone away gives false, never SIGPIPE).
  bool write(VXR::String* text);

  // Replaces the content of `message` with the next message, without its
  // final newline (so it ends with '>'). Reads from the socket only when
  // `leftover` holds no complete message. Returns false when the peer
  // closed the connection, a read failed, or the message could not be held
  // in memory; in that last case the rest of that message is skipped so the
  // next call starts on the following message.
  bool receive(VXR::String* message);

  sockaddr_in peerAddress;  // filled by open from `ipaddr` and `port`
  int port;                 // agent port
  const char* ipaddr;       // dotted IPv4 address, not owned
  int socketHandle;         // -1 when no socket is held
  // Owned. Bytes received after the last delivered message: the start of
  // the next message or several whole ones; never empty.
  VXR::String* leftover;

 private:
  // Keeps `n` bytes (n > 0) as `leftover`. When that memory cannot be had
  // the bytes are dropped, and if they end inside a message the rest of it
  // is marked for skipping; returns false then.
  bool keepLeftover(const char* bytes, int n);
  // Marks the stream as inside a message that was dropped; `lastByte` is
  // the last byte dropped (a '>' may pair with a newline read next).
  void startSkipping(char lastByte);

  std::mutex writeMutex_;   // one writer on the stream at a time
  bool skipping_ = false;   // the stream is inside a dropped message
  bool skippedGt_ = false;  // the last byte dropped while skipping was '>'
};

#endif  // CPCI_TRANSPORT_CLIENTSOCKET_H_
