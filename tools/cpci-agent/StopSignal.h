// StopSignal: turns SIGINT and SIGTERM into a flag the agent's waits check,
// keeps SIGPIPE from killing the agent, and restores SIGCHLD so that the
// provider's exit status can be collected.
//
// The handlers are installed without SA_RESTART, so a signal also wakes a
// poll() in progress; waits poll in short slices as well, so a signal that
// lands just before a poll delays the stop by one slice at most.
//
// Thread-safety: install() once from main before other threads exist;
// requested() from anywhere.
#ifndef CPCI_AGENT_STOPSIGNAL_H_
#define CPCI_AGENT_STOPSIGNAL_H_

class StopSignal {
 public:
  static void install();
  // True once SIGINT or SIGTERM arrived.
  static bool requested();
};

#endif  // CPCI_AGENT_STOPSIGNAL_H_
