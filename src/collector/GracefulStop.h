// GracefulStop: what a stop signal (SIGTERM, SIGINT) does to a collector
// that serves requests. The request loop waits inside the library for the
// agent's next message; shutting the read side of the agent connection
// ends that wait as a closed connection would, while answers can still be
// written. The running scripts are stopped through the watchdog (SIGTERM
// to their groups, SIGKILL two seconds later). The request loop then sees
// the stop, answers what ran, releases what waited, closes and ends.
//
// The library keeps its connection's descriptor to itself, so the loop
// finds it as the one loopback TCP socket that opening the connection
// added: socketsOpen() before the open, agentSocket() after.
//
// Thread-safety: request() runs on the signal watcher's thread, signal()
// on any thread, the others on the main thread.
#ifndef CPCI_COLLECTOR_GRACEFULSTOP_H_
#define CPCI_COLLECTOR_GRACEFULSTOP_H_

#include <atomic>
#include <mutex>
#include <vector>

class ScriptWatchdog;

class GracefulStop {
 public:
  GracefulStop() = default;
  GracefulStop(const GracefulStop&) = delete;
  GracefulStop& operator=(const GracefulStop&) = delete;

  // Stops the collector for signal `signo`; the first call counts. Returns
  // false, doing nothing, while serve() has not been called: nothing runs
  // yet that needs a graceful end.
  bool request(int signo);

  // The signal of the stop; 0 while there was none.
  int signal() const { return signal_.load(std::memory_order_acquire); }

  // From now on a stop shuts the read side of `agentSocket` (-1: not
  // known) and stops the scripts of `watchdog` (which must stay until
  // leave()).
  void serve(int agentSocket, ScriptWatchdog* watchdog);

  // Forgets the socket; called before the connection is closed, so that a
  // late stop never touches a descriptor that is reused.
  void closing();

  // Forgets the watchdog too, before it goes.
  void leave();

  // The descriptors below the process's limit that are sockets.
  static std::vector<int> socketsOpen();

  // The connected loopback TCP socket that is not among `before`, or -1.
  static int agentSocket(const std::vector<int>& before);

 private:
  std::mutex mutex_;
  std::atomic<int> signal_{0};
  bool serving_ = false;
  int socket_ = -1;
  ScriptWatchdog* watchdog_ = nullptr;
};

#endif  // CPCI_COLLECTOR_GRACEFULSTOP_H_
