// Data requests answered per second by gm_omx_client, beside the limit set
// by the collection script itself: a loop that only starts the same script
// and waits for it. The script writes a 10-row Epoch_All cache file. After
// the benchmarks the collector serves requests up to 10 000 in all, and its
// resident memory then is compared with that after the first 100.
//
// The bench plays the agent itself (a loopback listener speaking the wire
// protocol), so nothing but the collector and the script is measured. It
// finds the collector at $GM_OMX_CLIENT, or at ../src/collector/gm_omx_client
// beside its own folder in the build tree.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Loopback.h"

extern char** environ;

namespace {

constexpr int kRows = 10;
constexpr long kWarmRequests = 100;
constexpr long kSoakRequests = 10000;

// Writes ten Epoch_All rows with one builtin: no program is started besides
// the shell itself.
const char kScript[] =
    "#!/bin/sh\n"
    "printf '%s\\n' "
    "'e1;/d/1;202601010000;209912312359;120;64;2;f1;r1;h;bench;N' "
    "'e2;/d/2;202601010000;209912312359;120;64;2;f2;r2;h;bench;N' "
    "'e3;/d/3;202601010000;209912312359;120;64;2;f3;r3;h;bench;N' "
    "'e4;/d/4;202601010000;209912312359;120;64;2;f4;r4;h;bench;N' "
    "'e5;/d/5;202601010000;209912312359;120;64;2;f5;r5;h;bench;N' "
    "'e6;/d/6;202601010000;209912312359;120;64;2;f6;r6;h;bench;N' "
    "'e7;/d/7;202601010000;209912312359;120;64;2;f7;r7;h;bench;N' "
    "'e8;/d/8;202601010000;209912312359;120;64;2;f8;r8;h;bench;N' "
    "'e9;/d/9;202601010000;209912312359;120;64;2;f9;r9;h;bench;N' "
    "'e10;/d/10;202601010000;209912312359;120;64;2;f10;r10;h;bench;Y' "
    "> \"${GM_CACHE_HOME}epoch$2.log\"\n";

[[noreturn]] void die(const char* what) {
  perror(what);
  exit(2);
}

std::string collectorPath() {
  const char* given = getenv("GM_OMX_CLIENT");
  if (given != nullptr && *given != '\0') return given;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("readlink /proc/self/exe");
  self[n] = '\0';
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../src/collector/gm_omx_client";
}

// A scratch install root with the script, and a cache directory.
struct Workspace {
  std::string root;
  std::string cache;  // ends with '/'
  std::string script;

  Workspace() {
    char pattern[] = "/tmp/collector-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) die("mkdtemp");
    root = pattern;
    std::string path = root;
    for (const char* part : {"/sol286", "/qv", "/bin"}) {
      path += part;
      if (mkdir(path.c_str(), 0755) != 0) die("mkdir");
    }
    script = path + "/unix_wrap";
    FILE* f = fopen(script.c_str(), "w");
    if (f == nullptr) die("fopen script");
    fputs(kScript, f);
    fclose(f);
    chmod(script.c_str(), 0755);
    cache = root + "/cache/";
    if (mkdir(cache.c_str(), 0755) != 0) die("mkdir cache");
  }
  ~Workspace() {
    unlink(script.c_str());
    rmdir((root + "/sol286/qv/bin").c_str());
    rmdir((root + "/sol286/qv").c_str());
    rmdir((root + "/sol286").c_str());
    rmdir(cache.c_str());
    rmdir(root.c_str());
  }
};

Workspace* workspace = nullptr;

// The environment of the collector and of the script: ours, with the
// variables the collector reads replaced.
std::vector<std::string> environment(int port) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (name == "CP_PORT" || name == "VORNEHOME" || name == "GM_CACHE_HOME" ||
        name == "GM_SCRIPT_TIMEOUT" || name == "CP_TRACE" ||
        name == "CP_TRACE_FILE")
      continue;
    env.push_back(entry);
  }
  env.push_back("VORNEHOME=" + workspace->root);
  env.push_back("GM_CACHE_HOME=" + workspace->cache);
  env.push_back("CP_TRACE=none");
  if (port > 0) env.push_back("CP_PORT=" + std::to_string(port));
  return env;
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const std::string& t : texts)
    out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// The collector under a minimal agent: one connection, one request at a
