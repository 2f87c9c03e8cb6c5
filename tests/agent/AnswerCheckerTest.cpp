// What a check command finds in an answer, in the words a failure shows.
#include "AnswerChecker.h"

#include <gtest/gtest.h>

#include "ScenarioParser.h"

namespace {

// Rows [a x] [b] [c y].
const char kThreeRows[] =
    "<dataResponse id=\"1\"><attrGroup name=\"E\"><in><a v=\"a\"/><a v=\"x\"/>"
    "</in><in><a v=\"b\"/></in><in><al><a v=\"c\"/><a v=\"y\"/></al></in>"
    "</attrGroup></dataResponse>";
const char kNoRows[] =
    "<dataResponse id=\"1\"><attrGroup name=\"E\"/></dataResponse>";
const char kError4[] =
    "<dataResponse id=\"1\"><attrGroup name=\"E\"><error rc=\"4\"/>"
    "</attrGroup></dataResponse>";

// The expectation of a check line, read as the agent reads it.
AnswerExpectation expectation(const std::string& line) {
  ScenarioParser parser;
  std::vector<Command> commands;
  std::string error;
  EXPECT_TRUE(parser.parseLine("request E", "t:1", &commands, &error));
  EXPECT_TRUE(parser.parseLine(line, "t:2", &commands, &error))
      << line << ": " << error;
  return commands.empty() ? AnswerExpectation() : commands.back().answer;
}

TEST(AnswerCheckerTest, NamesWhatDiffersBetweenAnAnswerAndItsCheck) {
  struct Case {
    const char* check;
    const char* answer;
    std::vector<std::string> differences;
  };
  const Case cases[] = {
      {"check rows=3", kThreeRows, {}},
      {"check rows=2", kThreeRows, {"expected 2 rows, got 3 rows"}},
      {"check rows=1..3", kThreeRows, {}},
      {"check rows=4..", kThreeRows, {"expected at least 4 rows, got 3 rows"}},
      {"check rows=..2", kThreeRows, {"expected at most 2 rows, got 3 rows"}},
      {"check rows=0", kNoRows, {}},
      {"check rows=..5", kError4, {"expected at most 5 rows, got error rc 4"}},
      {"check error", kError4, {}},
      {"check error=4", kError4, {}},
      {"check error=3", kError4, {"expected error rc 3, got error rc 4"}},
      {"check error", kNoRows, {"expected an error answer, got 0 rows"}},
      {"check column=2 value=y", kThreeRows, {}},
      {"check column=2 value=x row=1", kThreeRows, {}},
      {"check column=2 value=y row=1",
       kThreeRows,
       {"expected column 2 of row 1 holding \"y\", got \"x\""}},
      {"check column=2 value=z",
       kThreeRows,
       {"expected column 2 of some row holding \"z\", no row of 3 does"}},
      {"check column=2 value=x row=2",
       kThreeRows,
       {"expected column 2 of row 2 holding \"x\", row 2 has 1 column"}},
      {"check column=1 value=a row=4",
       kThreeRows,
       {"expected column 1 of row 4 holding \"a\", got 3 rows"}},
      {"check column=1 value=a",
       kError4,
       {"expected column 1 of some row holding \"a\", got error rc 4"}},
      {"check column=1 value='' ",
       kNoRows,
       {"expected column 1 of some row holding \"\", got 0 rows"}},
      {"check rows=2 column=1 value=\"q\\tr\"",
       kThreeRows,
       {"expected 2 rows, got 3 rows",
        "expected column 1 of some row holding \"q\\tr\", no row of 3 does"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.differences,
              AnswerChecker::differences(expectation(c.check),
                                         ProviderMessage::decode(c.answer)))
        << c.check << " on " << c.answer;
}

TEST(AnswerCheckerTest, DescribesWhatACheckAsks) {
  const std::pair<const char*, const char*> cases[] = {
      {"check rows=1", "1 row"},
      {"check rows=2..5", "2 to 5 rows"},
      {"check error", "an error answer"},
      {"check error=7", "error rc 7"},
      {"check rows=..1 column=3 value=v row=1",
       "at most 1 row, column 3 of row 1 holding \"v\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.second, AnswerChecker::describe(expectation(c.first)));
}

}  // namespace
