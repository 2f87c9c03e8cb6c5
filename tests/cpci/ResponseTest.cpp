// Data and error responses: the bytes on the wire, the outstanding-request
// bookkeeping and the per-thread response buffers.

#include <pthread.h>

#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "FakeAgent.h"
#include "cpci/CPCIInternal.h"
#include "util/HashMap.h"
#include "util/String.h"

namespace {

class ResponseTest : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    registerGroups({"Epoch", "Epoch_All"});
  }
  attrGroup* group(const char* name) {
    return static_cast<attrGroup*>(const_cast<void*>(cpci::agHash->get(name)));
  }
  // The calling thread's buffer for `name`, NULL when it has none.
  VXR::String* threadBuffer(const char* name) {
    return static_cast<VXR::String*>(
        pthread_getspecific(group(name)->bufferKey));
  }
  // Asks for a task and waits for it.
  void taskRequest(const std::string& id) {
    agent_.send("<taskRequest id=\"" + id +
                "\"><task command=\"c\"/></taskRequest>");
    cp_Request* request = nullptr;
    ASSERT_EQ(0, cp_WaitForRequest(&request));
    EXPECT_EQ(CP_TASKREQUEST, request->type);
    cp_FreeRequest(request);
  }
};

struct RowsCase {
  std::vector<std::vector<const char*>> rows;
  const char* expected;
};

TEST_F(ResponseTest, DataResponseBytes) {
  const RowsCase cases[] = {
      {{},
       "<dataResponse id=\"12\"><attrGroup name=\"Epoch\"></attrGroup>"
       "</dataResponse>\n"},
      {{{"a<b", "7"}},
       "<dataResponse id=\"12\"><attrGroup name=\"Epoch\"><in><al><a "
       "v=\"a&lt;b\"/><a v=\"7\"/></al></in></attrGroup></dataResponse>\n"},
      {{{"1"}, {"2", "3"}},
       "<dataResponse id=\"12\"><attrGroup name=\"Epoch\"><in><al><a "
       "v=\"1\"/></al></in><in><al><a v=\"2\"/><a v=\"3\"/></al></in>"
       "</attrGroup></dataResponse>\n"},
      {{{"line1\nline2", "\"\"\"\"\"", nullptr, "&<>'"}},
       "<dataResponse id=\"12\"><attrGroup name=\"Epoch\"><in><al><a "
       "v=\"line1&#10;line2\"/><a v=\"&quot;&quot;&quot;&quot;&quot;\"/>"
       "<a v=\"\"/><a v=\"&amp;&lt;&gt;&apos;\"/></al></in></attrGroup>"
       "</dataResponse>\n"},
      {{{}},
       "<dataResponse id=\"12\"><attrGroup name=\"Epoch\"><in><al></al></in>"
       "</attrGroup></dataResponse>\n"},
  };
  for (const RowsCase& c : cases) {
    collectData("Epoch", "12");
    for (const auto& row : c.rows) {
      std::vector<const char*> values = row;
      ASSERT_EQ(0, cp_SetAttributeValues(
                       values.data(), static_cast<int>(values.size()), "12"));
    }
    EXPECT_EQ(0, cp_SendData("12"));
    EXPECT_EQ(c.expected, agent_.readMessage());
  }
}

// Rows larger than the buffer's spare room, escaped or not, arrive whole.
TEST_F(ResponseTest, RowsBeyondTheBufferArriveWhole) {
  std::string plain(5000, 'p');
  std::string special;
  for (int i = 0; i < 1500; i++) special += "a<&\"";
  std::string escaped;
  for (int i = 0; i < 1500; i++) escaped += "a&lt;&amp;&quot;";
  collectData("Epoch", "7");
  for (int round = 0; round < 3; round++) {
    const char* row[] = {special.c_str(), plain.c_str()};
    ASSERT_EQ(0, cp_SetAttributeValues(row, 2, "7"));
  }
  ASSERT_EQ(0, cp_SendData("7"));
  std::string rows;
  for (int round = 0; round < 3; round++)
    rows +=
        "<in><al><a v=\"" + escaped + "\"/><a v=\"" + plain + "\"/></al></in>";
  EXPECT_TRUE("<dataResponse id=\"7\"><attrGroup name=\"Epoch\">" + rows +
                  "</attrGroup></dataResponse>\n" ==
              agent_.readMessage());
}

