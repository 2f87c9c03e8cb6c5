// Answering data requests from a provider process: rows per second that
// rows_provider (C) and rows_provider.py (the Python package, with rows of
// str values and with ints and a float among them) answer, one request at a
// time, each request asking for the same rows of ten values; and the
// processor time each provider spends per row. This program
// plays the agent on the loopback address: it starts each provider once,
// sends it data requests and waits for every complete response.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Loopback.h"

extern char** environ;

namespace {

const int kTimeoutMs = 30000;

// One provider process and the agent's end of its connection.
struct Peer {
  pid_t pid = -1;
  int fd = -1;
  long nextId = 1;
  std::string pending;  // bytes received past the last response
};

std::map<std::string, Peer> peers;

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, kTimeoutMs) == 1;
}

bool sendAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads one message (up to and including its newline) into *line.
bool readLine(Peer* peer, std::string* line) {
  char buffer[65536];
  for (;;) {
    size_t end = peer->pending.find('\n');
    if (end != std::string::npos) {
      line->assign(peer->pending, 0, end + 1);
      peer->pending.erase(0, end + 1);
      return true;
    }
    if (!readable(peer->fd)) return false;
    ssize_t n = recv(peer->fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    peer->pending.append(buffer, static_cast<size_t>(n));
  }
}

// Starts `argv` with CP_PORT set to a fresh listener's port and takes its
// connection and registration. Returns false (with a message) on failure.
bool start(const std::vector<std::string>& argv, Peer* peer) {
  int port = 0;
  int listener = listenOnLoopback(&port);
  if (listener < 0) {
    std::perror("python_provider_bench: listener");
    return false;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++)
    if (std::strncmp(*e, "CP_PORT=", 8) != 0 &&
        std::strncmp(*e, "PYTHONPATH=", 11) != 0 &&
        std::strncmp(*e, "CPCI_LIBRARY=", 13) != 0)
      env.push_back(*e);
  env.push_back("CP_PORT=" + std::to_string(port));
  env.push_back("PYTHONPATH=" CPCI_PYTHON_DIR);
  env.push_back("CPCI_LIBRARY=" CPCI_LIBRARY_FILE);
  std::vector<char*> args, envp;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  if (posix_spawn(&peer->pid, args[0], nullptr, nullptr, args.data(),
                  envp.data()) != 0) {
    std::perror("python_provider_bench: posix_spawn");
    close(listener);
    return false;
  }
  if (readable(listener))
    peer->fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  std::string registration;
  if (peer->fd < 0 || !readLine(peer, &registration) ||
      registration.find("Rows") == std::string::npos) {
    std::fprintf(stderr, "python_provider_bench: %s did not register\n",
                 args[0]);
    return false;
  }
  return true;
}

void stopAll() {
  for (auto& entry : peers) {
    Peer& peer = entry.second;
    if (peer.fd >= 0) {
      sendAll(peer.fd, "<shutdown/>\n");
      close(peer.fd);
    }
    if (peer.pid > 0) waitpid(peer.pid, nullptr, 0);
  }
  peers.clear();
}

// The provider of `kind` answering `rows` rows, started on first use.
Peer* peerFor(const std::string& kind, int rows) {
  std::string key = kind + "/" + std::to_string(rows);
  auto found = peers.find(key);
  if (found != peers.end())
    return found->second.fd >= 0 ? &found->second : nullptr;
  Peer& peer = peers[key];
  std::vector<std::string> argv;
  if (kind == "c") {
    argv = {CPCI_ROWS_PROVIDER, std::to_string(rows)};
  } else {
    argv = {CPCI_PYTHON, CPCI_ROWS_PROVIDER_PY, std::to_string(rows),
            kind == "python_mixed" ? "mixed" : "str"};
  }
  if (!start(argv, &peer)) {
    if (peer.fd >= 0) close(peer.fd);
    peer.fd = -1;
    return nullptr;
  }
  return &peer;
}

// Nanoseconds the process has spent on a processor, from the scheduler's
// statistics; -1 when they cannot be read.
double cpuNanoseconds(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/schedstat";
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return -1;
  double ns = -1;
  if (std::fscanf(file, "%lf", &ns) != 1) ns = -1;
  std::fclose(file);
  return ns;
}

size_t count(const std::string& text, const char* what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1))
    n++;
  return n;
}

void BM_Provider(benchmark::State& state, const std::string& kind) {
  const int rows = static_cast<int>(state.range(0));
  Peer* peer = peerFor(kind, rows);
  if (peer == nullptr) {
    state.SkipWithError("the provider did not start");
    return;
  }
  std::string line;
  bool checked = false;
  double cpuBefore = cpuNanoseconds(peer->pid);
  for (auto _ : state) {
    std::string id = std::to_string(peer->nextId++);
    if (!sendAll(peer->fd,
                 "<dataRequest id=\"" + id +
                     "\"><attrGroup name=\"Rows\"/></dataRequest>\n") ||
        !readLine(peer, &line)) {
      state.SkipWithError("no response");
      return;
    }
    if (!checked) {
      // A wrong answer must not pass for a fast one.
      std::string head = "<dataResponse id=\"" + id + "\">";
      if (line.compare(0, head.size(), head) != 0 ||
          count(line, "<in>") != static_cast<size_t>(rows) ||
          count(line, "<a v=\"") != static_cast<size_t>(rows) * 10 ||
          count(line, "<a v=\"2.5\"/>") != static_cast<size_t>(rows)) {
        state.SkipWithError(
            ("unexpected response: " + line.substr(0, 200)).c_str());
        return;
      }
      checked = true;
    }
  }
  state.counters["rows"] =
      benchmark::Counter(static_cast<double>(rows) * state.iterations(),
                         benchmark::Counter::kIsRate);
  state.counters["requests"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // The provider's own processor time per row: what the load of the machine
  // changes least.
  double cpuAfter = cpuNanoseconds(peer->pid);
  if (cpuBefore >= 0 && cpuAfter >= cpuBefore)
    state.counters["cpu_ns_per_row"] =
        (cpuAfter - cpuBefore) /
        (static_cast<double>(rows) * state.iterations());
}

BENCHMARK_CAPTURE(BM_Provider, c, std::string("c"))
    ->Arg(1)
    ->Arg(100)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Provider, python_str, std::string("python_str"))
    ->Arg(1)
    ->Arg(100)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Provider, python_mixed, std::string("python_mixed"))
    ->Arg(1)
    ->Arg(100)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stopAll();
  return 0;
}
