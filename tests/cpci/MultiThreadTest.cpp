// A multi-threaded provider: one thread waits for requests while others
// answer them at once, each with many rows. Every message must reach the
// agent whole and alone on its line.

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FakeAgent.h"
#include "cpci/CPCIInternal.h"
#include "cpci/OutstandingTable.h"
#include "util/HashMap.h"

namespace {

// Runs the library in multi-threaded mode and checks that answers from several threads neither mix
// nor get lost. The main thread alone waits for requests; workers add rows and answer by id, while
// in the two load tests a reader thread drains the agent's side so that writers are not blocked.
// The other two tests look at the rows a thread gathers for itself: they must be gone after an
// error answer, and must not leak into a later request with the same id. Each test reads the
// registration message first, since SetUp leaves it on the stream.
const int kRequests = 6;
// With ten values a row, a full response comes to about 300 KB, far more than the 64 KB
// readMessage takes at a time, so overlapping writes would have ample chance to show.
const int kRows = 1500;
const int kValues = 10;

std::string value(const std::string& id, int row, int column) {
  // Names its own place, such as "100-7-3" for row 7, column 3 of request 100, so a value in the
  // wrong response or row is noticed.
  return id + "-" + std::to_string(row) + "-" + std::to_string(column);
}

// The response a worker must produce for request `id` of `group`.
std::string expectedResponse(const std::string& id, const std::string& group) {
  std::string text =
      "<dataResponse id=\"" + id + "\"><attrGroup name=\"" + group + "\">";
  for (int r = 0; r < kRows; r++) {
    text += "<in><al>";
    for (int c = 0; c < kValues; c++)
      text += "<a v=\"" + value(id, r, c) + "\"/>";
    text += "</al></in>";
  }
  return text + "</attrGroup></dataResponse>\n";
}

// Adds the rows of `id` and sends them (or, for every third request, an
// error in their place).
void answer(std::string id, bool withError) {
  // Holds the text that values points to. Both are reused for each row, so the expected response
  // comes out only if every call has taken in its values before it returns.
  std::vector<std::string> texts(kValues);
  std::vector<const char*> values(kValues);
  for (int r = 0; r < kRows; r++) {
    for (int c = 0; c < kValues; c++) {
      texts[c] = value(id, r, c);
      values[c] = texts[c].c_str();
    }
    EXPECT_EQ(0, cp_SetAttributeValues(values.data(), kValues, id.c_str()));
  }
  if (withError) {
    // The rows added above must vanish: the expected message has the error element and no rows.
    EXPECT_EQ(0, cp_SendError(6, id.c_str()));
  } else {
    EXPECT_EQ(0, cp_SendData(id.c_str()));
  }
}

// Opens the connection through properties, as the threaded mode has to be on from the start, and
// registers two groups so that concurrent answers differ in group as well as id.
class MultiThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetModuleState();
    cp_setPort(agent_.port());
    // A writable array, because the properties are passed as char* and a string literal is const.
    char threaded[] = "CP_MULTITHREADED=1";
    char* properties[] = {threaded};
    ASSERT_EQ(0, cp_OpenConnectionWithProperties(properties, 1));
    ASSERT_TRUE(agent_.accept());
    ASSERT_EQ(0, cp_RegisterAttrGroup("Epoch", 1, &handles_[0]));
    ASSERT_EQ(0, cp_RegisterAttrGroup("Epoch_All", 1, &handles_[1]));
    ASSERT_EQ(0, cp_RegistrationComplete());
  }
  void TearDown() override {
    EXPECT_EQ(0, cp_CloseConnection());
    resetModuleState();
  }
  FakeAgent agent_;
  int handles_[2] = {};
};

