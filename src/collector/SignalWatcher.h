// SignalWatcher: takes SIGTERM, SIGINT and SIGHUP away from their default
// actions and hands each one that arrives to a function that runs on a
// thread of the watcher's own, where it may lock, allocate and trace.
//
// No handler runs: the three signals are blocked in every thread (start()
// blocks them in the calling thread, and threads started later inherit
// that), and the watcher's thread takes them with sigwait(). So no thread
// is interrupted by them, nothing but the watcher's thread sees them, and
// they are taken at once also under tools that hold back signals for
// threads busy in system calls.
//
// Thread-safety: start() is called before the program starts any thread of
// its own, and start() and stop() from that same thread; at most one
// watcher runs in a process.
#ifndef CPCI_COLLECTOR_SIGNALWATCHER_H_
#define CPCI_COLLECTOR_SIGNALWATCHER_H_

#include <atomic>
#include <functional>
#include <thread>

class SignalWatcher {
 public:
  // Called with the signal's number, on the watcher's thread, one signal at
  // a time.
  using Handler = std::function<void(int signo)>;

  SignalWatcher() = default;
  // stop().
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Blocks the three signals in the calling thread and starts the thread
  // that takes them. Returns false, with the signals unblocked again, when
  // the thread cannot be started.
  bool start(Handler handler);

  // Ends the thread once the signal it is handling, if any, is handled.
  // The signals stay blocked: one that arrives later waits, unhandled,
  // until the process ends. Later calls do nothing.
  void stop();

 private:
  void run();

  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

#endif  // CPCI_COLLECTOR_SIGNALWATCHER_H_
