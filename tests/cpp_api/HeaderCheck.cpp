// Compiled on its own, with only include/ on the include path and the
// strictest warnings, so that the public header stays clean for any user.
// The function instantiates every template that a provider reaches.
#include "cpci/cpci.hpp"

int headerCheckProvider() {
  cpci::Provider provider;
  provider.data("Epoch", 1, [](const cpci::Request& request, cpci::Rows& rows) {
    short little = 1;
    unsigned long long big = 2;
    rows.add(
        {"text", request.id(), std::string("owned"), little, big, -3, 4u, 5L});
    rows.add(std::vector<std::string>{"a", "b"});
    rows.add({"c", "strings", nullptr});
  });
  provider.task([](const cpci::Request&, std::vector<std::string>& output) {
    output.push_back("done");
    return 0;
  });
  return provider.event("Epoch", {"event", 1}) +
         cpci::check(provider.request("Epoch", "", {{"N", "V", "", ""}}));
}
