// Messages the provider starts: its own data requests, events and task
// results, and the numbering of its requests.

#include <string>
#include <vector>

#include "FakeAgent.h"
#include "cpci/CPCIInternal.h"

namespace {

class AgentBoundTest : public ProviderTest {
 protected:
  // The base class has to set up the provider first. Registering "Epoch" here makes handle(0) the
  // handle of that group in every test.
  void SetUp() override {
    ProviderTest::SetUp();
    registerGroups({"Epoch"});
  }
  // Receives a task so that its id is outstanding and can be answered. Freeing the request does
  // not end that: the id stays open until a result is sent. A failed ASSERT here leaves only this
  // helper, not the calling test.
  void taskRequest(const std::string& id) {
    agent_.send("<taskRequest id=\"" + id +
                "\"><task command=\"c\"/></taskRequest>");
    cp_Request* request = nullptr;
    ASSERT_EQ(0, cp_WaitForRequest(&request));
    ASSERT_EQ(CP_TASKREQUEST, request->type);
    cp_FreeRequest(request);
  }
};

// A NULL value, op or logOp leaves its attribute out of the message, whereas a NULL name is still
// written, as name="".
struct FilterItem {
  char* name;
  char* value;
  char* op;
  char* logOp;
};

struct RequestCase {
  const char* group;
  const char* subnode;
  std::vector<FilterItem> filter;
  const char* expected;
};

TEST_F(AgentBoundTest, DataRequestBytes) {
  char n[] = "N", v[] = "V", o[] = "O", l[] = "OR";
  // The ids in the expected texts run from 268435456 to 268435460 in table order, so a case added
  // or moved changes those after it.
  const RequestCase cases[] = {
      {"Epoch",
       nullptr,
       {},
       "<dataRequest id=\"268435456\"><attrGroup name=\"Epoch\"/>"
       "</dataRequest>\n"},
      {"Epoch",
       "node1",
       {},
       "<dataRequest id=\"268435457\" subnode=\"node1\"><attrGroup "
       "name=\"Epoch\"/></dataRequest>\n"},
      {"Epoch",
       nullptr,
       {{n, v, o, nullptr}},
       "<dataRequest id=\"268435458\"><attrGroup name=\"Epoch\"/>"
       "<requestInfo name=\"N\" value=\"V\" op=\"O\"/></dataRequest>\n"},
      {"Other",
       nullptr,
       {{n, nullptr, nullptr, nullptr}, {n, v, nullptr, l}},
       "<dataRequest id=\"268435459\"><attrGroup name=\"Other\"/>"
       "<requestInfo name=\"N\"/><requestInfo name=\"N\" value=\"V\" "
       "logicalOp=\"OR\"/></dataRequest>\n"},
      {"Epoch",
       "s",
       {{nullptr, v, nullptr, nullptr}},
       "<dataRequest id=\"268435460\" subnode=\"s\"><attrGroup "
       "name=\"Epoch\"/><requestInfo name=\"\" value=\"V\"/>"
       "</dataRequest>\n"},
  };
  int expectedNumber = 268435456;
  for (const RequestCase& c : cases) {
    // The vector gets its full size before the links are set; growing it afterwards could move the
    // elements and leave the next pointers dangling. The last element keeps a NULL next, which
    // ends the list.
    std::vector<RequestInfo> items(c.filter.size());
    for (size_t i = 0; i < items.size(); i++) {
      items[i] = RequestInfo{c.filter[i].name, c.filter[i].value,
                             c.filter[i].op, c.filter[i].logOp, nullptr};
      if (i > 0) items[i - 1].next = &items[i];
    }
    EXPECT_EQ(expectedNumber++,
              cp_SendSubnodeRequestWithFilter(
                  c.group, c.subnode, items.empty() ? nullptr : &items[0]));
    EXPECT_EQ(c.expected, agent_.readMessage());
  }
  // The variants without a filter draw from the same counter: after five cases they get 268435461
  // and 268435462.
  EXPECT_EQ(expectedNumber, cp_SendSubnodeRequest("Epoch", "x"));
  agent_.readMessage();
  EXPECT_EQ(expectedNumber + 1, cp_SendRequest("Epoch"));
  agent_.readMessage();
}

struct NumberCase {
  int connectionId;
  int32_t counter;
  int expected;  // the number taken
  int32_t counterAfter;
};

// Numbers are the connection id times 2^28 plus the counter, in wrapping
// 32-bit arithmetic; the counter wraps after 2^28 - 1, and numbers that
// would read as failure codes are passed over.
TEST_F(AgentBoundTest, RequestNumbers) {
  // For id 2 and counter 5 the number is 536870912 + 5 = 536870917. Id 8 gives 2^31, which wraps
  // to the smallest int, and id 16 gives 2^32, which wraps to 0 and leaves only the counter. Id 15
  // with counter 268435445 gives -11, still allowed; one higher would be -10, so the counter runs
  // on past -1, wraps to 0 and yields -268435456.
  const NumberCase cases[] = {
      {1, 0, 268435456, 1},
      {2, 5, 536870917, 6},
      {1, 268435455, 536870911, 0},
      {7, 268435455, 2147483647, 0},
      {8, 0, -2147483647 - 1, 1},
      {15, 268435445, -11, 268435446},
      {15, 268435446, -268435456, 1},  // -10 to -1 skipped, then wrapped
      {16, 3, 3, 4},
      {0, 0, 0, 1},
  };
  for (const NumberCase& c : cases) {
    // The provider takes its connection id from this message while it waits for a request. The
    // shutdown after it gives cp_WaitForRequest something to return.
    agent_.send("<connection id=\"" + std::to_string(c.connectionId) + "\"/>");
    agent_.send("<shutdown/>");
    cp_Request* request = nullptr;
    ASSERT_EQ(0, cp_WaitForRequest(&request));
    cp_FreeRequest(request);
    // Set directly, since the end of the range is 2^28 requests away. It also makes each case
    // independent of the one before.
    cpci::cp_requestID = c.counter;
    EXPECT_EQ(c.expected, cp_SendRequest("Epoch")) << c.connectionId;
    EXPECT_EQ(c.counterAfter, cpci::cp_requestID.load()) << c.connectionId;
    EXPECT_EQ("<dataRequest id=\"" + std::to_string(c.expected) +
                  "\"><attrGroup name=\"Epoch\"/></dataRequest>\n",
              agent_.readMessage());
  }
}

TEST_F(AgentBoundTest, NumberIsTakenEvenWhenTheWriteFails) {
  agent_.disconnect(true);
  cp_Request* request = nullptr;
  // Waiting first lets the provider meet the broken link, so that the send below fails for
  // certain.
  ASSERT_EQ(0, cp_WaitForRequest(&request));
  cp_FreeRequest(request);
  EXPECT_EQ(-5, cp_SendRequest("Epoch"));
  // The counter moved from 0 to 1 although the call returned -5, so a caller sees a gap in the
  // numbers after a failure.
  EXPECT_EQ(1, cpci::cp_requestID.load());
}

TEST_F(AgentBoundTest, EventBytes) {
  const char* values[] = {"a\"b", nullptr, "7"};
  // The quote in the first value is escaped, and a NULL value still takes its place as an empty
  // one, because the agent receives values by position and without names.
  EXPECT_EQ(0, cp_SendEventData(values, 3, handle(0)));
  EXPECT_EQ(
      "<pureEvent><attrGroup name=\"Epoch\"><in><al><a v=\"a&quot;b\"/>"
      "<a v=\"\"/><a v=\"7\"/></al></in></attrGroup></pureEvent>\n",
      agent_.readMessage());
  // The count decides, not the array: with 0 the list is written empty although three values are
  // there.
  EXPECT_EQ(0, cp_SendSubnodeEventData(values, 0, handle(0), "n1"));
  EXPECT_EQ(
      "<pureEvent subnode=\"n1\"><attrGroup name=\"Epoch\"><in><al></al>"
      "</in></attrGroup></pureEvent>\n",
      agent_.readMessage());
  EXPECT_EQ(0, cp_SendEventError(3, handle(0)));
  EXPECT_EQ(
      "<pureEvent><attrGroup name=\"Epoch\"><error rc=\"3\"/></attrGroup>"
      "</pureEvent>\n",
      agent_.readMessage());
  // The error code goes out as given, negative ones included.
  EXPECT_EQ(0, cp_SendSubnodeEventError(-2, handle(0), "n2"));
  EXPECT_EQ(
      "<pureEvent subnode=\"n2\"><attrGroup name=\"Epoch\"><error "
      "rc=\"-2\"/></attrGroup></pureEvent>\n",
      agent_.readMessage());
}

TEST_F(AgentBoundTest, EventsForUnknownHandlesSendNothing) {
  const char* values[] = {"1"};
  // An address that registration never handed out. Handles are checked against the registered
  // ones, and an unknown or NULL handle gives -8 before anything is written.
  int stranger = 0;
  EXPECT_EQ(-8, cp_SendEventData(values, 1, &stranger));
  EXPECT_EQ(-8, cp_SendEventError(1, &stranger));
  EXPECT_EQ(-8, cp_SendSubnodeEventError(1, nullptr, "n"));
  EXPECT_FALSE(agent_.hasMessage(50));
  EXPECT_EQ(nullptr, getAttrGroup(&stranger));
  EXPECT_STREQ("Epoch", getAttrGroup(handle(0)));
}

// The counts are kept apart from the vectors so that a case can pass a count that does not fit its
// array, such as two instances with no array at all.
struct TaskCase {
  std::vector<const char*> outputs;  // empty: no output array
  int outputCount;
  std::vector<const char*> instances;  // empty: no instance array
  int instanceCount;
  int rc;
  const char* expected;
};

TEST_F(AgentBoundTest, TaskResponseBytes) {
  // Outputs and instances are paired by position. An output whose instance is NULL or beyond the
  // instance count gets no inst attribute, as "Y" in the third case. Instances beyond the last
  // output are ignored, as "unused" in the last. A NULL output is written as value="".
  const TaskCase cases[] = {
      {{}, 0, {}, 0, 0, "<taskResponse id=\"7\" rc=\"0\"/>\n"},
      {{"X"}, 0, {}, 0, 0, "<taskResponse id=\"7\" rc=\"0\"/>\n"},
      {{"X", "Y"},
       2,
       {"Z"},
       1,
       0,
       "<taskResponse id=\"7\" rc=\"0\"><output value=\"X\" inst=\"Z\"/>"
       "<output value=\"Y\"/></taskResponse>\n"},
      {{"X", "Y"},
       2,
       {},
       2,
       -1,
       "<taskResponse id=\"7\" rc=\"-1\"><output value=\"X\"/><output "
       "value=\"Y\"/></taskResponse>\n"},
      {{"a<b", nullptr, "c"},
       3,
       {nullptr, "i&", "j", "unused"},
       4,
       4,
       "<taskResponse id=\"7\" rc=\"4\"><output value=\"a&lt;b\"/>"
       "<output value=\"\" inst=\"i&amp;\"/><output value=\"c\" "
       "inst=\"j\"/></taskResponse>\n"},
  };
  for (const TaskCase& c : cases) {
    // An answer uses up the id, so each case needs a new request 7; without it the next answer
    // would give -9.
    taskRequest("7");
    // The case is const, and data() on its vectors would give pointers to const elements. The
    // copies give plain const char** arrays.
    std::vector<const char*> outputs = c.outputs;
    std::vector<const char*> instances = c.instances;
    EXPECT_EQ(0,
              cp_SendTaskRCWithOutput(
                  c.rc, "7", instances.empty() ? nullptr : instances.data(),
                  c.instanceCount, outputs.empty() ? nullptr : outputs.data(),
                  c.outputCount));
    EXPECT_EQ(c.expected, agent_.readMessage());
  }
  // A task answered counts as answered also when the write fails.
  taskRequest("8");
  agent_.disconnect(true);
  cp_Request* request = nullptr;
  ASSERT_EQ(0, cp_WaitForRequest(&request));
  cp_FreeRequest(request);
  // The first call finds the task and fails in the write, which gives -5. The second gives -9
  // because the id is already gone, so a failed answer cannot be sent again.
  EXPECT_EQ(-5, cp_SendTaskRC(0, "8"));
  EXPECT_EQ(-9, cp_SendTaskRC(0, "8"));
}

}  // namespace
