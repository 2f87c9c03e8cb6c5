// The example providers' own unit tests, written with cpci::testing::Agent
// as an author would write them: the C and the C++ provider, each built
// from its example file with its main() renamed, answer alike.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cpci/testing.hpp"

extern "C" int exampleProviderC(void);
int exampleProviderCpp();

namespace {

using cpci::testing::Agent;
using cpci::testing::Rows;
using Output = std::pair<int, std::vector<std::string>>;

void checkExample(Agent& agent) {
  agent.started("Example");
  EXPECT_EQ((Rows{{"dataRequests", "1"}, {"tasks", "0"}}),
            agent.request("Example"));
  std::vector<cpci::testing::Event> events = agent.events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ("Example", events[0].group);
  EXPECT_EQ((std::vector<std::string>{"requestStarted", "1"}),
            events[0].values);
  EXPECT_EQ(Output(0, {"data-request counter reset"}), agent.task("reset"));
  EXPECT_EQ((Rows{{"dataRequests", "1"}, {"tasks", "1"}}),
            agent.request("Example"));
  EXPECT_EQ(Output(1, {"unknown task"}), agent.task("frobnicate"));
  EXPECT_EQ(0, agent.shutdown());
}

TEST(ExampleProviderTest, TheCProviderAnswersAsDescribed) {
  Agent agent(exampleProviderC);
  checkExample(agent);
}

TEST(ExampleProviderTest, TheCppProviderAnswersAsDescribed) {
  Agent agent(exampleProviderCpp);
  checkExample(agent);
}

}  // namespace