// Values short and long with the escaped bytes at every place, NULL values
// and empty rows, added from a small buffer through many growths; rows
// larger than the slack reserved before them end at every distance from
// the end of the room.
TEST_F(ResponseTest, RowsOfEveryShapeArriveWholeAcrossGrowths) {
  cpci::initial_string_size = 256;
  std::string text;
  for (int i = 0; i < 40; i++)
    text += "abc&de<fg>hi\"jk'lm\nnopqrstuvwxyz0123456789";
  const std::map<char, std::string> entities = {
      {'&', "&amp;"},  {'<', "&lt;"},    {'>', "&gt;"},
      {'"', "&quot;"}, {'\'', "&apos;"}, {'\n', "&#10;"}};
  collectData("Epoch", "9");
  std::string expected = "<dataResponse id=\"9\"><attrGroup name=\"Epoch\">";
  for (int r = 0; r < 1500; r++) {
    int count = r % 7;
    std::vector<std::string> texts;
    std::vector<const char*> values;
    expected += "<in><al>";
    for (int v = 0; v < count; v++) {
      int length = (r + v) % 3 == 0 ? (r + v) % 21 : (r * 13 + v * 131) % 700;
      texts.push_back(text.substr((r * 7 + v * 3) % 44, length));
    }
    for (int v = 0; v < count; v++) {
      bool null = (r + v) % 11 == 0;
      values.push_back(null ? nullptr : texts[v].c_str());
      expected += "<a v=\"";
      for (char c : null ? std::string() : texts[v]) {
        auto entity = entities.find(c);
        expected +=
            entity == entities.end() ? std::string(1, c) : entity->second;
      }
      expected += "\"/>";
    }
    expected += "</al></in>";
    ASSERT_EQ(0, cp_SetAttributeValues(values.data(), count, "9"));
  }
  ASSERT_EQ(0, cp_SendData("9"));
  EXPECT_TRUE(expected + "</attrGroup></dataResponse>\n" ==
              agent_.readMessage());
}

// A thread that has added rows for a request and goes on adding must be
// refused once the request was answered from another thread, and must not
// mistake the same id asked again, for another group, for the old request.
TEST_F(ResponseTest, RowsForARequestAnsweredElsewhereAreRefused) {
  TraceCapture trace("error");
  const char* row[] = {"a"};
  collectData("Epoch", "1");
  ASSERT_EQ(0, cp_SetAttributeValues(row, 1, "1"));
  std::thread([] { EXPECT_EQ(0, cp_SendError(5, "1")); }).join();
  EXPECT_FALSE(agent_.readMessage().empty());
  EXPECT_EQ(-9, cp_SetAttributeValues(row, 1, "1"));
  EXPECT_TRUE(trace.contains("Did not find id 1"));
  EXPECT_EQ(-9, cp_SendData("1"));

  collectData("Epoch_All", "1");
  ASSERT_EQ(0, cp_SetAttributeValues(row, 1, "1"));
  std::thread([] { EXPECT_EQ(0, cp_SendData("1")); }).join();
  EXPECT_EQ(
      "<dataResponse id=\"1\"><attrGroup name=\"Epoch_All\"></attrGroup>"
      "</dataResponse>\n",
      agent_.readMessage());
  EXPECT_EQ(-9, cp_SetAttributeValues(row, 1, "1"));
}

