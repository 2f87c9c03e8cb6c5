// What cp_WaitForRequest makes of each kind of agent message.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FakeAgent.h"
#include "cpci/CPCIInternal.h"
#include "cpci/OutstandingTable.h"
#include "platform/Trace.h"
#include "util/HashMap.h"

namespace {

// Plays agent messages to the library and checks what cp_WaitForRequest hands back: the type, the
// filled and null fields, and which messages it swallows while it keeps waiting. A test passes its
// lines to wait(), which sends them in order and blocks until one of them yields a request. That
// request lives in request_ and belongs to the fixture, so a pointer from one wait() is dead after
// the next. Many tests then answer by id to see whether the request was outstanding: 0 means it
// was, -9 that it was not.
class DispatchTest : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    // The order fixes the handles: Epoch gets handle(0) and Epoch_All handle(1). The helper also
    // reads the registration message off the stream, so the first readMessage() in a test returns
    // an answer.
    registerGroups({"Epoch", "Epoch_All"});
  }
  void TearDown() override {
    // Frees what the last wait left; request_ is null when a test never waited or cleared it
    // itself.
    cp_FreeRequest(request_);
    ProviderTest::TearDown();
  }
  // Sends `lines` and waits for the request they make.
  cp_Request* wait(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) agent_.send(line);
    // Ends the life of the previous result, so a test must finish with its old pointer before it
    // calls wait() again.
    cp_FreeRequest(request_);
    request_ = nullptr;
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_EQ(0, cp_WaitForRequest(&request_));
    return request_;
  }
  // Collects the names in list order, so a comparison with the result checks order and number as
  // well as content.
  static std::vector<std::string> filterNames(const cp_Request* r) {
    std::vector<std::string> names;
    for (RequestInfo* i = r->requestInfoHead; i != nullptr; i = i->next)
      names.push_back(i->name);
    return names;
  }
  cp_Request* request_ = nullptr;
};

const char kShutdown[] = "<shutdown/>";

TEST_F(DispatchTest, DataRequestForARegisteredGroup) {
  cp_Request* r = wait(
      {"<dataRequest id=\"17\" requestStartedID=\"4\" subnode=\"S1\">"
       "<attrGroup name=\"Epoch_All\"/>"
       "<requestInfo name=\"FAMUUID\" value=\"f&amp;1\" op=\"EQ\"/>"
       "<requestInfo name=\"REPUUID\" value=\"r1\" op=\"NE\" logOp=\"AND\"/>"
       "</dataRequest>"});
  EXPECT_EQ(CP_COLLECTDATA, r->type);
  // Epoch_All was registered second, hence index 1; the handle is compared by address, not by
  // content.
  EXPECT_EQ(handle(1), r->attrGroupHandle);
  EXPECT_STREQ("17", r->requestId);
  EXPECT_STREQ("4", r->requestStartedID);
  EXPECT_STREQ("S1", r->subnode);
  ASSERT_NE(nullptr, r->requestInfoHead);
  RequestInfo* first = r->requestInfoHead;
  EXPECT_STREQ("FAMUUID", first->name);
  // The message carries f&amp;1, so the entity must be decoded by the time the value is handed
  // over.
  EXPECT_STREQ("f&1", first->value);
  EXPECT_STREQ("EQ", first->op);
  // An attribute left out of the message shows as null, not as an empty string: only the second
  // filter has a logOp.
  EXPECT_EQ(nullptr, first->logOp);
  ASSERT_NE(nullptr, first->next);
  EXPECT_STREQ("AND", first->next->logOp);
  EXPECT_EQ(nullptr, first->next->next);
  EXPECT_EQ(nullptr, r->taskCommand);
  EXPECT_EQ(nullptr, r->responseRows);

  // Outstanding until answered, and answered once.
  cp_FreeRequest(request_);
  // Cleared so that TearDown does not free it again. The request is gone before the answer is
  // sent, which shows that answering needs only the id.
  request_ = nullptr;
  EXPECT_EQ(0, cp_SendData("17"));
  EXPECT_EQ(-9, cp_SendData("17"));
}

