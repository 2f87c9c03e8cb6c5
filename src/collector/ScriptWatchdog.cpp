#include "collector/ScriptWatchdog.h"

#include <signal.h>

#include <system_error>

ScriptWatchdog::ScriptWatchdog(int timeoutSeconds)
    : timeoutSeconds_(timeoutSeconds > 0 ? timeoutSeconds : 0) {
  try {
    thread_ = std::thread(&ScriptWatchdog::run, this);
  } catch (const std::system_error&) {
    // watch() then hands out no tickets, and scripts run without limit.
  }
}

ScriptWatchdog::~ScriptWatchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int ScriptWatchdog::watch(pid_t pid) {
  if (!thread_.joinable()) return -1;
  Clock::time_point deadline =
      timeoutSeconds_ > 0 ? Clock::now() + std::chrono::seconds(timeoutSeconds_)
                          : Clock::time_point::max();
  Watch entry = {pid, deadline, Clock::time_point::max(), true, false, false};
  int ticket;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A script started after the stop is stopped like the others.
    if (stopSignal_ != 0) {
      kill(-pid, stopSignal_);
      entry.killAt = Clock::now() + std::chrono::seconds(kStopGraceSeconds);
    }
    ticket = 0;
    while (ticket < static_cast<int>(watches_.size()) &&
           watches_[static_cast<size_t>(ticket)].active)
      ++ticket;
    if (ticket == static_cast<int>(watches_.size()))
      watches_.push_back(entry);
    else
      watches_[static_cast<size_t>(ticket)] = entry;
  }
  changed_.notify_one();
  return ticket;
}

bool ScriptWatchdog::settle(int ticket) {
  if (ticket < 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  Watch& entry = watches_[static_cast<size_t>(ticket)];
  // The unreaped leader keeps the group's id taken, so this reaches only
  // what the script left behind.
  if (stopSignal_ != 0 && !entry.killed) kill(-entry.pid, SIGKILL);
  entry.active = false;
  return entry.timedOut;
}

void ScriptWatchdog::stopAll(int signo) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopSignal_ != 0) return;
    stopSignal_ = signo;
    Clock::time_point killAt =
        Clock::now() + std::chrono::seconds(kStopGraceSeconds);
    for (Watch& entry : watches_) {
      if (!entry.active || entry.killed) continue;
      kill(-entry.pid, signo);
      entry.killAt = killAt;
    }
  }
  changed_.notify_one();
}

ScriptWatchdog::Clock::time_point ScriptWatchdog::killDue(
    Clock::time_point now) {
  Clock::time_point next = Clock::time_point::max();
  for (Watch& entry : watches_) {
    if (!entry.active || entry.killed) continue;
    bool late = entry.deadline <= now;
    if (late || entry.killAt <= now) {
      // Under the lock: the runner cannot have reaped the script yet.
      kill(-entry.pid, SIGKILL);
      entry.killed = true;
      entry.timedOut = late;
      continue;
    }
    if (entry.deadline < next) next = entry.deadline;
    if (entry.killAt < next) next = entry.killAt;
  }
  return next;
}

void ScriptWatchdog::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    Clock::time_point next = killDue(Clock::now());
    // Sleeps until the earliest kill, or until a watch is added, a stop
    // begins or the watchdog ends; with nothing due, only those wake it.
    if (next == Clock::time_point::max())
      changed_.wait(lock);
    else
      changed_.wait_until(lock, next);
  }
}