// Rows added on one connection tell nothing about the next one: its
// requests, groups and buffers are new even where ids and names repeat.
TEST_F(ResponseTest, RowsAfterReopeningNeedTheNewConnectionsRequest) {
  const char* row[] = {"a"};
  collectData("Epoch", "1");
  ASSERT_EQ(0, cp_SetAttributeValues(row, 1, "1"));
  ASSERT_EQ(0, cp_OpenConnection());
  ASSERT_TRUE(agent_.closedByPeer(5000));
  ASSERT_TRUE(agent_.accept());
  registerGroups({"Epoch"});
  EXPECT_EQ(-9, cp_SetAttributeValues(row, 1, "1"));
  collectData("Epoch", "1");
  const char* next[] = {"b"};
  ASSERT_EQ(0, cp_SetAttributeValues(next, 1, "1"));
  ASSERT_EQ(0, cp_SendData("1"));
  EXPECT_EQ(
      "<dataResponse id=\"1\"><attrGroup name=\"Epoch\"><in><al><a "
      "v=\"b\"/></al></in></attrGroup></dataResponse>\n",
      agent_.readMessage());
}

TEST_F(ResponseTest, ErrorResponseBytes) {
  collectData("Epoch", "12");
  EXPECT_EQ(0, cp_SendError(3, "12"));
  EXPECT_EQ(
      "<dataResponse id=\"12\"><attrGroup name=\"Epoch\"><error rc=\"3\"/>"
      "</attrGroup></dataResponse>\n",
      agent_.readMessage());
  EXPECT_EQ(-9, cp_SendError(3, "12"));
  collectData("Epoch_All", "x");
  EXPECT_EQ(0, cp_SendError(-7, "x"));
  EXPECT_EQ(
      "<dataResponse id=\"x\"><attrGroup name=\"Epoch_All\"><error "
      "rc=\"-7\"/></attrGroup></dataResponse>\n",
      agent_.readMessage());
}

TEST_F(ResponseTest, ErrorAfterRowsSendsTheErrorAlone) {
  const char* row[] = {"a", "b"};
  collectData("Epoch", "12");
  ASSERT_EQ(0, cp_SetAttributeValues(row, 2, "12"));
  ASSERT_EQ(0, cp_SetAttributeValues(row, 2, "12"));
  EXPECT_EQ(0, cp_SendError(4, "12"));
  EXPECT_EQ(
      "<dataResponse id=\"12\"><attrGroup name=\"Epoch\"><error rc=\"4\"/>"
      "</attrGroup></dataResponse>\n",
      agent_.readMessage());
  // The next response on this thread starts clean.
  collectData("Epoch", "13");
  ASSERT_EQ(0, cp_SetAttributeValues(row, 1, "13"));
  EXPECT_EQ(0, cp_SendData("13"));
  EXPECT_EQ(
      "<dataResponse id=\"13\"><attrGroup name=\"Epoch\"><in><al><a "
      "v=\"a\"/></al></in></attrGroup></dataResponse>\n",
      agent_.readMessage());
}

TEST_F(ResponseTest, ErrorLeavesRowsBegunForAnotherRequestAlone) {
  const char* row[] = {"a"};
  collectData("Epoch", "1");
  collectData("Epoch", "2");
  ASSERT_EQ(0, cp_SetAttributeValues(row, 1, "1"));
  EXPECT_EQ(0, cp_SendError(9, "2"));
  EXPECT_EQ(
      "<dataResponse id=\"2\"><attrGroup name=\"Epoch\"><error rc=\"9\"/>"
      "</attrGroup></dataResponse>\n",
      agent_.readMessage());
  EXPECT_EQ(0, cp_SendData("1"));
  EXPECT_EQ(
      "<dataResponse id=\"1\"><attrGroup name=\"Epoch\"><in><al><a "
      "v=\"a\"/></al></in></attrGroup></dataResponse>\n",
      agent_.readMessage());
}

TEST_F(ResponseTest, TaskIdsAreRefusedByDataResponsesAndStayOutstanding) {
  TraceCapture trace("error");
  taskRequest("t1");
  const char* row[] = {"a"};
  EXPECT_EQ(-9, cp_SetAttributeValues(row, 1, "t1"));
  EXPECT_EQ(-9, cp_SendData("t1"));
  EXPECT_EQ(-9, cp_SendError(1, "t1"));
  EXPECT_FALSE(agent_.hasMessage(50));
  EXPECT_TRUE(trace.contains("Id t1 is a task request"));
  EXPECT_EQ(0, cp_SendTaskRC(2, "t1"));
  EXPECT_EQ("<taskResponse id=\"t1\" rc=\"2\"/>\n", agent_.readMessage());
}

