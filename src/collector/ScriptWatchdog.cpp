#include "collector/ScriptWatchdog.h"

#include <signal.h>

#include <system_error>

ScriptWatchdog::ScriptWatchdog(int timeoutSeconds)
    : timeoutSeconds_(timeoutSeconds > 0 ? timeoutSeconds : 0) {
  if (timeoutSeconds_ == 0) return;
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
  if (timeoutSeconds_ == 0 || !thread_.joinable()) return -1;
  Watch entry = {pid, Clock::now() + std::chrono::seconds(timeoutSeconds_),
                 true, false};
  int ticket;
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
  entry.active = false;
  return entry.killed;
}

void ScriptWatchdog::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (Watch& entry : watches_) {
      if (!entry.active || entry.killed) continue;
      if (entry.deadline <= now) {
        // Under the lock: the runner cannot have reaped the script yet.
        kill(-entry.pid, SIGKILL);
        entry.killed = true;
      } else if (entry.deadline < next) {
        next = entry.deadline;
      }
    }
    // Sleeps until the earliest limit, or until a watch is added or the
    // watchdog stops; with nothing to watch, only those can wake it.
    if (next == Clock::time_point::max())
      changed_.wait(lock);
    else
      changed_.wait_until(lock, next);
  }
}
