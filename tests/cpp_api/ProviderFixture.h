// A cpci::Provider run on a thread of its own against the scripted agent of
// tests/cpci, and helpers to compose the agent's messages and the answers
// the provider must give.
#ifndef CPCI_TESTS_CPP_API_PROVIDERFIXTURE_H_
#define CPCI_TESTS_CPP_API_PROVIDERFIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cpci/FakeAgent.h"
#include "cpci/cpci.hpp"

namespace cpptest {

// The agent's data request `id` for `group`, with `attributes` (such as
// ` subnode="S"`) on its element and `inner` elements after the group.
std::string dataRequest(const std::string& id, const std::string& group,
                        const std::string& attributes = "",
                        const std::string& inner = "");
std::string taskRequest(const std::string& id, const std::string& command,
                        const std::string& user = "");

// The data response the provider must send for `id` of `group`: one row per
// entry of `rows`, each value already escaped.
std::string response(const std::string& id, const std::string& group,
                     const std::vector<std::vector<std::string>>& rows);
std::string errorResponse(const std::string& id, const std::string& group,
                          int code);

// Each test configures provider_, then start()s it; TearDown ends run()
// however far the test got.
class ProviderTest : public ::testing::Test {
 protected:
  static constexpr int kStillRunning = 12345;

  void SetUp() override;
  void TearDown() override;

  // Runs provider_.run() on a thread, accepts its connection and returns
  // its registration message.
  std::string start();
  // Sends `message` (shutdown by default), waits for run() to return and
  // returns its result.
  int stop(const std::string& message = "<shutdown/>");
  // Sends a data request for `group` and returns the provider's answer.
  std::string ask(const std::string& id, const std::string& group = "Epoch");

  FakeAgent agent_;
  cpci::Provider provider_;
  std::thread runner_;
  std::atomic<int> result_{kStillRunning};
};

}  // namespace cpptest

#endif  // CPCI_TESTS_CPP_API_PROVIDERFIXTURE_H_