// time, each answered before the next is sent.
class CollectorSession {
 public:
  CollectorSession() {
    int port = 0;
    int listener = listenOnLoopback(&port);
    if (listener < 0) die("listen");
    std::vector<std::string> env = environment(port);
    std::string path = collectorPath();
    std::vector<std::string> argv = {path};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr,
                    pointers(argv).data(), pointers(env).data()) != 0)
      die(path.c_str());
    posix_spawn_file_actions_destroy(&actions);
    pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) die("collector did not connect");
    socket_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    if (socket_ < 0) die("accept");
    readLine();  // the registration
  }

  ~CollectorSession() {
    send("<shutdown/>\n");
    int status;
    waitpid(pid_, &status, 0);
    close(socket_);
  }

  // Sends one Epoch_All data request and waits for its answer.
  void request() {
    ++served_;
    std::string id = std::to_string(served_);
    send("<dataRequest id=\"" + id +
         "\"><attrGroup name=\"Epoch_All\"/></dataRequest>\n");
    const std::string& answer = readLine();
    if (served_ == 1) checkAnswer(answer);
  }

  long served() const { return served_; }

  // VmRSS and VmHWM of the collector in kB.
  void memory(long* rss, long* hwm) const {
    std::string path = "/proc/" + std::to_string(pid_) + "/status";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) die("open /proc status");
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
      sscanf(line, "VmRSS: %ld", rss);
      sscanf(line, "VmHWM: %ld", hwm);
    }
    fclose(f);
  }

 private:
  void send(const std::string& text) {
    if (::send(socket_, text.data(), text.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(text.size()))
      die("send");
  }

  const std::string& readLine() {
    line_.clear();
    for (;;) {
      size_t newline = pending_.find('\n');
      if (newline != std::string::npos) {
        line_.assign(pending_, 0, newline);
        pending_.erase(0, newline + 1);
        return line_;
      }
      char buffer[65536];
      ssize_t n = recv(socket_, buffer, sizeof buffer, 0);
      if (n <= 0) die("collector closed the connection");
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  static void checkAnswer(const std::string& answer) {
    size_t rows = 0;
    for (size_t at = answer.find("<in>"); at != std::string::npos;
         at = answer.find("<in>", at + 1))
      ++rows;
    if (rows != kRows) {
      fprintf(stderr, "unexpected answer: %s\n", answer.c_str());
      exit(2);
    }
  }

  pid_t pid_ = -1;
  int socket_ = -1;
  long served_ = 0;
  std::string pending_;
  std::string line_;
};

CollectorSession* session = nullptr;

// Starts the script as the collector does (no shell in between) and waits
// for it; removes the cache file it wrote.
void runScriptOnce(char* const* envp, long id) {
  std::string idText = std::to_string(id);
  std::vector<std::string> argv = {workspace->script, "get_epoch", idText};
  pid_t pid;
  if (posix_spawn(&pid, workspace->script.c_str(), nullptr, nullptr,
                  pointers(argv).data(), envp) != 0)
    die("spawn script");
  int status;
  waitpid(pid, &status, 0);
  unlink((workspace->cache + "epoch" + idText + ".log").c_str());
}

long scriptId = 1000000;  // far from the collector's request ids

// The limit: the script alone, started and awaited.
void BM_ScriptOnly(benchmark::State& state) {
  std::vector<std::string> env = environment(0);
  std::vector<char*> envp = pointers(env);
  for (auto _ : state) runScriptOnce(envp.data(), ++scriptId);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScriptOnly)->UseRealTime()->MinTime(2);

// Data requests answered by the collector, one after another.
void BM_CollectorRequests(benchmark::State& state) {
  for (auto _ : state) session->request();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CollectorRequests)->UseRealTime()->MinTime(2);

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// The ratio from alternating blocks of both loops, so that a change in the
// machine's load (it is shared) weighs on both alike.
void compareInBlocks(double* limitRate, double* collectorRate) {
  constexpr int kBlocks = 6;
  constexpr int kPerBlock = 150;
  std::vector<std::string> env = environment(0);
  std::vector<char*> envp = pointers(env);
  double scriptSeconds = 0;
  double collectorSeconds = 0;
  for (int b = 0; b < kBlocks; ++b) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerBlock; ++i) runScriptOnce(envp.data(), ++scriptId);
    scriptSeconds += secondsSince(start);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerBlock; ++i) session->request();
    collectorSeconds += secondsSince(start);
  }
  *limitRate = kBlocks * kPerBlock / scriptSeconds;
  *collectorRate = kBlocks * kPerBlock / collectorSeconds;
}

// Serves requests up to `count` in all.
void serveUpTo(CollectorSession* collector, long count) {
  while (collector->served() < count) collector->request();
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  Workspace space;
  workspace = &space;

  double limitRate = 0;
  double collectorRate = 0;
  {
    CollectorSession collector;
    session = &collector;
    serveUpTo(&collector, 20);
    benchmark::RunSpecifiedBenchmarks();
    compareInBlocks(&limitRate, &collectorRate);
  }

  // The kernel keeps resident-page counts per CPU and /proc shows their
  // approximate sum, so a collector whose script children fault pages on
  // the other CPU can show a peak a few pages off. Pinning the collector
  // (and so its scripts) to one CPU makes the figures exact.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);
  long rssWarm = 0, hwmWarm = 0, rssSoak = 0, hwmSoak = 0;
  long served = 0;
  {
    CollectorSession collector;
    serveUpTo(&collector, kWarmRequests);
    collector.memory(&rssWarm, &hwmWarm);
    serveUpTo(&collector, kSoakRequests);
    collector.memory(&rssSoak, &hwmSoak);
    served = collector.served();
  }

  printf("\nalternating blocks of %d:\n", 6 * 150);
  printf("  script only (the limit): %.1f runs/s\n", limitRate);
  printf("  collector:               %.1f requests/s\n", collectorRate);
  printf("  ratio:                   %.3f (target >= 0.9)\n",
         collectorRate / limitRate);
  printf("collector memory after %ld requests: VmRSS %ld kB, VmHWM %ld kB\n",
         kWarmRequests, rssWarm, hwmWarm);
  printf("collector memory after %ld requests: VmRSS %ld kB, VmHWM %ld kB\n",
         served, rssSoak, hwmSoak);
  printf("memory: %s, %s 4 MB\n",
         rssSoak == rssWarm && hwmSoak == hwmWarm ? "no growth" : "GROWTH",
         hwmSoak < 4096 ? "under" : "NOT under");
  benchmark::Shutdown();
  return 0;
}
