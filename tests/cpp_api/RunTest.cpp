// What run() returns, and that a provider runs again after it returned.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>

#include "ProviderFixture.h"

namespace cpptest {
namespace {

// The id in the row ties an answer to its request, so an answer to another request would not
// match.
void answerOne(const cpci::Request& request, cpci::Rows& rows) {
  rows.add({"row of", request.id()});
}

TEST_F(ProviderTest, RunReturnsZeroWhenTheAgentClosesTheConnection) {
  provider_.data("Epoch", 1, answerOne);
  start();
  EXPECT_EQ(response("1", "Epoch", {{"row of", "1"}}), ask("1"));
  // No shutdown message is sent: a connection that simply closes also counts as a normal end.
  agent_.disconnect(false);
  runner_.join();
  EXPECT_EQ(0, result_);
}

TEST_F(ProviderTest, RunsAgainAfterItReturned) {
  provider_.data("Epoch", 1, answerOne);
  // stop() joins the thread before start() assigns a new one, which std::thread requires. start()
  // also resets result_, so the second 0 comes from the second run.
  for (std::string id : {"1", "2"}) {
    start();
    EXPECT_EQ(response(id, "Epoch", {{"row of", id}}), ask(id));
    EXPECT_EQ(0, stop());
  }
}

TEST_F(ProviderTest, OneRunAtATimeAndNoChangesWhileRunning) {
  provider_.data("Epoch", 1, answerOne);
  start();
  cpci::Provider second;
  second.port(agent_.port()).data("Epoch", 1, answerOne);
  // The limit holds across Provider objects: a second provider is refused while the first one
  // runs.
  EXPECT_EQ(-4, second.run());
  // Called on the test's own thread, so it must return at once instead of waiting for messages.
  EXPECT_EQ(-4, provider_.run());
  EXPECT_THROW(provider_.threads(2), std::logic_error);
  EXPECT_THROW(provider_.data("Other", 1, answerOne), std::logic_error);
  // The refused calls must leave the running provider as it was, still able to answer.
  EXPECT_EQ(response("3", "Epoch", {{"row of", "3"}}), ask("3"));
  EXPECT_EQ(0, stop());
}

TEST(RunFailureTest, RunReturnsTheFailingResultOfTheOpen) {
  resetModuleState();
  // The value is copied before unsetenv(), after which the pointer may no longer be valid. Later
  // the pointer is only compared with null, to tell an unset variable from an empty one.
  const char* saved = getenv("CP_PORT");
  std::string savedPort = saved != nullptr ? saved : "";
  unsetenv("CP_PORT");
  cpci::Provider provider;
  provider.data("Epoch", 1, answerOne);
  // With neither port() nor CP_PORT there is nothing to connect to, so run() hands back -1.
  EXPECT_EQ(-1, provider.run());
  EXPECT_EQ(-4, provider.event("Epoch", {"x"}));
  if (saved != nullptr) setenv("CP_PORT", savedPort.c_str(), 1);
  resetModuleState();
}

TEST(ConfigureTest, BadSettingsAreRefused) {
  cpci::Provider provider;
  EXPECT_THROW(provider.threads(0), std::invalid_argument);
  EXPECT_THROW(provider.data("Epoch", 1, nullptr), std::invalid_argument);
  EXPECT_THROW(provider.every(0, [] {}), std::invalid_argument);
  EXPECT_THROW(provider.every(-1, [] {}), std::invalid_argument);
  EXPECT_THROW(provider.every(1, nullptr), std::invalid_argument);
}

TEST(ErrorTest, ErrorsSayWhatTheLibrarySays) {
  EXPECT_STREQ("cpci call failed with -4: called in the wrong connection state",
               cpci::Error(-4).what());
  // A code without a text of its own still gives a complete message.
  EXPECT_STREQ("cpci call failed with -3: unknown result",
               cpci::Error(-3).what());
  try {
    cpci::check(-9);
    // Reached only if check() returns, which would otherwise pass unnoticed.
    ADD_FAILURE() << "check(-9) did not throw";
  } catch (const cpci::Error& error) {
    EXPECT_EQ(-9, error.code());
    EXPECT_THAT(error.what(),
                ::testing::HasSubstr("the request id is not outstanding"));
  }
}

TEST(VersionTest, TheLoadedLibraryHasTheHeadersVersion) {
  EXPECT_EQ(CPCI_VERSION_STRING, cpci::version());
  // Keeps the text and the three numbers in the header from drifting apart.
  EXPECT_EQ(std::to_string(CPCI_VERSION_MAJOR) + "." +
                std::to_string(CPCI_VERSION_MINOR) + "." +
                std::to_string(CPCI_VERSION_PATCH),
            CPCI_VERSION_STRING);
}

}  // namespace
}  // namespace cpptest
