// example_provider_cpp: examples/provider.c with the C++ interface. Group
// "Example" answers with the provider's counters of data requests and of
// tasks; a start notification sends one event; the task "reset" sets the
// data-request counter back to zero; SIGTERM stops it. Try it with
// cpci-agent as provider.c.
#include <cpci/cpci.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace {

// The provider that SIGTERM stops: stop() is safe in a signal handler.
std::atomic<cpci::Provider*> running{nullptr};

extern "C" void stopOnSignal(int) {
  if (cpci::Provider* provider = running.load()) provider->stop();
}

}  // namespace

int main() {
  unsigned long dataRequests = 0, tasks = 0;
  cpci::Provider provider;
  provider.data("Example", 1, [&](const cpci::Request&, cpci::Rows& rows) {
    rows.add({"dataRequests", ++dataRequests});
    rows.add({"tasks", tasks});
  });
  provider.task(
      [&](const cpci::Request& request, std::vector<std::string>& output) {
        tasks++;
        if (request.command() != "reset") {
          output.push_back("unknown task");
          return 1;
        }
        dataRequests = 0;
        output.push_back("data-request counter reset");
        return 0;
      });
  // check() turns a failed send into an exception, which run() reports.
  provider.on_started([&](const cpci::Request& request) {
    cpci::check(
        provider.event("Example", {"requestStarted", request.started_id()}));
  });
  running = &provider;
  std::signal(SIGTERM, stopOnSignal);
  int rc = provider.run();  // -1: CP_PORT is not set; -2: no agent there
  running = nullptr;
  if (rc != 0) std::fprintf(stderr, "example_provider_cpp: %d\n", rc);
  return rc == 0 ? 0 : 1;
}
