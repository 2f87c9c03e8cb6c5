#include "collector/GracefulStop.h"

#include <signal.h>

#include "collector/ScriptWatchdog.h"
#include "cpci/cpci.h"

bool GracefulStop::request(int signo) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!serving_) return false;
  if (signal() != 0) return true;
  signal_.store(signo, std::memory_order_release);
  // The loop's wait ends and it then sees the stop; answers can still be
  // written.
  cp_InterruptWait();
  if (watchdog_ != nullptr) watchdog_->stopAll(SIGTERM);
  return true;
}

void GracefulStop::serve(ScriptWatchdog* watchdog) {
  std::lock_guard<std::mutex> lock(mutex_);
  serving_ = true;
  watchdog_ = watchdog;
}

void GracefulStop::leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  watchdog_ = nullptr;
}