TEST_F(MultiThreadTest, ConcurrentResponsesArriveWholeAndUnmixed) {
  std::string registration = agent_.readMessage();
  EXPECT_NE(std::string::npos, registration.find(" threaded=\"1\""));

  std::map<std::string, std::string> expected;
  // The ids run from 100 to 105; even ones ask for Epoch, odd ones for Epoch_All. Where i % 3 is
  // 2, that is for 102 and 105, an error is expected instead of rows.
  for (int i = 0; i < kRequests; i++) {
    std::string id = std::to_string(100 + i);
    std::string group = i % 2 == 0 ? "Epoch" : "Epoch_All";
    agent_.send("<dataRequest id=\"" + id + "\"><attrGroup name=\"" + group +
                "\"/></dataRequest>");
    expected[id] = i % 3 == 2 ? "<dataResponse id=\"" + id +
                                    "\"><attrGroup name=\"" + group +
                                    "\"><error rc=\"6\"/></attrGroup>"
                                    "</dataResponse>\n"
                              : expectedResponse(id, group);
  }
  // Queued behind the requests, so the wait loop ends after it has handed out all six.
  agent_.send("<shutdown/>");

  // The agent reads while the workers write, so that no writer is held up
  // by a full socket.
  std::vector<std::string> received;
  std::thread reader([&] {
    for (int i = 0; i < kRequests; i++)
      received.push_back(agent_.readMessage(30000));
  });

  std::vector<std::thread> workers;
  for (;;) {
    cp_Request* request = nullptr;
    ASSERT_EQ(0, cp_WaitForRequest(&request));
    // Kept apart because the request is freed before the type is tested for the last time.
    int type = request->type;
    if (type == CP_COLLECTDATA) {
      std::string id = request->requestId;
      // Repeats the choice made when the expectations were built: 105 - 100 = 5, and 5 % 3 = 2, so
      // it is answered with an error.
      bool withError = (std::stoi(id) - 100) % 3 == 2;
      // The thread gets its own copy of the id and can go on after the request is freed below.
      workers.emplace_back(answer, id, withError);
    }
    cp_FreeRequest(request);
    if (type == CP_SHUTDOWN) break;
  }
  // The received list may be read only after the reader is joined; until then that thread still
  // appends to it.
  for (std::thread& w : workers) w.join();
  reader.join();

  ASSERT_EQ(static_cast<size_t>(kRequests), received.size());
  std::set<std::string> seen;
  for (const std::string& message : received) {
    ASSERT_EQ(0u, message.find("<dataResponse id=\"")) << message.substr(0, 80);
    // The opening text up to the quote is 18 characters long, and the ids here have three digits.
    std::string id = message.substr(18, 3);
    ASSERT_EQ(1u, expected.count(id));
    // Compared as a plain condition, so a mismatch prints the id instead of two texts of 300 KB.
    EXPECT_TRUE(message == expected[id]) << "response " << id << " differs";
    // The one newline is the one that ends the message; a second would mean that something else
    // got into it.
    EXPECT_EQ(1, std::count(message.begin(), message.end(), '\n'));
    seen.insert(id);
  }
  // Six messages with six different ids: no request was answered twice in place of another.
  EXPECT_EQ(static_cast<size_t>(kRequests), seen.size());
  EXPECT_EQ(0, cpci::outstandingRequests->size);
}

// Four threads draw 200 numbers each. The set drops duplicates, so a size of 800 proves them
// distinct, and the lowest and highest, 268435456 and 268436255, then leave no room for a gap.
TEST_F(MultiThreadTest, ConcurrentAgentBoundRequestsGetDistinctNumbers) {
  agent_.readMessage();
  const int kThreads = 4;
  const int kEach = 200;
  // One list per thread, created up front, so the threads append without a lock.
  std::vector<std::vector<int>> numbers(kThreads);
  // Takes the requests off the socket while they are sent; an empty message, meaning timeout or
  // end of stream, stops it early.
  std::thread reader([&] {
    for (int i = 0; i < kThreads * kEach; i++)
      if (agent_.readMessage().empty()) break;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &numbers] {
      for (int i = 0; i < kEach; i++)
        numbers[t].push_back(cp_SendRequest("Epoch"));
    });
  }
  for (std::thread& t : threads) t.join();
  reader.join();
  std::set<int> all;
  for (const auto& list : numbers) all.insert(list.begin(), list.end());
  EXPECT_EQ(static_cast<size_t>(kThreads * kEach), all.size());
  EXPECT_EQ(268435456, *all.begin());
  EXPECT_EQ(268435456 + kThreads * kEach - 1, *all.rbegin());
}

// The group record of `name`, for a look at a thread's buffer.
attrGroup* groupNamed(const char* name) {
  return static_cast<attrGroup*>(const_cast<void*>(cpci::agHash->get(name)));
}

