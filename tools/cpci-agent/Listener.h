// Listener: the agent's listening socket on the loopback address.
//
// Only 127.0.0.1 is bound, so only processes of this host can connect. One
// connection is taken; the owner closes the listener after it.
//
// Thread-safety: none; one thread owns a listener.
#ifndef CPCI_AGENT_LISTENER_H_
#define CPCI_AGENT_LISTENER_H_

#include <functional>
#include <string>

#include "Deadline.h"

class Listener {
 public:
  enum class AcceptResult {
    kAccepted,
    kTimeout,
    kGaveUp,
    kInterrupted,
    kError
  };

  Listener() = default;
  ~Listener() { close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port the system picks). Returns
  // false with `error` set when that fails.
  bool open(int port, std::string* error);

  // The port actually bound; valid after a successful open().
  int port() const { return port_; }

  // Waits for one connection until `deadline`. `keepWaiting` is asked about
  // ten times a second; when it returns false the wait ends with kGaveUp.
  // On kAccepted `*fd` is the connection's descriptor (close-on-exec),
  // owned by the caller.
  AcceptResult accept(const Deadline& deadline,
                      const std::function<bool()>& keepWaiting, int* fd,
                      std::string* error);

  void close();

 private:
  int fd_ = -1;
  int port_ = 0;
};

#endif  // CPCI_AGENT_LISTENER_H_
