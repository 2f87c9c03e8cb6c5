// AgentOptions: the agent's command line, and the scenario it names.
//
// Scenario lines from -e and from -f files are read in command-line order
// by one ScenarioParser, so ids keep counting across them.
//
// Thread-safety: a value type; parse() reads files and standard input.
#ifndef CPCI_AGENT_AGENTOPTIONS_H_
#define CPCI_AGENT_AGENTOPTIONS_H_

#include <optional>
#include <string>
#include <vector>

#include "Command.h"

struct AgentOptions {
  int port = 0;
  bool wait = false;    // wait for a provider instead of starting one
  double timeout = 10;  // default timeout of every wait, in seconds
  bool json = false;
  bool verbose = false;
  bool help = false;
  bool version = false;
  std::optional<int> expectExit;
  std::string portFile;               // "" for none
  std::string providerLog;            // "" for none
  std::vector<std::string> provider;  // program and its arguments
  std::vector<Command> commands;

  // Parses argv. Returns false with `error` set on a usage error, a
  // scenario syntax error or an unreadable scenario file.
  bool parse(int argc, const char* const* argv, std::string* error);

  // The text of --help.
  static const char* helpText();
};

#endif  // CPCI_AGENT_AGENTOPTIONS_H_