TEST_F(ResponseTest, DataIdsAreRefusedByTaskResultsAndStayOutstanding) {
  collectData("Epoch", "d1");
  EXPECT_EQ(-9, cp_SendTaskRC(0, "d1"));
  EXPECT_FALSE(agent_.hasMessage(50));
  EXPECT_EQ(0, cp_SendData("d1"));
  EXPECT_FALSE(agent_.readMessage().empty());
}

TEST_F(ResponseTest, UnknownIdsAreRefused) {
  TraceCapture trace("error");
  const char* row[] = {"a"};
  EXPECT_EQ(-9, cp_SetAttributeValues(row, 1, "99"));
  EXPECT_TRUE(trace.contains("Did not find id 99"));
  EXPECT_EQ(-9, cp_SendData("99"));
  EXPECT_EQ(-9, cp_SendError(1, nullptr));
  EXPECT_EQ(-9, cp_SendData(nullptr));
  EXPECT_FALSE(agent_.hasMessage(50));
}

TEST_F(ResponseTest, GoneAgentGivesMinusFiveWithoutSignalAndEndsTheRequest) {
  collectData("Epoch", "1");
  collectData("Epoch", "2");
  agent_.disconnect(true);
  cp_Request* request = nullptr;
  ASSERT_EQ(0, cp_WaitForRequest(&request));  // sees the reset
  EXPECT_EQ(CP_SHUTDOWN, request->type);
  cp_FreeRequest(request);
  const char* row[] = {"a"};
  ASSERT_EQ(0, cp_SetAttributeValues(row, 1, "1"));
  EXPECT_EQ(-5, cp_SendData("1"));
  EXPECT_EQ(-9, cp_SendData("1"));
  EXPECT_EQ(-5, cp_SendError(1, "2"));
  EXPECT_EQ(-9, cp_SendError(1, "2"));
  EXPECT_EQ(-5, cp_SendEventError(1, handle(0)));
}

TEST_F(ResponseTest, SingleThreadedBufferIsKeptAndNotReallocatedAgain) {
  std::vector<const char*> row(10, "value");
  auto respond = [&](const char* id) {
    collectData("Epoch", id);
    for (int i = 0; i < 2000; i++)
      ASSERT_EQ(0, cp_SetAttributeValues(row.data(), 10, id));
    ASSERT_EQ(0, cp_SendData(id));
    ASSERT_FALSE(agent_.readMessage().empty());
  };
  respond("1");
  VXR::String* buffer = threadBuffer("Epoch");
  ASSERT_NE(nullptr, buffer);
  EXPECT_EQ(0, buffer->length);
  char* storage = buffer->textBuffer;
  int capacity = buffer->capacity;
  EXPECT_GT(capacity, 2000 * 10 * 14);

  static int reallocations;
  reallocations = 0;
  void* (*original)(void*, size_t) = VXR::stringRealloc;
  VXR::stringRealloc = [](void* p, size_t n) {
    reallocations++;
    return std::realloc(p, n);
  };
  respond("2");
  VXR::stringRealloc = original;
  EXPECT_EQ(0, reallocations);
  EXPECT_EQ(buffer, threadBuffer("Epoch"));
  EXPECT_EQ(storage, buffer->textBuffer);
  EXPECT_EQ(capacity, buffer->capacity);
}

TEST_F(ResponseTest, BufferStartsAtTheInitialSizeWithTheMargin) {
  cpci::percent_extra_increment = -5;  // a negative margin counts as none
  collectData("Epoch", "1");
  const char* row[] = {"a"};
  ASSERT_EQ(0, cp_SetAttributeValues(row, 1, "1"));
  VXR::String* buffer = threadBuffer("Epoch");
  EXPECT_EQ(4096, buffer->capacity);
  EXPECT_EQ(0, buffer->percentExtra);
  ASSERT_EQ(0, cp_SendData("1"));
}

