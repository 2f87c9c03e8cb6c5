// cpci-agent: plays the monitoring agent for one data provider.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "Agent.h"
#include "AgentOptions.h"
#include "JsonPrinter.h"
#include "StopSignal.h"
#include "TextPrinter.h"

// Parses the command line, answers help or version requests at once, and otherwise runs one Agent
// whose result becomes the exit status.
int main(int argc, char** argv) {
  AgentOptions options;
  std::string error;
  if (!options.parse(argc, argv, &error)) {
    std::fprintf(stderr, "cpci-agent: %s\n", error.c_str());
    return Agent::kUsage;
  }
  // Help wins when both flags are set.
  if (options.help) {
    std::fputs(AgentOptions::helpText(), stdout);
    return Agent::kOk;
  }
  if (options.version) {
    std::fputs("cpci-agent " CPCI_AGENT_VERSION "\n", stdout);
    return Agent::kOk;
  }
  StopSignal::install();
  std::unique_ptr<Printer> printer;
  // Only the text printer learns whether stdout is a terminal; output to a pipe passes false.
  if (options.json)
    printer = std::make_unique<JsonPrinter>(std::cout, options.verbose);
  else
    printer = std::make_unique<TextPrinter>(std::cout, options.verbose,
                                            isatty(STDOUT_FILENO) == 1);
  // main keeps ownership of the printer, which outlives this temporary Agent.
  return Agent(options, printer.get()).run();
}