// The connection message yields no request, so one wait passes over it and returns the data
// request behind it. The base is the connection id times 268435456: id 2 gives 536870912, and the
// first number handed out is the base itself.
TEST_F(DispatchTest, ConnectionIdIsConsumedAndSetsTheRequestNumberBase) {
  TraceCapture trace("state");
  cp_Request* r =
      wait({"<connection id=\"2\"/>",
            "<dataRequest id=\"3\"><attrGroup name=\"Epoch\"/></dataRequest>"});
  EXPECT_EQ(CP_COLLECTDATA, r->type);
  EXPECT_EQ(536870912, cpci::cp_clientIndex.load());
  EXPECT_TRUE(trace.contains("Received connection id 2"));
  EXPECT_EQ(536870912, cp_SendRequest("Epoch"));
}

// Request 1 names an unknown group and is passed over, yet its filter A turns up in front of B in
// the list of request 2.
TEST_F(DispatchTest, UnregisteredDataRequestIsConsumedKeepingItsFilters) {
  TraceCapture trace("error");
  cp_Request* r =
      wait({"<dataRequest id=\"1\"><attrGroup name=\"Nope\"/>"
            "<requestInfo name=\"A\" value=\"1\"/></dataRequest>",
            "<dataRequest id=\"2\"><attrGroup name=\"Epoch\"/>"
            "<requestInfo name=\"B\" value=\"2\"/></dataRequest>"});
  EXPECT_EQ(CP_COLLECTDATA, r->type);
  EXPECT_STREQ("2", r->requestId);
  EXPECT_EQ((std::vector<std::string>{"A", "B"}), filterNames(r));
  EXPECT_TRUE(
      trace.contains("Requested attribute group was not registered for!!!"));
  // The consumed request never became outstanding, so there is nothing to answer under its id.
  EXPECT_EQ(-9, cp_SendData("1"));
}

TEST_F(DispatchTest, TaskRequest) {
  cp_Request* r = wait(
      {"<taskRequest id=\"t9\"><task command=\"restart now\" user=\"ops\"/>"
       "</taskRequest>"});
  EXPECT_EQ(CP_TASKREQUEST, r->type);
  EXPECT_STREQ("t9", r->requestId);
  EXPECT_STREQ("restart now", r->taskCommand);
  EXPECT_STREQ("ops", r->taskRequestUser);
  EXPECT_EQ(nullptr, r->attrGroupHandle);
  // A task is outstanding in the same way as a data request: the first return code is sent, the
  // second finds no entry and gets -9.
  EXPECT_EQ(0, cp_SendTaskRC(0, "t9"));
  EXPECT_EQ("<taskResponse id=\"t9\" rc=\"0\"/>\n", agent_.readMessage());
  EXPECT_EQ(-9, cp_SendTaskRC(0, "t9"));
}

TEST_F(DispatchTest, RequestStartedAndStopped) {
  TraceCapture trace("detail");
  cp_Request* r = wait(
      {"<startRequestInfo requestStartedID=\"7\" ag=\"Epoch\">"
       "<requestInfo name=\"FAMUUID\" value=\"abc\"/></startRequestInfo>"});
  EXPECT_EQ(CP_REQUESTSTARTED, r->type);
  EXPECT_EQ(handle(0), r->attrGroupHandle);
  EXPECT_STREQ("7", r->requestStartedID);
  EXPECT_EQ((std::vector<std::string>{"FAMUUID"}), filterNames(r));

  // This stop writes shuttingDown as "True"; the unregistered stop in a later test writes "true".
  // Both must read as true, and a missing attribute as false.
  r =
      wait({"<stopRequestInfo requestStartedID=\"7\" ag=\"Epoch_All\" "
            "shuttingDown=\"True\"/>"});
  EXPECT_EQ(CP_REQUESTSTOPPED, r->type);
  EXPECT_EQ(handle(1), r->attrGroupHandle);
  EXPECT_STREQ("7", r->requestStartedID);
  EXPECT_TRUE(r->shuttingDown);

  r = wait({"<stopRequestInfo requestStartedID=\"8\" ag=\"Epoch\"/>"});
  EXPECT_EQ(CP_REQUESTSTOPPED, r->type);
  EXPECT_FALSE(r->shuttingDown);

  r = wait({"<dataRequest id=\"3\"><attrGroup name=\"Epoch\"/></dataRequest>"});
  EXPECT_EQ(CP_COLLECTDATA, r->type);
  // Checked together at the end, since the capture file gathers the records of all four waits. The
  // newline in each string matters: without it, "group Epoch" would also match the record for
  // Epoch_All.
  for (const char* record : {"Got request start for attribute group Epoch\n",
                             "Got request stop for attribute group Epoch_All\n",
                             "Got request stop for attribute group Epoch\n",
                             "Got data request for attribute group Epoch\n"})
    EXPECT_TRUE(trace.contains(record)) << record;
}

