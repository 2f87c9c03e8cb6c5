// Compiled on its own, with only include/ on the include path and the
// strictest warnings, so that the public headers stay clean for any user.
// The functions instantiate every template that a provider and its tests
// reach.
#include "cpci/cpci.hpp"
#include "cpci/testing.hpp"

int headerCheckProvider() {
  cpci::Provider provider;
  provider.data("Epoch", 1, [](const cpci::Request& request, cpci::Rows& rows) {
    short little = 1;
    unsigned long long big = 2;
    rows.add(
        {"text", request.id(), std::string("owned"), little, big, -3, 4u, 5L});
    rows.add({1.5, 2.5f, 3.5L, std::optional<int>(), std::optional<double>(1),
              std::nullopt});
    rows.add(std::vector<std::string>{"a", "b"});
    rows.add({"c", "strings", nullptr});
  });
  provider.task([](const cpci::Request&, std::vector<std::string>& output) {
    output.push_back("done");
    return 0;
  });
  provider.every(0.5, [&provider] { provider.stop(); });
  return provider.event("Epoch", {"event", 1}) +
         cpci::check(provider.request("Epoch", "", {{"N", "V", "", ""}})) +
         static_cast<int>(cpci::version().size());
}

int headerCheckAgent(cpci::Provider& provider) {
  cpci::testing::Agent agent(provider);
  cpci::testing::Rows rows = agent.request("Epoch", "s", {{"N", "V"}});
  std::pair<int, std::vector<std::string>> task = agent.task("t", "u");
  agent.started("Epoch", {{"N", "V"}});
  agent.stopped("Epoch");
  return static_cast<int>(rows.size() + agent.events().size()) + task.first +
         agent.shutdown();
}

int headerCheckCProvider() {
  cpci::testing::Agent agent([] { return 0; });
  return agent.port();
}
