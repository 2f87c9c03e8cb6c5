// SignalWatcher: takes SIGTERM, SIGINT and SIGHUP away from their default
// actions and hands each one that arrives to a function that runs on a
// thread of the watcher's own, where it may lock, allocate and trace.
//
// The handler does nothing but write the signal's number into a pipe (the
// self-pipe way), which is async-signal-safe whichever thread it lands on;
// the watcher's thread, with every signal blocked, reads the pipe. The pipe
// stays open until the process ends, so a signal that arrives after stop()
// still finds it (and is then ignored).
//
// Thread-safety: start() and stop() are called by one thread; there is at
// most one started watcher in a process.
#ifndef CPCI_COLLECTOR_SIGNALWATCHER_H_
#define CPCI_COLLECTOR_SIGNALWATCHER_H_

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

  // Starts the thread, then installs the handlers. Returns false, with the
  // signals' actions unchanged, when the pipe or the thread cannot be made.
  bool start(Handler handler);

  // Ends the thread once the signals that arrived before are handled; from
  // then on the three signals are ignored. Later calls do nothing.
  void stop();

 private:
  void run();

  Handler handler_;
  std::thread thread_;
};

#endif  // CPCI_COLLECTOR_SIGNALWATCHER_H_
