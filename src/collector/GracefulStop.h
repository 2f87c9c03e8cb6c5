// GracefulStop: what a stop signal (SIGTERM, SIGINT) does to a collector
// that serves requests. The request loop waits inside the library for the
// agent's next message; the library's interrupt ends that wait (the
// connection is opened interruptible) while answers can still be written.
// The running scripts are stopped through the watchdog (SIGTERM to their
// groups, SIGKILL two seconds later). The request loop then sees the stop,
// answers what ran, releases what waited, closes and ends.
//
// Thread-safety: request() runs on the signal watcher's thread, signal()
// on any thread, the others on the main thread.
#ifndef CPCI_COLLECTOR_GRACEFULSTOP_H_
#define CPCI_COLLECTOR_GRACEFULSTOP_H_

#include <atomic>
#include <mutex>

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

  // From now on a stop ends the wait for requests and stops the scripts of
  // `watchdog` (which must stay until leave()).
  void serve(ScriptWatchdog* watchdog);

  // Forgets the watchdog, before it goes.
  void leave();

 private:
  std::mutex mutex_;
  std::atomic<int> signal_{0};
  bool serving_ = false;
  ScriptWatchdog* watchdog_ = nullptr;
};

#endif  // CPCI_COLLECTOR_GRACEFULSTOP_H_