// The unregistered start is passed over, so the first wait ends only at the shutdown message sent
// behind it.
TEST_F(DispatchTest, UnregisteredStartIsConsumedButUnregisteredStopReturns) {
  TraceCapture trace("error");
  cp_Request* r = wait(
      {"<startRequestInfo requestStartedID=\"1\" ag=\"Nope\"/>", kShutdown});
  EXPECT_EQ(CP_SHUTDOWN, r->type);
  EXPECT_FALSE(r->shuttingDown);
  EXPECT_TRUE(
      trace.contains("Requested attribute group <Nope> was not registered!!!"));

  // No shutdown message is sent this time: the stop itself comes back as CP_SHUTDOWN, with its
  // shuttingDown flag kept but without handle or requestStartedID.
  r =
      wait({"<stopRequestInfo requestStartedID=\"1\" ag=\"Nope\" "
            "shuttingDown=\"true\"/>"});
  EXPECT_EQ(CP_SHUTDOWN, r->type);
  EXPECT_TRUE(r->shuttingDown);
  EXPECT_EQ(nullptr, r->attrGroupHandle);
  EXPECT_EQ(nullptr, r->requestStartedID);
}

TEST_F(DispatchTest, DataResponseRowsAndError) {
  cp_Request* r =
      wait({"<dataResponse id=\"268435456\" subnode=\"n1\"><attrGroup "
            "name=\"Epoch\"/><in><a v=\"1\"/><a v=\"x&lt;\"/><a v=\"\"/></in>"
            "<in><a v=\"2\"/><a v=\"y\"/></in></dataResponse>"});
  EXPECT_EQ(CP_DATARESPONSE, r->type);
  EXPECT_STREQ("Epoch", r->responseAttrGroup);
  EXPECT_STREQ("n1", r->subnode);
  EXPECT_EQ(0, r->errorRc);
  // The message has an id, but requestId stays null for a response.
  EXPECT_EQ(nullptr, r->requestId);
  ASSERT_NE(nullptr, r->responseRows);
  cp_ResponseRow* row = r->responseRows;
  // The count belongs to the row, not to the response: the first row has three values and the
  // second two. An empty value still takes its place, as values[2] shows.
  ASSERT_EQ(3, row->valueCount);
  EXPECT_STREQ("1", row->values[0]);
  EXPECT_STREQ("x<", row->values[1]);
  EXPECT_STREQ("", row->values[2]);
  ASSERT_NE(nullptr, row->next);
  ASSERT_EQ(2, row->next->valueCount);
  EXPECT_STREQ("y", row->next->values[1]);
  EXPECT_EQ(nullptr, row->next->next);

  // An error response has its rc in errorRc and a null row list; the absent subnode is null too.
  r =
      wait({"<dataResponse id=\"9\"><attrGroup name=\"Epoch\"/>"
            "<error rc=\"5\"/></dataResponse>"});
  EXPECT_EQ(CP_DATARESPONSE, r->type);
  EXPECT_EQ(5, r->errorRc);
  EXPECT_EQ(nullptr, r->responseRows);
  EXPECT_EQ(nullptr, r->subnode);
}

TEST_F(DispatchTest, ShutdownAndUnrecognizedMessages) {
  TraceCapture trace("error");
  // Neither of the first two messages ends the wait; each leaves an error record and the shutdown
  // behind them is returned.
  cp_Request* r = wait({"<foo bar=\"1\"/>", "not xml at all >", kShutdown});
  EXPECT_EQ(CP_SHUTDOWN, r->type);
  // The record shows the message as received, before the parse cut it up.
  EXPECT_TRUE(trace.contains("Unrecognized request: <foo bar=\"1\"/>"));
  EXPECT_TRUE(trace.contains("Unrecognized request: not xml at all >"));
}

// A lacks a value and the second item lacks a name, so both are dropped. C stays, because an empty
// value still counts as a value.
TEST_F(DispatchTest, FilterItemsWithoutNameOrValueAreSkipped) {
  TraceCapture trace("none");  // the record is written whatever the classes
  cp_Request* r =
      wait({"<dataRequest id=\"1\"><attrGroup name=\"Epoch\"/>"
            "<requestInfo name=\"A\"/><requestInfo value=\"v\"/>"
            "<requestInfo name=\"C\" value=\"\"/></dataRequest>"});
  EXPECT_EQ((std::vector<std::string>{"C"}), filterNames(r));
  EXPECT_TRUE(trace.contains("Received requestInfo with null name or value"));
}

