// stop() and every(): run() ends early at once, from any thread or a signal
// handler, with every request it took answered; periodic work runs only
// while the provider is connected.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ProviderFixture.h"

namespace cpptest {
namespace {

void answerOne(const cpci::Request& request, cpci::Rows& rows) {
  rows.add({"row of", request.id()});
}

// The provider that the signal handler stops.
std::atomic<cpci::Provider*> signalled{nullptr};

// A signal handler receives only the signal number, so it finds the provider through the global.
// The null check covers a signal that comes while no provider is set.
void stopOnSignal(int) {
  cpci::Provider* provider = signalled.load();
  if (provider != nullptr) provider->stop();
}

TEST_F(ProviderTest, StopEndsAWaitingRunAtOnceWithoutAnErrorRecord) {
  TraceCapture trace("error,state");
  provider_.data("Epoch", 1, answerOne);
  start();
  // One full exchange first, so that stop() meets a provider that is connected and has nothing
  // left to answer.
  EXPECT_EQ(response("1", "Epoch", {{"row of", "1"}}), ask("1"));
  provider_.stop();
  // Checked before the join: if the connection stays open, the test ends here and TearDown can
  // disconnect, where join() would block.
  ASSERT_TRUE(agent_.closedByPeer(10000));
  runner_.join();
  EXPECT_EQ(0, result_);
  // The end must come from stop() itself, so the trace may show neither a shutdown by the peer nor
  // an error.
  EXPECT_FALSE(trace.contains("Peer shutdown")) << trace.text();
  EXPECT_FALSE(trace.contains(" error ")) << trace.text();
}

TEST_F(ProviderTest, StopFromASignalHandlerEndsRun) {
  provider_.data("Epoch", 1, answerOne);
  start();
  EXPECT_EQ(response("1", "Epoch", {{"row of", "1"}}), ask("1"));
  struct sigaction action {};
  struct sigaction before {};
  action.sa_handler = stopOnSignal;
  sigemptyset(&action.sa_mask);
  // The earlier action is kept in before and put back once run() has ended.
  ASSERT_EQ(0, sigaction(SIGUSR1, &action, &before));
  // Must be set before the signal is sent, or the handler would find null and do nothing.
  signalled = &provider_;
  // Delivered to the thread blocked in the wait.
  pthread_kill(runner_.native_handle(), SIGUSR1);
  ASSERT_TRUE(agent_.closedByPeer(10000));
  runner_.join();
  // Cleared after the join, so the global does not keep pointing at a provider that is about to be
  // destroyed.
  signalled = nullptr;
  sigaction(SIGUSR1, &before, nullptr);
  EXPECT_EQ(0, result_);
}

TEST_F(ProviderTest, StopAnswersTheRequestsHandlersHaveTaken) {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool release = false;
  // Both handlers block until released, so with a single thread the second request would never be
  // taken and the wait for inside == 2 would fail.
  provider_.threads(2);
  provider_.data("Epoch", 1,
                 [&](const cpci::Request& request, cpci::Rows& rows) {
                   std::unique_lock<std::mutex> lock(mutex);
                   inside++;
                   changed.notify_all();
                   // Waiting gives up the mutex, which lets the other handler enter. The time
                   // limit keeps a failed test from blocking the handlers for good.
                   changed.wait_for(lock, std::chrono::seconds(20),
                                    [&] { return release; });
                   // Runs after the release, so the rows are added when stop() has already been
                   // called.
                   rows.add({"row of", request.id()});
                 });
  start();
  agent_.send(dataRequest("1", "Epoch") + "\n" + dataRequest("2", "Epoch"));
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Once inside is 2, both requests are taken and neither is answered, which is the state stop()
    // must cope with.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return inside == 2; }));
  }
  provider_.stop();
  {
    // Changed under the mutex, so that a handler cannot test the flag, miss the notification and
    // then wait.
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  // The two handlers may finish in either order, so the answers are compared as a set.
  std::set<std::string> answers = {agent_.readMessage(), agent_.readMessage()};
  EXPECT_EQ((std::set<std::string>{response("1", "Epoch", {{"row of", "1"}}),
                                   response("2", "Epoch", {{"row of", "2"}})}),
            answers);
  ASSERT_TRUE(agent_.closedByPeer(10000));
  runner_.join();
  EXPECT_EQ(0, result_);
}

TEST_F(ProviderTest, StopBeforeRunEndsItOnceConnectedAndOnlyThatRun) {
  provider_.data("Epoch", 1, answerOne);
  // No run is active yet, so the call must be remembered. start() below still gets a connection
  // and a registration message before the run ends.
  provider_.stop();
  start();
  ASSERT_TRUE(agent_.closedByPeer(10000));
  runner_.join();
  EXPECT_EQ(0, result_);
  // The stop was spent: the next run answers until shutdown.
  start();
  EXPECT_EQ(response("2", "Epoch", {{"row of", "2"}}), ask("2"));
  // Here run() ends through the agent's shutdown message, not through a remembered stop.
  EXPECT_EQ(0, stop());
}

TEST_F(ProviderTest, EveryCallsItsFunctionOnlyWhileConnected) {
  std::atomic<int> calls{0};
  std::atomic<int> refused{0};
  provider_.data("Epoch", 1, answerOne);
  provider_.every(0.01, [&] {
    // The old value is taken, so the events are numbered 0, 1, 2 in the order of the calls.
    int n = calls++;
    // An event is refused when there is no connection, so a nonzero count would show a call made
    // too early or too late.
    if (provider_.event("Epoch", {"tick", n}) != 0) refused++;
  });
  start();
  // Only the first three events are read. Further ones may already be on their way when stop() is
  // called.
  for (int i = 0; i < 3; i++) {
    std::string expected =
        "<pureEvent><attrGroup name=\"Epoch\"><in><al><a "
        "v=\"tick\"/><a v=\"" +
        std::to_string(i) + "\"/></al></in></attrGroup></pureEvent>\n";
    EXPECT_EQ(expected, agent_.readMessage());
  }
  provider_.stop();
  runner_.join();
  EXPECT_EQ(0, result_);
  // Taken after run() has returned. The pause gives a function that is still being called time to
  // raise the count.
  int after = calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(after, calls.load());
  EXPECT_EQ(0, refused.load());
}

TEST_F(ProviderTest, AFailingEveryFunctionIsReportedAndCalledAgain) {
  std::atomic<int> calls{0};
  provider_.data("Epoch", 1, answerOne);
  provider_.every(0.01, [&] {
    // Calls 0 and 1 throw before sending anything, and the third gets through.
    if (calls++ < 2) throw std::runtime_error("sensor gone");
    provider_.event("Epoch", {"back"});
  });
  ::testing::internal::CaptureStderr();
  start();
  // The first message after the registration is already "back", since the failed calls sent none.
  EXPECT_EQ(
      "<pureEvent><attrGroup name=\"Epoch\"><in><al><a "
      "v=\"back\"/></al></in></attrGroup></pureEvent>\n",
      agent_.readMessage());
  provider_.stop();
  runner_.join();
  // Read after the join, so the reports of both failures are complete. The text is searched and
  // not compared as a whole because it holds more than one report.
  std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos,
            reported.find("cpci: every() function failed: sensor gone\n"))
      << reported;
}

}  // namespace
}  // namespace cpptest
