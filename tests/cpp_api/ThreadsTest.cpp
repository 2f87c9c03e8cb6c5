// threads(n): data and task requests answered on a pool while the run()
// thread waits for the next one. Each request is answered exactly once,
// whole, and requests queued at shutdown are still answered.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ProviderFixture.h"

namespace cpptest {
namespace {

// Requests and expected answers are both derived from an index i, through requestFor and
// expectedAnswer, so what is sent and what is awaited stay in step. Answers are gathered in a
// std::set because pool threads may finish in any order. Handlers run on pool threads while the
// test thread plays the agent, so the state they share in the first test is guarded by one mutex.
// Handlers and pool size are set before start().
const int kRows = 20;

std::string expectedAnswer(int i) {
  std::string id = std::to_string(i);
  // Every fifth index is a task: i = 4, 9, 14 and so on, which makes 80 tasks and 320 data
  // requests out of 400. requestFor has to split by the same rule.
  if (i % 5 == 4)
    return "<taskResponse id=\"" + id + "\" rc=\"0\"><output value=\"task " +
           id + "\"/></taskResponse>\n";
  std::vector<std::vector<std::string>> rows;
  // Each row repeats the request's id, so a row that strayed into another answer would change that
  // answer's text.
  for (int r = 0; r < kRows; r++) rows.push_back({id, std::to_string(r)});
  return response(id, "Epoch", rows);
}

std::string requestFor(int i) {
  std::string id = std::to_string(i);
  return i % 5 == 4 ? taskRequest(id, "t") : dataRequest(id, "Epoch");
}

TEST_F(ProviderTest, ThreadsAnswerConcurrentRequestsEachOnce) {
  const int kThreads = 4;
  const int kRequests = 400;
  std::mutex mutex;
  std::condition_variable allIn;
  int waiting = 0;
  bool reachedAll = false;
  bool gaveUp = false;
  std::set<std::thread::id> threads;
  std::map<std::string, int> calls;
  // The first handlers wait until kThreads of them run at once, which only
  // a pool of that size brings about (bounded, so a smaller pool fails).
  auto enter = [&](std::string_view id) {
    std::unique_lock<std::mutex> lock(mutex);
    threads.insert(std::this_thread::get_id());
    calls[std::string(id)]++;
    // Once the wait has failed, later handlers pass straight through; otherwise a pool that is too
    // small could spend 20 seconds on each of them.
    if (reachedAll || gaveUp) return;
    if (++waiting == kThreads) {
      reachedAll = true;
      allIn.notify_all();
    } else if (!allIn.wait_for(lock, std::chrono::seconds(20),
                               [&] { return reachedAll; })) {
      gaveUp = true;
    }
  };
  provider_.threads(kThreads);
  provider_.data("Epoch", 1,
                 [&](const cpci::Request& request, cpci::Rows& rows) {
                   enter(request.id());
                   for (int r = 0; r < kRows; r++) rows.add({request.id(), r});
                 });
  provider_.task(
      [&](const cpci::Request& request, std::vector<std::string>& output) {
        enter(request.id());
        output.push_back("task " + std::string(request.id()));
        return 0;
      });
  EXPECT_EQ(
      "<cpciRegister ver=\"6\" threaded=\"1\"><attrGroupList><attrGroup "
      "name=\"Epoch\" ver=\"1\"/></attrGroupList></cpciRegister>\n",
      start());
  std::string batch;
  for (int i = 0; i < kRequests; i++)
    batch += requestFor(i) + (i + 1 < kRequests ? "\n" : "");
  agent_.send(batch);

  std::set<std::string> expected;
  for (int i = 0; i < kRequests; i++) expected.insert(expectedAnswer(i));
  std::set<std::string> arrived;
  for (int i = 0; i < kRequests; i++) {
    std::string message = agent_.readMessage(30000);
    ASSERT_FALSE(message.empty()) << "answers so far: " << i;
    // insert() reports false for a text already present, which catches a second answer to the same
    // request.
    EXPECT_TRUE(arrived.insert(message).second) << "twice: " << message;
  }
  EXPECT_EQ(expected, arrived);
  EXPECT_FALSE(agent_.hasMessage(200)) << agent_.readMessage();
  // Taken before stop(), because a joined std::thread returns the id of no thread and the check
  // against it would then prove nothing.
  std::thread::id runThread = runner_.get_id();
  EXPECT_EQ(0, stop());

  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_TRUE(reachedAll);
  // reachedAll already shows four handlers at once, so this upper bound makes the number of
  // threads exactly four.
  EXPECT_LE(threads.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(0u, threads.count(runThread));
  EXPECT_EQ(static_cast<size_t>(kRequests), calls.size());
  for (const auto& [id, count] : calls) EXPECT_EQ(1, count) << id;
}

TEST_F(ProviderTest, RequestsQueuedAtShutdownAreAnswered) {
  const int kRequests = 60;
  provider_.threads(2);
  provider_.data("Epoch", 1,
                 [](const cpci::Request& request, cpci::Rows& rows) {
                   // The 48 data requests take at least 48 ms on two threads, which makes it
                   // likely that some still queue when the shutdown is read.
                   std::this_thread::sleep_for(std::chrono::milliseconds(2));
                   for (int r = 0; r < kRows; r++) rows.add({request.id(), r});
                 });
  provider_.task(
      [](const cpci::Request& request, std::vector<std::string>& output) {
        output.push_back("task " + std::string(request.id()));
        return 0;
      });
  start();
  std::string batch;
  for (int i = 0; i < kRequests; i++) batch += requestFor(i) + "\n";
  agent_.send(batch + "<shutdown/>");
  std::set<std::string> expected;
  for (int i = 0; i < kRequests; i++) expected.insert(expectedAnswer(i));
  std::set<std::string> arrived;
  // A repeated or empty message would use up one of the 60 reads and leave an expected answer out
  // of the set.
  for (int i = 0; i < kRequests; i++) arrived.insert(agent_.readMessage());
  EXPECT_EQ(expected, arrived);
  EXPECT_TRUE(agent_.closedByPeer(10000));
  // The agent ended the run here, so the thread is joined directly; result_ is read only after
  // that.
  runner_.join();
  EXPECT_EQ(0, result_);
}

}  // namespace
}  // namespace cpptest
