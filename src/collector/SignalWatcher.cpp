#include "collector/SignalWatcher.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>

namespace {

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

SignalWatcher::~SignalWatcher() { stop(); }

bool SignalWatcher::start(Handler handler) {
  if (thread_.joinable()) return false;
  handler_ = std::move(handler);
  sigset_t watched = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &watched, nullptr);
  // The thread blocks every signal, so that it is never the one a signal
  // interrupts; it takes its three with sigwait all the same.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    thread_ = std::thread(&SignalWatcher::run, this);
  } catch (const std::system_error&) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (thread_.joinable()) return true;
  pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);
  return false;
}

void SignalWatcher::stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true, std::memory_order_release);
  // Sent to the thread alone, so no other thread can take it.
  pthread_kill(thread_.native_handle(), SIGHUP);
  thread_.join();
}

void SignalWatcher::run() {
  sigset_t watched = watchedSignals();
  for (;;) {
    int signo = 0;
    if (sigwait(&watched, &signo) != 0) continue;
    if (stopping_.load(std::memory_order_acquire)) return;
    handler_(signo);
  }
}
