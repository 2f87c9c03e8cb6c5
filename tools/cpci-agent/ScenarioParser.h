// ScenarioParser: turns scenario lines into Commands.
//
// The parser is stateful across lines: it numbers data and task requests
// (1, 2, ...) and request-started ids when a line gives none, skipping past
// numbers that lines give explicitly, and it remembers the last
// request-started id of each group so that a later "stopped GROUP" names it,
// and the ids of the requests so far so that a check names one of them.
// Doing this at parse time means every error of a scenario is found before
// anything is sent.
//
// Thread-safety: none; one parser reads one scenario.
#ifndef CPCI_AGENT_SCENARIOPARSER_H_
#define CPCI_AGENT_SCENARIOPARSER_H_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Command.h"

class ScenarioParser {
 public:
  // Parses one line. Appends the command it holds to `out` (nothing for a
  // blank or comment line) and returns true; on a syntax error returns false
  // with `error` set to "<where>: <reason>" and appends nothing.
  bool parseLine(const std::string& line, const std::string& where,
                 std::vector<Command>* out, std::string* error);

  // Parses every line of `text` (a scenario file's content), naming them
  // "<name>:<line number>". Stops at the first error.
  bool parseText(const std::string& text, const std::string& name,
                 std::vector<Command>* out, std::string* error);

 private:
  struct Parts;
  bool finish(Parts* parts, Command* command, std::string* reason);
  bool finishCheck(const Parts& parts, Command* command, std::string* reason);
  std::string takeId(long long* counter,
                     const std::optional<std::string>& given);

  long long nextRequestId_ = 1;
  long long nextStartedId_ = 1;
  std::map<std::string, std::string> lastStartedId_;  // group -> rsid
  // Ids of the data and task requests so far, which a check may name.
  std::set<std::string> requestIds_;
  std::set<std::string> taskIds_;
};

#endif  // CPCI_AGENT_SCENARIOPARSER_H_