TEST_F(ResponseTest, OutOfMemoryKeepsTheRequestOutstanding) {
  collectData("Epoch", "1");
  std::string big(8000, 'x');
  const char* row[] = {big.c_str()};
  void* (*original)(void*, size_t) = VXR::stringRealloc;
  VXR::stringRealloc = [](void*, size_t) -> void* { return nullptr; };
  testing::internal::CaptureStdout();
  int result = cp_SetAttributeValues(row, 1, "1");
  std::string printed = testing::internal::GetCapturedStdout();
  VXR::stringRealloc = original;
  EXPECT_EQ(-10, result);
  // The estimate: the header, 640 bytes of slack, the value and 18 bytes.
  int header = sizeof "<dataResponse id=\"1\"><attrGroup name=\"Epoch\">" - 1;
  EXPECT_EQ("TwN cp_SetAttributeValues Out of Memory attempting to obtain " +
                std::to_string(header + 640 + 8000 + 18) + " bytes1\n",
            printed);
  // The rows were lost with the storage, but the request can still be
  // answered, and the thread's buffer serves later requests.
  EXPECT_EQ(0, cp_SendError(2, "1"));
  EXPECT_EQ(
      "<dataResponse id=\"1\"><attrGroup name=\"Epoch\"><error rc=\"2\"/>"
      "</attrGroup></dataResponse>\n",
      agent_.readMessage());
  collectData("Epoch", "2");
  ASSERT_EQ(0, cp_SetAttributeValues(row, 1, "2"));
  EXPECT_EQ(0, cp_SendData("2"));
  EXPECT_EQ(8000u + 100, agent_.readMessage().size());
}

// When the thread's buffer has no storage and none can be had, either answer
// fails with -10 and its own line on standard output, and the request stays
// outstanding for a later answer.
TEST_F(ResponseTest, AnswerWithoutBufferStorageKeepsTheRequestOutstanding) {
  struct Case {
    const char* line;
    int (*answer)(const char* id);
  };
  const Case cases[] = {
      {"TwN cp_SendData no memory in string buffer\n",
       [](const char* id) { return cp_SendData(id); }},
      {"TwN cp_SendError no memory in string buffer\n",
       [](const char* id) { return cp_SendError(3, id); }},
  };
  for (const Case& c : cases) {
    collectData("Epoch", "1");
    const char* row[] = {"a"};
    ASSERT_EQ(0, cp_SetAttributeValues(row, 1, "1"));
    void* (*original)(void*, size_t) = VXR::stringRealloc;
    VXR::stringRealloc = [](void*, size_t) -> void* { return nullptr; };
    threadBuffer("Epoch")->grow(1 << 20);  // fails: the storage is gone
    testing::internal::CaptureStdout();
    int result = c.answer("1");
    std::string printed = testing::internal::GetCapturedStdout();
    VXR::stringRealloc = original;
    EXPECT_EQ(-10, result) << c.line;
    EXPECT_EQ(c.line, printed);
    EXPECT_EQ(0, cp_SendError(2, "1")) << c.line;
    EXPECT_EQ(
        "<dataResponse id=\"1\"><attrGroup name=\"Epoch\"><error rc=\"2\"/>"
        "</attrGroup></dataResponse>\n",
        agent_.readMessage());
  }
}

