// What a handler sees of the agent's messages, the notification handlers,
// the provider's own data requests and their responses, events sent from
// other threads, and configuration lookups.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ProviderFixture.h"
#include "config/ConfigTestSupport.h"

namespace cpptest {
namespace {

using ::testing::ElementsAre;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Everything a Request shows, in one line.
std::string describe(const cpci::Request& request) {
  // The type is printed even when nothing else is set. The other parts appear only when they hold
  // something, so an expected text also proves which fields were empty.
  std::string text = "type=" + std::to_string(request.type());
  // Skips empty values, so a field the agent did not send leaves no trace, and one that is set
  // unexpectedly makes the comparison fail.
  auto field = [&text](const char* name, std::string_view value) {
    if (!value.empty())
      text += " " + std::string(name) + "=" + std::string(value);
  };
  field("id", request.id());
  field("group", request.group());
  field("subnode", request.subnode());
  field("started", request.started_id());
  field("command", request.command());
  field("user", request.user());
  if (request.shutting_down()) text += " shutting_down";
  // Filters keep their order and print all four parts even when empty: name FAMUUID with value abc
  // and no operators gives "[FAMUUID,abc,,]".
  for (cpci::Filter item : request.filters())
    text += " [" + std::string(item.name) + "," + std::string(item.value) +
            "," + std::string(item.op) + "," + std::string(item.logical_op) +
            "]";
  // The lookup by name yields nothing when no filter has that name, so this part shows only for
  // messages that carry FAMUUID.
  if (auto famuuid = request.filter("FAMUUID"))
    text += " FAMUUID=" + std::string(*famuuid);
  if (request.error() != 0) text += " error=" + std::to_string(request.error());
  // Every value ends in a semicolon, so an empty value would still be visible. A row of "1" and
  // "x&y" prints as "(1;x&y;)".
  for (cpci::ResponseRow row : request.rows()) {
    text += " (";
    for (std::string_view value : row) text += std::string(value) + ";";
    text += ")";
  }
  return text;
}

// The handlers run on the run() thread; the test reads what they saw.
class SeenRequests {
 public:
  void add(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(text);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The return value is built before the lock is released, so no add() can fall between the move
    // and the unlock. Moving leaves seen_ empty, and a later take() returns only newer entries.
    return std::move(seen_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Sends one message of each of four kinds and compares what the handlers saw, in order. Reading
// the data and task answers in between also checks that the notifications produce no message of
// their own.
TEST_F(ProviderTest, HandlersSeeWhatTheAgentSent) {
  SeenRequests seen;
  // All four handlers record into the same list, so the final comparison covers the order of the
  // calls as well as their contents.
  auto record = [&seen](const cpci::Request& request) {
    seen.add(describe(request));
  };
  provider_.data("Epoch", 1, [&](const cpci::Request& request, cpci::Rows&) {
    record(request);
  });
  provider_.task([&](const cpci::Request& request, std::vector<std::string>&) {
    record(request);
    return 0;
  });
  provider_.on_started(record).on_stopped(record);
  start();
  agent_.send(
      "<startRequestInfo requestStartedID=\"7\" ag=\"Epoch\" subnode=\"S3\">"
      "<requestInfo name=\"FAMUUID\" value=\"abc\"/></startRequestInfo>");
  // The second filter value is escaped in the message and must reach the handler as "a&b". That
  // filter has no op or logOp, which must show as empty parts and not as an error.
  agent_.send(
      dataRequest("17", "Epoch", " requestStartedID=\"4\" subnode=\"S1\"",
                  "<requestInfo name=\"N\" value=\"V\" op=\"O\" logOp=\"L\"/>"
                  "<requestInfo name=\"M\" value=\"a&amp;b\"/>"));
  // The data handler adds no rows, yet a response is still due: the group element with nothing
  // inside.
  EXPECT_EQ(response("17", "Epoch", {}), agent_.readMessage());
  agent_.send(
      "<taskRequest id=\"5\" subnode=\"S2\"><task command=\"ls -l\" "
      "user=\"root\"/></taskRequest>");
  EXPECT_EQ("<taskResponse id=\"5\" rc=\"0\"/>\n", agent_.readMessage());
  agent_.send(
      "<stopRequestInfo requestStartedID=\"7\" ag=\"Epoch\" "
      "shuttingDown=\"true\"/>");
  // The stop notification has no answer to wait for. Joining the run() thread is what ensures its
  // handler has finished before the list is read.
  EXPECT_EQ(0, stop());
  // The numbers tell the kinds apart: 3 for started, 1 for data, 2 for task and 4 for stopped. The
  // stop message carries no subnode or filters, so none are printed.
  EXPECT_THAT(seen.take(),
              ElementsAre("type=3 group=Epoch subnode=S3 started=7 "
                          "[FAMUUID,abc,,] FAMUUID=abc",
                          "type=1 id=17 group=Epoch subnode=S1 started=4 "
                          "[N,V,O,L] [M,a&b,,]",
                          "type=2 id=5 subnode=S2 command=ls -l user=root",
                          "type=4 group=Epoch started=7 shutting_down"));
}

TEST_F(ProviderTest, OwnRequestsGoOutAndTheirResponsesComeBack) {
  SeenRequests seen;
  provider_.data("Epoch", 1, [](const cpci::Request&, cpci::Rows&) {});
  provider_.on_response(
      [&seen](const cpci::Request& request) { seen.add(describe(request)); });
  // Without a connection the request is refused with -4 and takes no id, as the first accepted
  // request below still gets the first number.
  EXPECT_EQ(-4, provider_.request("Other"));
  start();
  // A successful request returns its id, which is also the id attribute of the message sent. The
  // next request gets the following number, 268435457.
  EXPECT_EQ(268435456,
            provider_.request("Other", "node1",
                              {{"N", "V", "O", ""}, {"M", "", "", "AND"}}));
  // Empty filter parts are left out of the message: M has no value and no op, so only its name and
  // logicalOp are written.
  EXPECT_EQ(
      "<dataRequest id=\"268435456\" subnode=\"node1\"><attrGroup "
      "name=\"Other\"/><requestInfo name=\"N\" value=\"V\" op=\"O\"/>"
      "<requestInfo name=\"M\" logicalOp=\"AND\"/></dataRequest>\n",
      agent_.readMessage());
  // With no subnode and no filters, the message shrinks to the id and the group.
  EXPECT_EQ(268435457, provider_.request("Epoch"));
  EXPECT_EQ(
      "<dataRequest id=\"268435457\"><attrGroup name=\"Epoch\"/>"
      "</dataRequest>\n",
      agent_.readMessage());
  // Each "in" element is one row, so this response holds a row of two values and a row of one.
  agent_.send(
      "<dataResponse id=\"268435456\" subnode=\"node1\"><attrGroup "
      "name=\"Other\"/><in><a v=\"1\"/><a v=\"x&amp;y\"/></in>"
      "<in><a v=\"2\"/></in></dataResponse>");
  agent_.send(
      "<dataResponse id=\"268435457\"><attrGroup name=\"Epoch\"/>"
      "<error rc=\"5\"/></dataResponse>");
  // Responses are not answered, so there is no message to read as a sign that they were handled.
  // The list is read only after run() has returned.
  EXPECT_EQ(0, stop());
  // The expected texts have no "id=" part, so the handler sees an empty id on a response. The
  // error response arrives through the same handler, with its code and no rows.
  EXPECT_THAT(seen.take(),
              ElementsAre("type=5 group=Other subnode=node1 (1;x&y;) (2;)",
                          "type=5 group=Epoch error=5"));
  // The end of run() puts the provider back in the state where requests are refused.
  EXPECT_EQ(-4, provider_.request("Other"));
}

TEST_F(ProviderTest, FailingNotificationHandlersAreReported) {
  provider_.data("Epoch", 1, [](const cpci::Request&, cpci::Rows& rows) {
    rows.add({"still here"});
  });
  // The exception must not leave run(). It is reported on stderr and the provider goes on.
  provider_.on_stopped(
      [](const cpci::Request&) { throw std::runtime_error("stop failed"); });
  start();
  CaptureStderr();
  agent_.send("<stopRequestInfo requestStartedID=\"1\" ag=\"Epoch\"/>");
  // The answer shows that the provider survived the exception. It also comes after the
  // notification was handled, so the report is already written when stderr is read below.
  EXPECT_EQ(response("1", "Epoch", {{"still here"}}), ask("1"));
  EXPECT_EQ("cpci: request-stopped handler of Epoch: stop failed\n",
            GetCapturedStderr());
  EXPECT_EQ(0, stop());
}

// Another thread sends events of every form while run() answers requests;
// each event arrives whole and once.
TEST_F(ProviderTest, EventsGoOutFromAnyThreadWhileRunRuns) {
  // The loops below use i % 3 to pick the form of an event, so 300 events give 100 of each form.
  const int kEvents = 300;
  const int kRequests = 50;
  provider_.data("Epoch", 1,
                 [](const cpci::Request& request, cpci::Rows& rows) {
                   rows.add({"answer", request.id()});
                 });
  // Both kinds of event are refused before the connection is up, and nothing of them may appear
  // among the messages counted below.
  EXPECT_EQ(-4, provider_.event("Epoch", {"early"}));
  EXPECT_EQ(-4, provider_.event_error("Epoch", 1));
  start();
  // The sender thread and the answers interleave in no fixed order, so the messages are compared
  // without order. A multiset still counts repeats, so a message sent twice would not pass.
  std::multiset<std::string> expected;
  for (int i = 0; i < kEvents; i++) {
    std::string n = std::to_string(i);
    // For example, 3 is a plain event, 4 goes to subnode "node4" with "s<" escaped, 5 is error 5
    // with subnode "x", and 8 is error 8 without a subnode. This choice must stay in step with the
    // one in the sender thread.
    if (i % 3 == 0)
      expected.insert(
          "<pureEvent><attrGroup name=\"Epoch\"><in><al><a v=\"event\"/>"
          "<a v=\"" +
          n + "\"/></al></in></attrGroup></pureEvent>\n");
    else if (i % 3 == 1)
      expected.insert("<pureEvent subnode=\"node" + n +
                      "\"><attrGroup name=\"Epoch\"><in><al><a v=\"s&lt;\"/>"
                      "<a v=\"" +
                      n + "\"/></al></in></attrGroup></pureEvent>\n");
    else
      expected.insert("<pureEvent" +
                      std::string(i % 2 ? " subnode=\"x\"" : "") +
                      "><attrGroup name=\"Epoch\"><error rc=\"" + n +
                      "\"/></attrGroup></pureEvent>\n");
  }
  for (int i = 0; i < kRequests; i++) {
    std::string id = "r" + std::to_string(i);
    expected.insert(response(id, "Epoch", {{"answer", id}}));
  }
  // Starts before the requests are sent, so that events and answers compete for the same
  // connection.
  std::thread sender([this] {
    for (int i = 0; i < kEvents; i++) {
      int result;
      if (i % 3 == 0)
        result = provider_.event("Epoch", {"event", i});
      else if (i % 3 == 1)
        result = provider_.event(
            "Epoch", std::vector<std::string>{"s<", std::to_string(i)},
            "node" + std::to_string(i));
      else
        result = provider_.event_error("Epoch", i, i % 2 ? "x" : "");
      // The index is added to the failure text because the loop makes all three kinds of call.
      EXPECT_EQ(0, result) << i;
    }
  });
  for (int i = 0; i < kRequests; i++)
    agent_.send(dataRequest("r" + std::to_string(i), "Epoch"));
  std::multiset<std::string> arrived;
  // Reads as many messages as are expected, 350 in all. An empty one ends the loop early, and the
  // comparison below then shows what is lacking.
  for (size_t i = 0; i < expected.size(); i++) {
    std::string message = agent_.readMessage();
    if (message.empty()) break;
    arrived.insert(message);
  }
  // The thread uses provider_ and must be joined before the test leaves this scope, since
  // destroying a joinable std::thread ends the process.
  sender.join();
  EXPECT_EQ(expected, arrived);
  // The provider is still connected here, so the refusal is about the group name, which this test
  // never registered: -8 and not -4.
  EXPECT_EQ(-8, provider_.event("Epoch_All", {"x"}));
  EXPECT_EQ(-8, provider_.event_error("Epoch_All", 1));
  EXPECT_EQ(0, stop());
  EXPECT_EQ(-4, provider_.event("Epoch", {"late"}));
}

TEST(ConfigTest, LookupsReturnCopiesOrNothing) {
  configtest::resetConfigMap();
  configtest::loadPoolExample(configMap);
  // Taken before the value is changed, to show that the result is a copy: it must still read
  // "fast" after the map holds "slow".
  std::optional<std::string> mode = cpci::config("zz_POOL_MODE_2");
  // The map's lock is held only around the change. It is released before cpci::config() is called
  // again.
  configMap.lock();
  configMap.setEnvProperty("zz_POOL_MODE_2", "slow", true, false);
  configMap.unlock();
  EXPECT_EQ(std::optional<std::string>("fast"), mode);
  EXPECT_EQ(std::optional<std::string>("slow"), cpci::config("zz_POOL_MODE_2"));
  EXPECT_EQ(std::nullopt, cpci::config("CPP_API_MISSING"));
  // The same key and group give 3 for one subnode and 5 for the other, whose name also has a dot,
  // a space and parentheses.
  EXPECT_EQ(std::optional<std::string>("3"),
            cpci::subnode_config("RETRIES", "POOL", "db-west"));
  EXPECT_EQ(std::optional<std::string>("5"),
            cpci::subnode_config("RETRIES", "POOL", "db-east.1 (main)"));
  EXPECT_EQ(std::nullopt, cpci::subnode_config("NOPE", "POOL", "db-west"));
  // configMap is shared by the whole process, so the example must not stay behind for later tests.
  configtest::resetConfigMap();
}

}  // namespace
}  // namespace cpptest
