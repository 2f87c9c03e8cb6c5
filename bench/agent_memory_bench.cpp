// Resident memory of cpci-agent while a provider sends it a million events.
// The agent shows every event and then lets it go, so its memory must stay
// flat however many come: the bench fails when the agent's peak passes
// 50 MB.
//
// The bench is its own provider: cpci-agent starts this program again with
// --provide, which sends the events through the library as fast as the
// agent reads them and then serves until the shutdown. The agent's peak
// (VmHWM) is read from /proc while it runs; its output goes to /dev/null.
// The agent is $CPCI_AGENT, or ../tools/cpci-agent/cpci-agent beside this
// program's folder in the build tree.
//
// Usage: bench_agent_memory [events=1000000]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpci/cpci.h"

extern char** environ;

namespace {

constexpr long kDefaultEvents = 1000000;
constexpr long kLimitKb = 50 * 1024;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_agent_memory: %s\n", what);
  std::exit(2);
}

std::string selfPath() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) fail("cannot read /proc/self/exe");
  self[n] = '\0';
  return self;
}

std::string agentPath() {
  const char* given = std::getenv("CPCI_AGENT");
  if (given != nullptr && *given != '\0') return given;
  std::string dir = selfPath();
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../tools/cpci-agent/cpci-agent";
}

// The provider: registers Epoch, sends `events` events, serves until the
// shutdown.
int provide(long events) {
  int handle = 0;
  if (cp_OpenConnection() != 0 ||
      cp_RegisterAttrGroup("Epoch", 1, &handle) != 0 ||
      cp_RegistrationComplete() != 0)
    return 10;
  for (long n = 1; n <= events; n++) {
    std::string number = std::to_string(n);
    const char* row[] = {"e1", "/d/1", "202601010000", number.c_str()};
    if (cp_SendEventData(row, 4, &handle) != 0) return 11;
  }
  for (;;) {
    cp_Request* request = nullptr;
    if (cp_WaitForRequest(&request) != 0) break;
    bool shutdown = request->type == CP_SHUTDOWN;
    cp_FreeRequest(request);
    if (shutdown) break;
  }
  cp_CloseConnection();
  return 0;
}

// VmHWM of a running process in kB, or 0 once it is gone.
long peakKb(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  long kb = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "VmHWM: %ld", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--provide") == 0)
    return provide(std::atol(argv[2]));
  long events = argc > 1 ? std::atol(argv[1]) : kDefaultEvents;
  if (events < 1) fail("usage: bench_agent_memory [events]");

  std::string agent = agentPath();
  std::string self = selfPath();
  std::string count = std::to_string(events);
  std::vector<std::string> args = {
      agent, "-t", "600", "-e", "expect event", "--", self, "--provide", count};
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(&a[0]);
  argp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  auto start = std::chrono::steady_clock::now();
  if (posix_spawn(&pid, agent.c_str(), &actions, nullptr, argp.data(),
                  environ) != 0)
    fail("cannot start cpci-agent (set CPCI_AGENT)");
  posix_spawn_file_actions_destroy(&actions);

  long peak = 0;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    peak = std::max(peak, peakKb(pid));
    timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::printf("events           %ld\n", events);
  std::printf("seconds          %.2f (%.0f events/s)\n", seconds,
              events / seconds);
  std::printf("agent peak RSS   %.1f MB (limit %.0f MB)\n", peak / 1024.0,
              kLimitKb / 1024.0);
  std::printf("agent exit       %s\n",
              ok ? "0" : "failed (run it by hand to see why)");
  return ok && peak > 0 && peak < kLimitKb ? 0 : 1;
}
