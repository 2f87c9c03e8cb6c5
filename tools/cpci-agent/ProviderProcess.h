// ProviderProcess: the provider program the agent starts and watches.
//
// The program is started with posix_spawnp (so a bare name is looked up in
// PATH), with the agent's environment plus CP_PORT, default handling for
// SIGPIPE, SIGINT and SIGTERM (the agent ignores or catches them itself)
// and an empty signal mask. It inherits standard input, output and error
// and nothing else, since every other descriptor of the agent is
// close-on-exec. A process still running when the object is destroyed is
// killed and reaped, so the agent never leaves one behind.
//
// Thread-safety: none; one thread owns the process.
#ifndef CPCI_AGENT_PROVIDERPROCESS_H_
#define CPCI_AGENT_PROVIDERPROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "Deadline.h"

class ProviderProcess {
 public:
  ProviderProcess() = default;
  ~ProviderProcess();
  ProviderProcess(const ProviderProcess&) = delete;
  ProviderProcess& operator=(const ProviderProcess&) = delete;

  // Starts `argv` with CP_PORT=`port`. `outputFd`, when not -1, becomes
  // the program's standard output and error. Returns false with `error` set
  // when the program cannot be started.
  bool start(const std::vector<std::string>& argv, int port, int outputFd,
             std::string* error);

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reaps the process if it has ended; true once it has.
  bool hasExited();

  // Waits for the process to end, until `deadline`; true when it ended.
  bool waitExit(const Deadline& deadline);

  // Ends the process: SIGTERM, up to two seconds of grace, then SIGKILL.
  void kill();

  // The wait status; valid once hasExited() is true.
  int status() const { return status_; }
  bool killedByAgent() const { return killed_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  bool killed_ = false;
  int status_ = 0;
};

#endif  // CPCI_AGENT_PROVIDERPROCESS_H_
