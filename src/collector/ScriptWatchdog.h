// ScriptWatchdog: keeps track of every collection script that runs, kills
// those that run past their time limit, and stops them all when the
// collector is stopped.
//
// A signal cannot tell one waiting thread that its own child ended, so each
// runner waits for its script in its own thread with a plain blocking wait,
// and the watchdog's one thread kills, at the limit, the process group of
// every script still running. A runner must not reap its script before it
// has settled the watch (it waits without reaping first): until then the
// process id stays taken, so the watchdog can never signal a stranger that
// got the number.
//
// stopAll() sends a signal to the group of every script that runs, and of
// every script watched after it, and SIGKILL to those still running
// kStopGraceSeconds later. When the script itself has ended, what it
// started and left running in its group is killed as its watch is settled:
// nobody waits for it any more.
//
// Thread-safety: watch(), settle() and stopAll() may be called from any
// thread.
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
  // Seconds between the signal of stopAll() and SIGKILL.
  static constexpr int kStopGraceSeconds = 2;

  // `timeoutSeconds` > 0 limits every watched script to that many seconds;
  // 0 sets no limit. Starts the watchdog's thread in either case.
  explicit ScriptWatchdog(int timeoutSeconds);
  // Stops and joins the thread; scripts still watched are left alone.
  ~ScriptWatchdog();
  ScriptWatchdog(const ScriptWatchdog&) = delete;
  ScriptWatchdog& operator=(const ScriptWatchdog&) = delete;

  // The limit in seconds; 0 for none.
  int timeoutSeconds() const { return timeoutSeconds_; }
  // False when no thread could be started: scripts then run without limit
  // and a stop does not reach them.
  bool keepsLimit() const { return thread_.joinable(); }

  // Starts the clock for `pid`, the leader of its own process group. After
  // stopAll() the group is signalled at once. Returns the ticket for
  // settle(), or -1 when there is no thread.
  int watch(pid_t pid);

  // Stops watching the script of `ticket` (ignored when -1), whose leader
  // has ended but is not reaped yet. Returns true when its group was killed
  // for running past the limit.
  bool settle(int ticket);

  // Sends `signo` to the group of every script watched now or later, and
  // SIGKILL to each still running kStopGraceSeconds after its signal.
  // Later calls do nothing.
  void stopAll(int signo);

 private:
  using Clock = std::chrono::steady_clock;
  struct Watch {
    pid_t pid;
    Clock::time_point deadline;  // of the time limit; max() for none
    Clock::time_point killAt;    // SIGKILL after a stop; max() before
    bool active;
    bool killed;  // SIGKILL sent
    bool timedOut;
  };

  void run();
  // Kills what is due at `now`; returns the next time something is due.
  Clock::time_point killDue(Clock::time_point now);

  const int timeoutSeconds_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Watch> watches_;  // indexed by ticket; reused when inactive
  int stopSignal_ = 0;          // of stopAll(); 0 before
  bool stopping_ = false;       // the thread is to end
  std::thread thread_;
};

#endif  // CPCI_COLLECTOR_SCRIPTWATCHDOG_H_
