// ScriptWatchdog: kills the scripts that run past their time limit, for
// scripts that several threads start and wait for at the same time.
//
// A signal cannot tell one waiting thread that its own child ended, so each
// runner waits for its script in its own thread with a plain blocking wait,
// and the watchdog's one thread kills, at the limit, the process group of
// every script still running. A runner must not reap its script before it
// has settled the watch (it waits without reaping first): until then the
// process id stays taken, so the watchdog can never signal a stranger that
// got the number.
//
// Thread-safety: watch() and settle() may be called from any thread.
#ifndef CPCI_COLLECTOR_SCRIPTWATCHDOG_H_
#define CPCI_COLLECTOR_SCRIPTWATCHDOG_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class ScriptWatchdog {
 public:
  // `timeoutSeconds` > 0 limits every watched script to that many seconds
  // and starts the watchdog's thread; 0 watches nothing.
  explicit ScriptWatchdog(int timeoutSeconds);
  // Stops and joins the thread; scripts still watched are left alone.
  ~ScriptWatchdog();
  ScriptWatchdog(const ScriptWatchdog&) = delete;
  ScriptWatchdog& operator=(const ScriptWatchdog&) = delete;

  // The limit in seconds; 0 for none.
  int timeoutSeconds() const { return timeoutSeconds_; }
  // False when there is a limit but no thread could be started to keep
  // it: the scripts then run without limit.
  bool keepsLimit() const { return timeoutSeconds_ == 0 || thread_.joinable(); }

  // Starts the clock for `pid`, the leader of its own process group, which
  // is killed with its group once the limit has passed. Returns the ticket
  // for settle(), or -1 when there is no limit (or no thread to keep it).
  int watch(pid_t pid);

  // Stops watching the script of `ticket` (ignored when -1). Returns true
  // when its group was killed for running past the limit.
  bool settle(int ticket);

 private:
  using Clock = std::chrono::steady_clock;
  struct Watch {
    pid_t pid;
    Clock::time_point deadline;
    bool active;
    bool killed;
  };

  void run();

  const int timeoutSeconds_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Watch> watches_;  // indexed by ticket; reused when inactive
  bool stopping_ = false;
  std::thread thread_;
};

#endif  // CPCI_COLLECTOR_SCRIPTWATCHDOG_H_
