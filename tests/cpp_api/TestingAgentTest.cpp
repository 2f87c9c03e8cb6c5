// cpci::testing::Agent: a provider's handlers tested in-process, as an
// author would test them.

#include "cpci/testing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cpci/FakeAgent.h"

namespace cpptest {
namespace {

using cpci::testing::Agent;
using cpci::testing::Rows;

// A disk provider in miniature: a row per mount point the filter names,
// error 3 for an unknown one.
void answerDisk(const cpci::Request& request, cpci::Rows& rows) {
  // The filter picks the case: none gives two fixed rows, "?" gives an error, and another name
  // gives a single row that starts with it.
  std::optional<std::string_view> mount = request.filter("mount");
  if (!mount) {
    rows.add({"/", 0.5});
    // Returns the subnode, which shows that the one named in a test's request reached the handler.
    rows.add({"/home", std::string(request.subnode())});
    return;
  }
  // The exception takes the place of rows. On the test's side, request() throws a DataError with
  // the same code.
  if (*mount == "?") throw cpci::DataError(3);
  // Quotes, angle brackets, an ampersand and a line break have a meaning in the messages or can be
  // changed on the way, so they must come back exactly as written.
  rows.add({*mount, "a \"quoted\" <value> & more\nlines"});
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the registration, so each test begins with fresh module state and one known
    // group.
    resetModuleState();
    provider_.data("Disk", 1, answerDisk);
  }
  void TearDown() override { resetModuleState(); }

  cpci::Provider provider_;
};

TEST_F(AgentTest, RequestsReturnRowsOrThrowTheErrorCode) {
  // Constructing the agent is enough to have the provider running: its registration is available
  // at once.
  Agent agent(provider_);
  EXPECT_NE(std::string::npos,
            agent.registration().find("<attrGroup name=\"Disk\" ver=\"1\"/>"));
  // Values come back as text whatever type the handler added, so 0.5 is compared as "0.5".
  EXPECT_EQ((Rows{{"/", "0.5"}, {"/home", "node1"}}),
            agent.request("Disk", "node1"));
  EXPECT_EQ((Rows{{"/var", "a \"quoted\" <value> & more\nlines"}}),
            agent.request("Disk", {}, {{"mount", "/var"}}));
  // Caught by hand and not with EXPECT_THROW, because the code inside the exception matters too.
  try {
    agent.request("Disk", {}, {{"mount", "?"}});
    ADD_FAILURE() << "no DataError";
  } catch (const cpci::DataError& error) {
    EXPECT_EQ(3, error.code());
  }
  // Returns the result of run(), so 0 means that the provider ended normally.
  EXPECT_EQ(0, agent.shutdown());
}

TEST_F(AgentTest, TasksNotificationsAndEvents) {
  // Filled by the handlers without a lock. The test reads it only after the last request has been
  // answered.
  std::vector<std::string> heard;
  provider_.task(
      [](const cpci::Request& request, std::vector<std::string>& output) {
        output.push_back("ran " + std::string(request.command()));
        output.push_back("for " + std::string(request.user()));
        return 7;
      });
  provider_.on_started([&](const cpci::Request& request) {
    heard.push_back("started " + std::string(request.filter("mount").value()));
    // Events may be sent from inside a notification handler, here with the id of the notification
    // itself.
    provider_.event("Disk", {"started", request.started_id()});
  });
  provider_.on_stopped([&](const cpci::Request& request) {
    heard.push_back("stopped " + std::string(request.group()));
    provider_.event_error("Disk", 9, "node2");
  });
  Agent agent(provider_);
  // The pair holds the handler's return value and its output lines, in the order they were added.
  EXPECT_EQ(std::make_pair(7, std::vector<std::string>{"ran df", "for ann"}),
            agent.task("df", "ann"));
  agent.started("Disk", {{"mount", "/"}});
  agent.stopped("Disk");
  agent.request("Disk");  // handled after the notifications
  std::vector<cpci::testing::Event> events = agent.events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("Disk", events[0].group);
  // The id 1 is the one the agent gave to the first started() call.
  EXPECT_EQ((std::vector<std::string>{"started", "1"}), events[0].values);
  EXPECT_FALSE(events[0].is_error);
  // Error events land in the same list as ordinary ones and are told apart by is_error. Their code
  // is in error.
  EXPECT_TRUE(events[1].is_error);
  EXPECT_EQ(9, events[1].error);
  EXPECT_EQ("node2", events[1].subnode);
  EXPECT_EQ((std::vector<std::string>{"started /", "stopped Disk"}), heard);
}

TEST_F(AgentTest, EventsFromEveryArriveWhileTheTestWaits) {
  std::atomic<int> ticks{0};
  provider_.every(0.01, [&] { provider_.event("Disk", {"tick", ticks++}); });
  Agent agent(provider_);
  // Bounds the polling below, so a provider that sends nothing fails the test instead of stalling
  // it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (agent.events().size() < 3 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<cpci::testing::Event> events = agent.events();
  // An ASSERT, because the loop below indexes the first three entries. More may have arrived by
  // then.
  ASSERT_GE(events.size(), 3u);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ((std::vector<std::string>{"tick", std::to_string(i)}),
              events[static_cast<std::size_t>(i)].values);
}

TEST_F(AgentTest, AProviderThatCannotRunFailsTheAgentAtOnce) {
  // Stays alive to the end of the test and keeps its provider's run() active while the second one
  // tries.
  Agent first(provider_);
  cpci::Provider second;
  second.data("Disk", 1, answerDisk);
  // One run() at a time in a process: the second returns -4 at once.
  try {
    Agent agent(second);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    // The exception carries the result of run() in its text, so an author can see why the provider
    // did not start.
    EXPECT_NE(std::string::npos, std::string(error.what()).find("returned -4"))
        << error.what();
  }
  // The failed second agent must not have disturbed the first.
  EXPECT_EQ((Rows{{"/x", "a \"quoted\" <value> & more\nlines"}}),
            first.request("Disk", {}, {{"mount", "/x"}}));
}

TEST_F(AgentTest, AnUnansweredRequestFailsInsteadOfHanging) {
  // A provider written with the C interface that never answers.
  Agent agent(
      [] {
        // Static, so that the address given to cp_RegisterAttrGroup stays valid beyond this
        // function.
        static int handle;
        if (cp_OpenConnection() != 0) return 1;
        cp_RegisterAttrGroup("Disk", 1, &handle);
        cp_RegistrationComplete();
        for (;;) {
          cp_Request* request = nullptr;
          cp_WaitForRequest(&request);
          // Copied before the request is freed, since the loop still needs the type afterwards.
          int type = request->type;
          cp_FreeRequest(request);
          // Other requests are freed and dropped without an answer. Only a shutdown leaves the
          // loop, so the function can still end.
          if (type == CP_SHUTDOWN) break;
        }
        cp_CloseConnection();
        return 0;
      },
      std::chrono::milliseconds(300));
  // Thrown once the 300 milliseconds given to the agent have passed without an answer.
  EXPECT_THROW(agent.request("Disk"), std::runtime_error);
  // The agent is still usable after the timeout: the shutdown gets through and the function's 0
  // comes back.
  EXPECT_EQ(0, agent.shutdown());
}

}  // namespace
}  // namespace cpptest
