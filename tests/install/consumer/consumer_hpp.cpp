// A provider written with the installed C++ interface: without an agent
// port run() must fail with -1, and events must be refused with -4.
#include <cpci/cpci.hpp>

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
  return 0;
}
