#include "StopSignal.h"

#include <signal.h>

namespace {

volatile sig_atomic_t stopRequested = 0;

void onStop(int) { stopRequested = 1; }

}  // namespace

void StopSignal::install() {
  struct sigaction sa = {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // An ignored SIGCHLD inherited from the caller would reap the provider
  // behind the agent's back and lose its exit status.
  signal(SIGCHLD, SIG_DFL);
}

bool StopSignal::requested() { return stopRequested != 0; }
