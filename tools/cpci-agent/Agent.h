// Agent: one run of the agent peer, from listening to the final status.
//
// Listens, starts the provider (or waits for one), lets a Player run the
// session, then sees the provider process out and prints the summary.
//
// Thread-safety: none; run() is called once from main.
#ifndef CPCI_AGENT_AGENT_H_
#define CPCI_AGENT_AGENT_H_

#include "AgentOptions.h"
#include "Printer.h"

class Agent {
 public:
  // Exit statuses of the program.
  static constexpr int kOk = 0;
  static constexpr int kFailed = 1;
  static constexpr int kUsage = 2;
  static constexpr int kSetupError = 3;

  Agent(const AgentOptions& options, Printer* printer)
      : options_(options), printer_(printer) {}

  // Runs everything and returns the exit status. Setup errors are also
  // written to standard error.
  int run();

 private:
  int setupError(const std::string& what);
  bool writePortFile(int port, std::string* error);
  void fail(const std::string& reason);

  const AgentOptions& options_;
  Printer* printer_;
  Summary summary_;
};

#endif  // CPCI_AGENT_AGENT_H_