// With the socket closed and nothing sent, the end of the stream alone must end the wait. The
// library's state does not move back, and TearDown still expects the close to succeed.
TEST_F(DispatchTest, ClosedAgentIsAShutdown) {
  agent_.disconnect(false);
  cp_Request* r = wait({});
  EXPECT_EQ(CP_SHUTDOWN, r->type);
  EXPECT_EQ(REG_COMPLETE_STATE, cpci::state);
}

TEST_F(DispatchTest, RequestsMissingWhatTheyNeed) {
  // Without an id a request can never be answered: it is consumed. Without
  // a group a data request cannot be served: also consumed.
  cp_Request* r =
      wait({"<dataRequest><attrGroup name=\"Epoch\"/></dataRequest>",
            "<dataRequest id=\"4\"/>",
            "<taskRequest><task command=\"x\"/>"
            "</taskRequest>",
            "<taskRequest id=\"t1\"/>"});
  // A task without a command is still handed over, with an empty command.
  EXPECT_EQ(CP_TASKREQUEST, r->type);
  EXPECT_STREQ("t1", r->requestId);
  EXPECT_STREQ("", r->taskCommand);
  EXPECT_EQ(nullptr, r->taskRequestUser);
  // The data request without a group was dropped before it became outstanding.
  EXPECT_EQ(-9, cp_SendData("4"));

  r = wait({"<dataResponse id=\"1\"><in><a v=\"1\"/></in></dataResponse>"});
  EXPECT_EQ(CP_DATARESPONSE, r->type);
  // A response without a group is still returned, with an empty group name instead of null.
  EXPECT_STREQ("", r->responseAttrGroup);
}

TEST_F(DispatchTest, RepeatedIdStaysOneOutstandingEntry) {
  wait({"<dataRequest id=\"6\"><attrGroup name=\"Epoch\"/></dataRequest>"});
  wait({"<dataRequest id=\"6\"><attrGroup name=\"Epoch_All\"/></dataRequest>"});
  // The second request with id 6 takes over the entry of the first, so the size is 1, not 2, and a
  // single answer empties the table.
  EXPECT_EQ(1, cpci::outstandingRequests->size);
  // The later request decides the group of the answer.
  EXPECT_EQ(0, cp_SendData("6"));
  EXPECT_EQ(
      "<dataResponse id=\"6\"><attrGroup name=\"Epoch_All\"></attrGroup>"
      "</dataResponse>\n",
      agent_.readMessage());
  EXPECT_EQ(0, cpci::outstandingRequests->size);
}

// The classes are changed (by a control file, say) while the provider
// waits: what is recorded of the message that ends the wait follows the
// classes in force when it arrives, in both directions.
TEST_F(DispatchTest, ClassesChangedDuringTheWaitApplyToTheMessage) {
  // One round: the classes set before the wait, those set while it runs, and whether the message
  // should then be dumped.
  struct Case {
    const char* before;
    const char* during;
    bool dumped;
  };
  for (const Case& c :
       {Case{"error", "all", true}, Case{"all", "error", false}}) {
    SCOPED_TRACE(c.during);
    // Created anew in each round, so the second round cannot find the dump that the first one
    // recorded.
    TraceCapture capture(c.before);
    std::thread agent([&] {
      // Long enough for the wait to have begun; shorter only weakens the
      // check, never fails it.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // Must come before the send, so that the new classes are already in force when the message
      // arrives.
      TRC_SetClasses(c.during);
      agent_.send(
          "<dataRequest id=\"5\"><attrGroup name=\"Epoch\"/></dataRequest>");
    });
    cp_FreeRequest(request_);
    request_ = nullptr;
    EXPECT_EQ(0, cp_WaitForRequest(&request_));
    // Joined before the checks, while the capture and the loop variable that the thread refers to
    // still exist.
    agent.join();
    EXPECT_EQ(c.dumped, capture.contains("receive on socket"));
    // Answers request 5 so that the next round can send the same id afresh; the answer is then
    // read to leave the stream empty.
    EXPECT_EQ(0, cp_SendError(1, "5"));
    agent_.readMessage();
  }
}

}  // namespace