// Once a row of a request could not be added, what is left of its response
// is never sent as if it were whole: its later rows and its data answer are
// refused and it stays outstanding for an error. Other requests are served.
TEST_F(ResponseTest, RequestThatLostARowCanOnlyBeAnsweredWithAnError) {
  TraceCapture trace("error");
  collectData("Epoch", "1");
  const char* small[] = {"a"};
  ASSERT_EQ(0, cp_SetAttributeValues(small, 1, "1"));
  std::string big(8000, 'x');
  const char* large[] = {big.c_str()};
  void* (*original)(void*, size_t) = VXR::stringRealloc;
  VXR::stringRealloc = [](void*, size_t) -> void* { return nullptr; };
  testing::internal::CaptureStdout();
  int failed = cp_SetAttributeValues(large, 1, "1");
  testing::internal::GetCapturedStdout();
  VXR::stringRealloc = original;
  ASSERT_EQ(-10, failed);

  testing::internal::CaptureStdout();
  EXPECT_EQ(-10, cp_SetAttributeValues(small, 1, "1"));
  EXPECT_EQ(-10, cp_SendData("1"));
  EXPECT_EQ(-10, cp_SendData("1"));
  EXPECT_EQ(
      "TwN cp_SetAttributeValues no memory in string buffer1\n"
      "TwN cp_SendData no memory in string buffer\n"
      "TwN cp_SendData no memory in string buffer\n",
      testing::internal::GetCapturedStdout());
  EXPECT_TRUE(trace.contains("Rows of request 1 were lost"));
  EXPECT_FALSE(agent_.hasMessage(50));

  // Another group's request on the same thread is answered meanwhile.
  collectData("Epoch_All", "2");
  ASSERT_EQ(0, cp_SetAttributeValues(small, 1, "2"));
  ASSERT_EQ(0, cp_SendData("2"));
  EXPECT_EQ(
      "<dataResponse id=\"2\"><attrGroup name=\"Epoch_All\"><in><al><a "
      "v=\"a\"/></al></in></attrGroup></dataResponse>\n",
      agent_.readMessage());

  EXPECT_EQ(0, cp_SendError(4, "1"));
  EXPECT_EQ(
      "<dataResponse id=\"1\"><attrGroup name=\"Epoch\"><error rc=\"4\"/>"
      "</attrGroup></dataResponse>\n",
      agent_.readMessage());
  collectData("Epoch", "3");
  ASSERT_EQ(0, cp_SetAttributeValues(small, 1, "3"));
  ASSERT_EQ(0, cp_SendData("3"));
  EXPECT_EQ(
      "<dataResponse id=\"3\"><attrGroup name=\"Epoch\"><in><al><a "
      "v=\"a\"/></al></in></attrGroup></dataResponse>\n",
      agent_.readMessage());
}

// Rows of a request that is still outstanding keep the thread's buffer: a
// second request of the group is refused, with a record naming both, until
// the first is finished; nothing goes out under the wrong id.
TEST_F(ResponseTest, RowsOfAnUnsentRequestAreNeverSentUnderAnotherId) {
  TraceCapture trace("error");
  collectData("Epoch", "2");
  collectData("Epoch", "3");
  const char* two[] = {"two"};
  const char* three[] = {"three"};
  ASSERT_EQ(0, cp_SetAttributeValues(two, 1, "2"));
  EXPECT_EQ(-9, cp_SetAttributeValues(three, 1, "3"));
  EXPECT_EQ(-9, cp_SendData("3"));
  EXPECT_TRUE(trace.contains("Rows of request 2 are not sent yet"));
  EXPECT_TRUE(trace.contains("before request 3"));
  EXPECT_FALSE(agent_.hasMessage(50));

  ASSERT_EQ(0, cp_SendData("2"));
  EXPECT_EQ(
      "<dataResponse id=\"2\"><attrGroup name=\"Epoch\"><in><al><a "
      "v=\"two\"/></al></in></attrGroup></dataResponse>\n",
      agent_.readMessage());
  ASSERT_EQ(0, cp_SetAttributeValues(three, 1, "3"));
  ASSERT_EQ(0, cp_SendData("3"));
  EXPECT_EQ(
      "<dataResponse id=\"3\"><attrGroup name=\"Epoch\"><in><al><a "
      "v=\"three\"/></al></in></attrGroup></dataResponse>\n",
      agent_.readMessage());
}

