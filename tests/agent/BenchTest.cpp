// The bench command: how its line is read, and the bookkeeping that keeps
// its window of unanswered requests and turns answers into figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "BenchRun.h"
#include "MessageWriter.h"
#include "ScenarioParser.h"

namespace {

using Clock = BenchRun::Clock;
using std::chrono::milliseconds;

TEST(BenchParserTest, ReadsCountWindowTimeoutAndFiltersAndTakesTheNextIds) {
  ScenarioParser parser;
  std::vector<Command> cmds;
  std::string error;
  for (const char* line :
       {"request Epoch", "bench Epoch_All 5 inflight=3 timeout=2 A=1 op=EQ",
        "bench Epoch 2", "request Epoch"})
    ASSERT_TRUE(parser.parseLine(line, "t", &cmds, &error)) << error;
  ASSERT_EQ(4u, cmds.size());
  const Command& bench = cmds[1];
  EXPECT_EQ(CommandKind::kBench, bench.kind);
  EXPECT_EQ("Epoch_All", bench.group);
  EXPECT_EQ(5, bench.count);
  EXPECT_EQ(3, bench.inflight);
  EXPECT_DOUBLE_EQ(2, *bench.timeout);
  EXPECT_EQ("2", *bench.id);  // ids 2 to 6
  EXPECT_EQ(1, cmds[2].inflight);
  EXPECT_FALSE(cmds[2].timeout);
  EXPECT_EQ("7", *cmds[2].id);
  EXPECT_EQ("9", *cmds[3].id);

  // Each of its requests is the data request the same filters would make.
  Command request = bench;
  request.kind = CommandKind::kRequest;
  EXPECT_EQ(
      "<dataRequest id=\"2\"><attrGroup name=\"Epoch_All\"/>"
      "<requestInfo name=\"A\" value=\"1\" op=\"EQ\"/></dataRequest>\n",
      MessageWriter::build(request));
}

TEST(BenchParserTest, RejectsBadCountsAndWindows) {
  const std::pair<const char*, const char*> cases[] = {
      {"bench", "bench needs a group name and a count"},
      {"bench Epoch", "bench needs a group name and a count"},
      {"bench Epoch 0", "bad count '0' (1 to 1000000)"},
      {"bench Epoch ten", "bad count 'ten'"},
      {"bench Epoch 1000001", "bad count '1000001'"},
      {"bench Epoch 5 inflight=0", "bad inflight '0'"},
      {"bench Epoch 5 inflight=-1", "bad inflight '-1'"},
      {"bench Epoch 5 timeout=0", "bad duration '0'"},
      {"bench Epoch 5 6", "unexpected word '6'"},
      {"bench Epoch 5 inflight=2 inflight=3", "option inflight= given twice"},
  };
  for (const auto& c : cases) {
    ScenarioParser parser;
    std::vector<Command> out;
    std::string error;
    EXPECT_FALSE(parser.parseLine(c.first, "f:1", &out, &error)) << c.first;
    EXPECT_NE(std::string::npos, error.find(c.second))
        << c.first << " -> " << error;
  }
}

TEST(BenchRunTest, KeepsAtMostTheWindowUnansweredAndSendsInOrder) {
  BenchRun run("Epoch", 10, 5, 2, 10);
  Clock::time_point t = Clock::now();
  std::vector<std::string> sent;
  auto sendWhileAllowed = [&] {
    while (run.maySend()) {
      sent.push_back(run.nextId());
      run.markSent(t);
    }
  };
  sendWhileAllowed();
  EXPECT_EQ((std::vector<std::string>{"10", "11"}), sent);
  EXPECT_EQ(Match::kAnswer, run.match("11", false, t));
  sendWhileAllowed();
  EXPECT_EQ(2, run.waiting());
  EXPECT_EQ(Match::kAnswer, run.match("10", false, t));
  EXPECT_EQ(Match::kAnswer, run.match("12", true, t));
  sendWhileAllowed();
  EXPECT_EQ(Match::kAnswer, run.match("13", false, t));
  EXPECT_EQ(Match::kAnswer, run.match("14", false, t));
  sendWhileAllowed();
  EXPECT_EQ((std::vector<std::string>{"10", "11", "12", "13", "14"}), sent);
  EXPECT_EQ(0, run.waiting());
  EXPECT_EQ(5, run.settled());
  BenchResult r = run.result(t);
  EXPECT_EQ(5, r.requests);
  EXPECT_EQ(5, r.answered);
  EXPECT_EQ(1, r.errors);
  EXPECT_EQ(0, r.unanswered);
}

TEST(BenchRunTest, TellsLateAndRepeatedAnswersAndForeignIdsApart) {
  BenchRun run("Epoch", 7, 4, 4, 1);
  Clock::time_point t = Clock::now();
  for (int i = 0; i < 3; ++i) run.markSent(t);  // ids 7, 8, 9
  for (const char* foreign : {"6", "10", "11", "07", "+7", "abc", ""})
    EXPECT_EQ(Match::kNone, run.match(foreign, false, t)) << foreign;
  EXPECT_EQ(Match::kAnswer, run.match("7", false, t + milliseconds(5)));
  EXPECT_EQ(Match::kDuplicate, run.match("7", false, t + milliseconds(6)));
  // 8 goes past its timeout before the answer is read; 9 is found timed out
  // by expire() and answered later still.
  EXPECT_EQ(Match::kLate, run.match("8", false, t + milliseconds(1500)));
  EXPECT_EQ(0, run.expire(t + milliseconds(1600)));  // 9 went with 8
  EXPECT_EQ(Match::kLate, run.match("9", false, t + milliseconds(1700)));
  EXPECT_EQ(Match::kDuplicate, run.match("9", false, t + milliseconds(1800)));
  BenchResult r = run.result(t + milliseconds(1800));
  EXPECT_EQ(1, r.answered);
  EXPECT_EQ(2, r.unanswered);
}

TEST(BenchRunTest, SendsNothingMoreOnceARequestWentUnanswered) {
  BenchRun run("Epoch", 1, 10, 3, 1);
  Clock::time_point t = Clock::now();
  while (run.maySend()) run.markSent(t);
  EXPECT_EQ(Clock::time_point(t + std::chrono::seconds(1)), run.nextDeadline());
  EXPECT_EQ(0, run.expire(t + milliseconds(999)));
  EXPECT_EQ(Match::kAnswer, run.match("2", false, t + milliseconds(999)));
  EXPECT_EQ(2, run.expire(t + milliseconds(1001)));
  EXPECT_FALSE(run.maySend());
  EXPECT_EQ(Clock::time_point::max(), run.nextDeadline());

  // A closed connection gives up on whatever still waits.
  BenchRun closed("Epoch", 1, 10, 3, 60);
  while (closed.maySend()) closed.markSent(t);
  EXPECT_EQ(Match::kAnswer, closed.match("1", false, t));
  EXPECT_EQ(2, closed.abandon());
  EXPECT_FALSE(closed.maySend());
  BenchResult r = closed.result(t);
  EXPECT_EQ(3, r.requests);
  EXPECT_EQ(1, r.answered);
  EXPECT_EQ(2, r.unanswered);
}

TEST(BenchRunTest, ReportsNearestRankLatenciesAndRate) {
  // Request i is answered i + 1 ms after it went out, in a shuffled order.
  BenchRun run("Epoch", 1, 100, 100, 60);
  Clock::time_point t = Clock::now();
  while (run.maySend()) run.markSent(t);
  std::vector<int> order(100);
  for (int i = 0; i < 100; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (int i : order)
    EXPECT_EQ(Match::kAnswer, run.match(std::to_string(i + 1), i % 10 == 0,
                                        t + milliseconds(i + 1)));
  BenchResult r = run.result(t + milliseconds(500));
  ASSERT_TRUE(r.hasLatency);
  EXPECT_NEAR(50, r.p50Ms, 1e-6);
  EXPECT_NEAR(90, r.p90Ms, 1e-6);
  EXPECT_NEAR(99, r.p99Ms, 1e-6);
  EXPECT_NEAR(100, r.maxMs, 1e-6);
  EXPECT_NEAR(0.5, r.seconds, 1e-6);
  EXPECT_NEAR(200, r.rate, 1e-6);
  EXPECT_EQ(10, r.errors);

  // Three answers: the middle one is the median, the last one every
  // higher percentile.
  BenchRun small("Epoch", 1, 3, 3, 60);
  while (small.maySend()) small.markSent(t);
  for (int i = 0; i < 3; ++i)
    small.match(std::to_string(i + 1), false, t + milliseconds(10 * (i + 1)));
  r = small.result(t + milliseconds(30));
  EXPECT_NEAR(20, r.p50Ms, 1e-6);
  EXPECT_NEAR(30, r.p90Ms, 1e-6);
  EXPECT_NEAR(30, r.p99Ms, 1e-6);

  BenchRun none("Epoch", 1, 3, 3, 60);
  EXPECT_FALSE(none.result(t).hasLatency);
}

}  // namespace