TEST_F(MultiThreadTest, ErrorAnswersLeaveNoBufferOnTheirThread) {
  agent_.readMessage();
  std::string ids[] = {"31", "32"};
  for (const std::string& id : ids)
    agent_.send("<dataRequest id=\"" + id +
                "\"><attrGroup name=\"Epoch\"/></dataRequest>");
  // Both requests must have been received, and so be outstanding, before the worker can answer
  // them.
  for (int i = 0; i < 2; i++) {
    cp_Request* request = nullptr;
    ASSERT_EQ(0, cp_WaitForRequest(&request));
    ASSERT_EQ(CP_COLLECTDATA, request->type);
    cp_FreeRequest(request);
  }
  attrGroup* epoch = groupNamed("Epoch");
  // Starts as true, so the test passes only if the worker really found its slot empty both times.
  bool kept[2] = {true, true};
  std::thread worker([&] {
    // An error alone, then an error after a row was added.
    EXPECT_EQ(0, cp_SendError(3, "31"));
    // The slot belongs to the calling thread, so the look has to happen inside the worker; from
    // the main thread it would say nothing about the worker's buffer.
    kept[0] = pthread_getspecific(epoch->bufferKey) != nullptr;
    const char* row[] = {"v"};
    EXPECT_EQ(0, cp_SetAttributeValues(row, 1, "32"));
    EXPECT_EQ(0, cp_SendError(4, "32"));
    kept[1] = pthread_getspecific(epoch->bufferKey) != nullptr;
  });
  worker.join();
  EXPECT_FALSE(kept[0]);
  EXPECT_FALSE(kept[1]);
  EXPECT_EQ(
      "<dataResponse id=\"31\"><attrGroup name=\"Epoch\"><error rc=\"3\"/>"
      "</attrGroup></dataResponse>\n",
      agent_.readMessage());
  EXPECT_EQ(
      "<dataResponse id=\"32\"><attrGroup name=\"Epoch\"><error rc=\"4\"/>"
      "</attrGroup></dataResponse>\n",
      agent_.readMessage());
}

// A thread began rows for request 40; another thread answered it; the agent
// sent 40 again. The first thread's next row and answer are the new
// request's alone.
TEST_F(MultiThreadTest, RowsOfAnAnsweredRequestStayOutOfItsSuccessor) {
  agent_.readMessage();
  const std::string request40 =
      "<dataRequest id=\"40\"><attrGroup name=\"Epoch\"/></dataRequest>";
  auto receive = [] {
    cp_Request* request = nullptr;
    EXPECT_EQ(0, cp_WaitForRequest(&request));
    EXPECT_EQ(CP_COLLECTDATA, request->type);
    cp_FreeRequest(request);
  };
  agent_.send(request40);
  receive();
  std::mutex mutex;
  std::condition_variable changed;
  // Sets the order between the two threads: 1 means the old row has been added, 2 that request 40
  // has been answered and received anew.
  int step = 0;
  auto advanceTo = [&](int next) {
    std::lock_guard<std::mutex> hold(mutex);
    step = next;
    changed.notify_all();
  };
  auto awaitStep = [&](int wanted) {
    std::unique_lock<std::mutex> hold(mutex);
    // The condition is checked before sleeping, so a step made before this call is not missed.
    changed.wait(hold, [&] { return step == wanted; });
  };
  std::thread first([&] {
    const char* old[] = {"old"};
    EXPECT_EQ(0, cp_SetAttributeValues(old, 1, "40"));
    advanceTo(1);
    awaitStep(2);
    const char* fresh[] = {"new"};
    EXPECT_EQ(0, cp_SetAttributeValues(fresh, 1, "40"));
    EXPECT_EQ(0, cp_SendData("40"));
  });
  // Answering before the old row exists would miss the case under test, where a row is left on one
  // thread while another ends the request.
  awaitStep(1);
  EXPECT_EQ(0, cp_SendError(6, "40"));
  agent_.send(request40);
  // The second request 40 must be outstanding before the first thread goes on, or its next row
  // would have no request to belong to.
  receive();
  advanceTo(2);
  first.join();
  EXPECT_EQ(
      "<dataResponse id=\"40\"><attrGroup name=\"Epoch\"><error rc=\"6\"/>"
      "</attrGroup></dataResponse>\n",
      agent_.readMessage());
  // Only the new row appears; the old one, added under the same id on the same thread, must have
  // been dropped.
  EXPECT_EQ(
      "<dataResponse id=\"40\"><attrGroup name=\"Epoch\"><in><al>"
      "<a v=\"new\"/></al></in></attrGroup></dataResponse>\n",
      agent_.readMessage());
}

}  // namespace