// Receiving a request on the thread that is adding rows for another leaves
// those rows where they are: both answers carry their own rows only.
TEST_F(ResponseTest, RowsContinueAcrossARequestReceivedMeanwhile) {
  const char* first[] = {"first"};
  const char* second[] = {"second"};
  const char* other[] = {"other"};
  collectData("Epoch", "7");
  ASSERT_EQ(0, cp_SetAttributeValues(first, 1, "7"));
  collectData("Epoch", "8");
  EXPECT_EQ(-9, cp_SendData("8"));
  ASSERT_EQ(0, cp_SetAttributeValues(second, 1, "7"));
  ASSERT_EQ(0, cp_SendData("7"));
  EXPECT_EQ(
      "<dataResponse id=\"7\"><attrGroup name=\"Epoch\"><in><al><a "
      "v=\"first\"/></al></in><in><al><a v=\"second\"/></al></in>"
      "</attrGroup></dataResponse>\n",
      agent_.readMessage());
  ASSERT_EQ(0, cp_SetAttributeValues(other, 1, "8"));
  ASSERT_EQ(0, cp_SendData("8"));
  EXPECT_EQ(
      "<dataResponse id=\"8\"><attrGroup name=\"Epoch\"><in><al><a "
      "v=\"other\"/></al></in></attrGroup></dataResponse>\n",
      agent_.readMessage());
  EXPECT_EQ(-9, cp_SendData("7"));
}

// A worker's rows for a request that another thread answered meanwhile are
// stale: the worker's next answer drops them, with a record, and goes out
// under its own id only.
TEST_F(ResponseTest, RowsOfARequestAnsweredElsewhereAreDroppedBeforeTheNext) {
  TraceCapture trace("error");
  collectData("Epoch", "1");
  collectData("Epoch", "2");
  std::promise<void> rowsAdded;
  std::promise<void> answeredElsewhere;
  std::future<void> answered = answeredElsewhere.get_future();
  std::thread worker([&] {
    const char* row[] = {"for-1"};
    EXPECT_EQ(0, cp_SetAttributeValues(row, 1, "1"));
    rowsAdded.set_value();
    answered.wait();
    EXPECT_EQ(0, cp_SendData("2"));
  });
  rowsAdded.get_future().wait();
  ASSERT_EQ(0, cp_SendData("1"));
  EXPECT_EQ(
      "<dataResponse id=\"1\"><attrGroup name=\"Epoch\"></attrGroup>"
      "</dataResponse>\n",
      agent_.readMessage());
  answeredElsewhere.set_value();
  worker.join();
  EXPECT_EQ(
      "<dataResponse id=\"2\"><attrGroup name=\"Epoch\"></attrGroup>"
      "</dataResponse>\n",
      agent_.readMessage());
  EXPECT_TRUE(trace.contains("Dropped unsent rows of request 1"));
}

// A multi-threaded provider releases a thread's buffer after each response,
// and a closing connection releases the buffers of threads still alive.
TEST_F(ResponseTest, MultiThreadedBuffersAreReleased) {
  cpci::multiThreaded = true;
  collectData("Epoch", "1");
  const char* row[] = {"a"};
  ASSERT_EQ(0, cp_SetAttributeValues(row, 1, "1"));
  ASSERT_NE(nullptr, threadBuffer("Epoch"));
  ASSERT_EQ(0, cp_SendData("1"));
  EXPECT_EQ(nullptr, threadBuffer("Epoch"));
  agent_.readMessage();
  collectData("Epoch", "4");
  ASSERT_EQ(0, cp_SetAttributeValues(row, 1, "4"));
  ASSERT_NE(nullptr, threadBuffer("Epoch"));
  EXPECT_EQ(4096, threadBuffer("Epoch")->capacity);  // a new buffer
  ASSERT_EQ(0, cp_SendData("4"));
  agent_.readMessage();

  collectData("Epoch_All", "2");
  std::thread other([] {
    const char* values[] = {"b"};
    EXPECT_EQ(0, cp_SetAttributeValues(values, 1, "2"));
  });
  other.join();  // its buffer is released as the thread ends
  // A thread that is still alive when the connection closes.
  collectData("Epoch_All", "3");
  std::promise<void> added;
  std::promise<void> closed;
  std::thread lingering([&] {
    const char* values[] = {"c"};
    EXPECT_EQ(0, cp_SetAttributeValues(values, 1, "3"));
    added.set_value();
    closed.get_future().wait();
  });
  added.get_future().wait();
  EXPECT_EQ(0, cp_CloseConnection());
  closed.set_value();
  lingering.join();
}

}  // namespace
