// A provider written with the installed C++ interface: without an agent
// port run() must fail with -1, and events must be refused with -4; then
// the installed test helper runs it and answers a request; and the library
// loaded is the headers' version.
#include <cpci/cpci.hpp>
#include <cpci/testing.hpp>

#include <cstdio>
#include <cstdlib>

int main() {
  unsetenv("CP_PORT");
  cpci::Provider provider;
  provider.data("Epoch", 1, [](const cpci::Request& request, cpci::Rows& rows) {
    rows.add({"id", request.id()});
  });
  int rc = provider.run();
  int event = provider.event("Epoch", {"value", 1});
  if (rc != -1 || event != -4) {
    std::printf("unexpected results: run %d, event %d\n", rc, event);
    return 1;
  }
  cpci::testing::Agent agent(provider);
  cpci::testing::Rows rows = agent.request("Epoch");
  if (rows != cpci::testing::Rows{{"id", "1"}} || agent.shutdown() != 0) {
    std::printf("unexpected answer from the test agent\n");
    return 1;
  }
  if (cpci::version() != CPCI_VERSION_STRING) {
    std::printf("library %s, headers %s\n", cp_Version(), CPCI_VERSION_STRING);
    return 1;
  }
  return 0;
}
