// AnswerChecker: compares the answer to a data request with what a check
// command asks of it.
//
// Texts name rows and columns from 1, as the agent's tables do, and show
// values as the tables show them, in double quotes.
//
// Thread-safety: stateless; callable from any thread.
#ifndef CPCI_AGENT_ANSWERCHECKER_H_
#define CPCI_AGENT_ANSWERCHECKER_H_

#include <string>
#include <vector>

#include "Command.h"
#include "ProviderMessage.h"

class AnswerChecker {
 public:
  // What `expected` asks, in words, its parts joined by ", ": "3 rows",
  // "1 to 5 rows", "error rc 3", "column 2 of row 1 holding \"x\"", ...
  static std::string describe(const AnswerExpectation& expected);

  // One text for each part of `expected` that `answer` (a data response)
  // does not meet, "expected 3 rows, got 2 rows"; none when it meets all.
  static std::vector<std::string> differences(const AnswerExpectation& expected,
                                              const ProviderMessage& answer);
};

#endif  // CPCI_AGENT_ANSWERCHECKER_H_
