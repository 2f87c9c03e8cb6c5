// The built cpci-agent against a fake provider: what a person or a script
// sees, and the exit status.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "ScenarioParser.h"

extern char** environ;

namespace {

const char kAgent[] = CPCI_AGENT_PATH;
const char kFake[] = FAKE_PROVIDER_PATH;
const char kLibraryProvider[] = LIBRARY_PROVIDER_PATH;

// A hang of the agent fails the test instead of blocking the suite.
constexpr double kBoundSeconds = 40;

// A sanitizer keeps freed memory aside for a while, so under one the
// resident memory of the agent tells nothing about what it holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMemoryMeasurable = false;
#else
constexpr bool kMemoryMeasurable = true;
#endif
#else
constexpr bool kMemoryMeasurable = true;
#endif

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::string tempPath(const char* tag) {
  const char* dir = getenv("TMPDIR");
  std::string path =
      std::string(dir && *dir ? dir : "/tmp") + "/agent-" + tag + "-XXXXXX";
  int fd = mkostemp(&path[0], O_CLOEXEC);
  if (fd >= 0) close(fd);
  return path;
}

// Keeps the test program's own descriptors out of the agent, so that the
// provider's view of open descriptors shows only what the agent leaks.
void closeOnExecAll() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  std::vector<int> fds;
  while (dirent* d = readdir(dir))
    if (d->d_name[0] != '.') fds.push_back(atoi(d->d_name));
  int own = dirfd(dir);
  for (int fd : fds)
    if (fd > 2 && fd != own) fcntl(fd, F_SETFD, FD_CLOEXEC);
  closedir(dir);
}

struct Spawned {
  pid_t pid = -1;
  std::string outPath, errPath;
};

Spawned spawn(const std::vector<std::string>& argv,
              const std::vector<std::string>& extraEnv = {}) {
  closeOnExecAll();
  Spawned s;
  s.outPath = tempPath("out");
  s.errPath = tempPath("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, s.outPath.c_str(),
                                   O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, s.errPath.c_str(),
                                   O_WRONLY | O_TRUNC, 0);
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> args, envp;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  EXPECT_EQ(0, posix_spawn(&s.pid, args[0], &actions, nullptr, args.data(),
                           envp.data()));
  posix_spawn_file_actions_destroy(&actions);
  return s;
}

struct Result {
  int status = -1;  // exit status, or -1 when killed or hung
  std::string out, err;
  double seconds = 0;
  long peakRssKb = 0;  // the agent's peak resident memory, as last seen
};

// The peak resident memory of a running process (its VmHWM), or 0.
long vmHwmKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 6, "VmHWM:") == 0) return atol(line.c_str() + 6);
  return 0;
}

Result finish(const Spawned& s) {
  Result r;
  auto start = std::chrono::steady_clock::now();
  int st = 0;
  while (waitpid(s.pid, &st, WNOHANG) == 0) {
    r.peakRssKb = std::max(r.peakRssKb, vmHwmKb(s.pid));
    if (std::chrono::steady_clock::now() - start >
        std::chrono::duration<double>(kBoundSeconds)) {
      kill(s.pid, SIGKILL);
      waitpid(s.pid, &st, 0);
      ADD_FAILURE() << "the agent did not end within " << kBoundSeconds << " s";
      break;
    }
    timespec ts = {0, 5 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  r.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = readFile(s.outPath);
  r.err = readFile(s.errPath);
  unlink(s.outPath.c_str());
  unlink(s.errPath.c_str());
  return r;
}

// Runs the agent with `agentArgs`, then "--", the fake provider and
// `providerArgs`.
Result runAgent(const std::vector<std::string>& agentArgs,
                const std::vector<std::string>& providerArgs = {},
                bool withFake = true) {
  std::vector<std::string> argv{kAgent};
  argv.insert(argv.end(), agentArgs.begin(), agentArgs.end());
  if (withFake) {
    argv.push_back("--");
    argv.push_back(kFake);
    argv.insert(argv.end(), providerArgs.begin(), providerArgs.end());
  }
  return finish(spawn(argv));
}

#define EXPECT_SHOWS(result, text)                      \
  EXPECT_NE(std::string::npos, (result).out.find(text)) \
      << "missing: " << (text) << "\n--- output:\n"     \
      << (result).out << "--- errors:\n"                \
      << (result).err

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size()))
    n++;
  return n;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(AgentEndToEndTest, ShowsRegistrationTablesErrorsAndTaskResults) {
  Result r =
      runAgent({"-t", "10", "-e", "started Epoch FAMUUID='a&b <c>' REPUUID=def",
                "-e", "request Epoch", "-e", "request Epoch_All", "-e",
                "task 'ls -l' user=root"},
               {"--group", "Epoch:1", "--group", "Epoch_All:2", "--error",
                "Epoch_All:3"});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_SHOWS(r, "agent: listening on 127.0.0.1:");
  EXPECT_SHOWS(r, "agent: provider connected\n");
  EXPECT_SHOWS(r,
               "<- registration: protocol 6, single-threaded, 2 groups\n"
               "     Epoch      version 1\n"
               "     Epoch_All  version 2\n");
  EXPECT_SHOWS(r, "-> started Epoch rsid=1 FAMUUID=\"a&b <c>\" REPUUID=def\n");
  EXPECT_SHOWS(r,
               "-> request Epoch id=1\n<- response to request 1 (Epoch): "
               "3 rows\n     row  1");
  // The filter values went out escaped, came back escaped, and read back
  // unchanged; so did the provider's own tricky values.
  EXPECT_SHOWS(r, "FAMUUID=a&b <c> REPUUID=def\n");
  EXPECT_SHOWS(r, "<\"quoted\" & 'single' \\ back>\n");
  EXPECT_SHOWS(r, "tab\\there\\nline\n");
  EXPECT_SHOWS(r, "<- response to request 2 (Epoch_All): error rc 3\n");
  EXPECT_SHOWS(r,
               "-> task \"ls -l\" id=3 user=root\n"
               "<- task result to request 3: rc 0\n"
               "     output 1: ran ls -l  inst root\n");
  EXPECT_SHOWS(r,
               "-> shutdown  (end of scenario)\n"
               "agent: provider closed the connection\n");
  EXPECT_SHOWS(r, ") exited with status 0\n");
  EXPECT_SHOWS(r,
               "agent: 3 requests, 3 answered, 0 unanswered\n"
               "agent: result: OK\n");
}

TEST(AgentEndToEndTest, UnansweredRequestFailsAfterItsTimeout) {
  Result r = runAgent({"-t", "0.6", "-e", "request Epoch timeout=0.3", "-e",
                       "request Epoch id=x"},
                      {"--silent", "Epoch"});
  EXPECT_EQ(1, r.status);
  EXPECT_SHOWS(r,
               "agent: FAILED: request 1 (Epoch) not answered within 0.3 s\n");
  EXPECT_SHOWS(r,
               "agent: FAILED: request x (Epoch) not answered within 0.6 s\n");
  EXPECT_SHOWS(r,
               "agent: 2 requests, 0 answered, 2 unanswered\n"
               "agent: result: FAILED (2 failures)\n");
  EXPECT_LT(r.seconds, 30) << "the timeouts must bound the run";
}

TEST(AgentEndToEndTest, NoWaitRequestsAreCollectedByWait) {
  Result r = runAgent(
      {"-e", "request Epoch nowait", "-e", "request Other nowait timeout=0.3",
       "-e", "wait 1", "-e", "wait"},
      {"--silent", "Other"});
  EXPECT_EQ(1, r.status);
  EXPECT_SHOWS(r, "<- response to request 1 (Epoch): 3 rows\n");
  EXPECT_SHOWS(r,
               "agent: note: group Other was not registered by the provider\n");
  EXPECT_SHOWS(r, "FAILED: request 2 (Other) not answered within 0.3 s\n");
  EXPECT_SHOWS(r, "2 requests, 1 answered, 1 unanswered\n");
}

TEST(AgentEndToEndTest, BenchMeasuresWithoutShowingEachAnswer) {
  struct Case {
    std::vector<std::string> agentArgs;
    std::vector<std::string> providerArgs;
    int status;
    std::vector<const char*> shown;
    std::vector<const char*> notShown;
  };
  const Case cases[] = {
      // The provider answers only when four requests wait, and quits when a
      // fifth comes: the window is filled every time, and never overfilled.
      {{"--json", "-e", "bench Epoch 12 inflight=4", "-e", "started Epoch"},
       {"--hold", "4"},
       0,
       {"{\"type\":\"bench\",\"group\":\"Epoch\",\"requests\":12,"
        "\"inflight\":4,\"seconds\":",
        ",\"p50_ms\":", ",\"max_ms\":", ",\"errors\":0}\n",
        "\"requests\":12,\"answered\":12,\"unanswered\":0,"},
       {"\"type\":\"response\""}},
      {{"-e", "bench Epoch 12 inflight=5"},
       {"--hold", "4"},
       1,
       {"FAILED: bench Epoch: 5 of 5 requests not answered: the provider "
        "closed the connection\n"},
       {}},
      {{"-e", "bench Epoch 6 inflight=2 X=1", "-e", "request Epoch"},
       {"--error", "Epoch:3"},
       0,
       {"-> bench Epoch 6 inflight=2 X=1\n",
        "agent: bench Epoch: 6 requests, inflight 2, ",
        " requests/s\nagent:   latency ms: p50 ",
        "agent:   6 error answers\n-> request Epoch id=7\n",
        "agent: 7 requests, 7 answered, 0 unanswered\n"},
       {"<- response to request 1 ", "/6 answered"}},
      {{"-e", "bench Epoch 10 inflight=2 timeout=0.3"},
       {"--silent", "Epoch"},
       1,
       {"agent:   0 error answers, 2 unanswered\n",
        "FAILED: bench Epoch: 2 of 2 requests not answered within 0.3 s\n",
        "agent: 2 requests, 0 answered, 2 unanswered\n"},
       {"latency"}},
      {{"-e", "bench Epoch 1 timeout=0.2", "-e", "sleep 0.6"},
       {"--delay", "400"},
       1,
       {"<- response to request 1, late, (Epoch): 3 rows\n"},
       {"unexpected response"}},
  };
  for (const Case& c : cases) {
    Result r = runAgent(c.agentArgs, c.providerArgs);
    EXPECT_EQ(c.status, r.status) << r.out;
    for (const char* s : c.shown) EXPECT_SHOWS(r, s);
    for (const char* s : c.notShown)
      EXPECT_EQ(std::string::npos, r.out.find(s)) << s << "\n" << r.out;
  }
}

TEST(AgentEndToEndTest, MemoryStaysFlatWhateverTheProviderSends) {
  struct Case {
    const char* kind;
    std::vector<std::string> agentArgs;
    const char* eachShown;  // once per message of the flood
    int status;
    std::vector<std::string> shown;  // for the large flood
  };
  const Case cases[] = {
      {"event",
       {"-e", "expect event"},
       "<- event (Epoch): 1 row\n",
       0,
       {"     1    100000  flood\n", "agent: result: OK\n"}},
      // The oldest of the provider's requests is still there to respond to.
      {"request",
       {"-e", "expect request", "-e", "respond x"},
       "<- provider data request ",
       0,
       {"<- provider data request 100000 (Epoch)\n",
        "-> respond id=1 group=Epoch x\n"}},
      // Faults are listed by name up to a point, and counted beyond it.
      {"answer",
       {"-e", "expect response"},
       "<- response to unknown request u",
       1,
       {"FAILED: unexpected response to unknown request u2\n",
        "FAILED: unexpected response to unknown request u101\n",
        "FAILED: 99899 more unexpected messages, not listed\n",
        "agent: result: FAILED (101 failures)\n"}},
  };
  constexpr long kSmall = 1000, kLarge = 100000;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-t", "30"};
    args.insert(args.end(), c.agentArgs.begin(), c.agentArgs.end());
    Result small =
        runAgent(args, {"--flood", c.kind + (":" + std::to_string(kSmall))});
    Result large =
        runAgent(args, {"--flood", c.kind + (":" + std::to_string(kLarge))});
    EXPECT_EQ(c.status, small.status) << c.kind;
    EXPECT_EQ(c.status, large.status) << c.kind;
    EXPECT_EQ(static_cast<size_t>(kLarge), occurrences(large.out, c.eachShown))
        << c.kind << ": every message is shown";
    // The output is too long to show whole when something is missing.
    for (const std::string& s : c.shown)
      EXPECT_NE(std::string::npos, large.out.find(s)) << c.kind << ": " << s;
    EXPECT_EQ(std::string::npos, large.out.find("u102\n")) << c.kind;
    // 99,000 more messages may not cost the agent more than a little.
    if (kMemoryMeasurable) {
      EXPECT_GT(small.peakRssKb, 0) << "no memory figure";
      EXPECT_LT(large.peakRssKb, small.peakRssKb + 16 * 1024)
          << c.kind << ": " << small.peakRssKb << " kB after " << kSmall
          << " messages, " << large.peakRssKb << " kB after " << kLarge;
    }
  }
}

// Runs the agent with its standard output on a terminal; returns what the
// terminal showed, with the terminal's own CR LF line ends.
Result runOnTerminal(const std::vector<std::string>& argv) {
  Result r;
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return r;
  }
  std::string slave = ptsname(master);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, slave.c_str(),
                                   O_WRONLY | O_NOCTTY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  closeOnExecAll();
  EXPECT_EQ(
      0, posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ));
  posix_spawn_file_actions_destroy(&actions);
  auto start = std::chrono::steady_clock::now();
  int status = 0;
  bool ended = false;
  // The terminal holds only so much: read while the agent runs.
  for (;;) {
    pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      char chunk[4096];
      ssize_t n = read(master, chunk, sizeof chunk);
      if (n > 0) {
        r.out.append(chunk, static_cast<size_t>(n));
        continue;
      }
    }
    if (ended) break;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      continue;  // one more look for what is left
    }
    if (std::chrono::steady_clock::now() - start >
        std::chrono::duration<double>(kBoundSeconds)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the agent did not end within " << kBoundSeconds << " s";
      break;
    }
  }
  close(master);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(AgentEndToEndTest, BenchShowsProgressOnlyOnATerminalAndNeverInJson) {
  // Fifteen answers 100 ms apart: long enough to show progress.
  std::vector<std::string> text = {
      kAgent, "-e", "bench Epoch 15", "--", kFake, "--delay", "100"};
  Result r = runOnTerminal(text);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_SHOWS(r, "\ragent: bench Epoch: ");
  EXPECT_SHOWS(r, "/15 answered, ");
  // The result replaces the progress line.
  EXPECT_NE(std::string::npos,
            r.out.find("\ragent: bench Epoch: 15 requests, inflight 1, "))
      << r.out;

  std::vector<std::string> json = text;
  json.insert(json.begin() + 1, "--json");
  r = runOnTerminal(json);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_SHOWS(r, "{\"type\":\"bench\",\"group\":\"Epoch\",\"requests\":15,");
  EXPECT_EQ(std::string::npos, r.out.find("answered, ")) << r.out;
}

TEST(AgentEndToEndTest, MatchesAnswersToRequestsById) {
  struct Case {
    std::vector<std::string> agentArgs;
    std::vector<std::string> providerArgs;
    int status;
    std::vector<const char*> shown;
  };
  const Case cases[] = {
      {{"-e", "request Epoch timeout=0.2", "-e", "sleep 1"},
       {"--delay", "500"},
       1,
       {"FAILED: request 1 (Epoch) not answered within 0.2 s\n",
        "<- response to request 1, late, (Epoch): 3 rows\n",
        "1 requests, 0 answered, 1 unanswered\nagent: result: FAILED (1 "
        "failure)\n"}},
      {{"-e", "request Epoch", "-e", "sleep 0.2"},
       {"--twice"},
       1,
       {"<- response to request 1 (Epoch): 3 rows\n",
        "<- response to request 1, answered twice, (Epoch): 3 rows\n",
        "FAILED: unexpected response to request 1 (answered twice)\n"}},
      {{"-e",
        "raw '<dataRequest id=\"99\"><attrGroup name=\"Epoch\"/>"
        "</dataRequest>'",
        "-e", "sleep 0.2"},
       {},
       1,
       {"<- response to unknown request 99 (Epoch): 3 rows\n",
        "FAILED: unexpected response to unknown request 99\n"}},
      {{"-e",
        "raw '<dataRequest id=\"99\"><attrGroup name=\"Epoch\"/>"
        "</dataRequest>'",
        "-e", "expect response group=Epoch"},
       {},
       0,
       {"<- response to unknown request 99 (Epoch): 3 rows\n", "result: OK\n"}},
      {{"-e", "request Epoch noreply", "-e", "request Other noreply"},
       {},
       0,
       {"<- response to request 1 (Epoch): 3 rows\n",
        "0 requests, 0 answered, 0 unanswered\n"}},
  };
  for (const Case& c : cases) {
    Result r = runAgent(c.agentArgs, c.providerArgs);
    EXPECT_EQ(c.status, r.status) << r.out;
    for (const char* s : c.shown) EXPECT_SHOWS(r, s);
  }
}

TEST(AgentEndToEndTest, JsonOutputIsOneValidObjectPerLine) {
  // The provider's own output must not land among the JSON lines.
  std::string provider = std::string("echo provider noise; exec ") + kFake;
  std::vector<std::string> argv{kAgent, "--json",  "-e", "request Epoch",
                                "--",   "/bin/sh", "-c", provider};
  Result r = finish(spawn(argv));
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find("provider noise"));
  std::vector<std::string> out = lines(r.out);
  ASSERT_GE(out.size(), 6u) << r.out;
  for (const std::string& l : out) {
    EXPECT_EQ(0u, l.find("{\"type\":\"")) << l;
    EXPECT_EQ('}', l.back()) << l;
  }
  EXPECT_EQ(0u, out[0].find("{\"type\":\"listening\",\"host\":\"127.0.0.1\","
                            "\"port\":"));
  EXPECT_SHOWS(r,
               "{\"type\":\"register\",\"version\":\"6\",\"threaded\":false,"
               "\"groups\":[{\"name\":\"Epoch\",\"version\":\"1\"}],"
               "\"raw\":\"<cpciRegister ver=\\\"6\\\">");
  EXPECT_SHOWS(r,
               "{\"type\":\"response\",\"id\":\"1\",\"group\":\"Epoch\","
               "\"subnode\":null,\"rc\":null,\"rows\":[[\"1\",\"Epoch\","
               "\"<\\\"quoted\\\" & 'single' \\\\ back>\"],[\"\",\"\","
               "\"tab\\there\\nline\"],[\"\"]],\"match\":\"answer\",");
  EXPECT_SHOWS(r, "{\"type\":\"closed\",\"partialBytes\":0}\n");
  EXPECT_SHOWS(r, "{\"type\":\"exit\",\"pid\":");
  EXPECT_EQ(
      "{\"type\":\"summary\",\"ok\":true,\"requests\":1,\"answered\":1,"
      "\"unanswered\":0,\"failures\":[]}",
      out.back());
}

TEST(AgentEndToEndTest, ProviderThatDiesFailsTheRun) {
  Result r = runAgent({"-e", "request Epoch", "-e", "request Epoch"},
                      {"--crash", "Epoch"});
  EXPECT_EQ(1, r.status);
  EXPECT_SHOWS(r,
               "FAILED: request 1 (Epoch) not answered: the provider "
               "closed the connection\n");
  EXPECT_SHOWS(r, "FAILED: -e #2: cannot send: the connection is closed\n");
  EXPECT_SHOWS(r, "was killed by signal 9");
  EXPECT_SHOWS(r,
               "FAILED: provider closed the connection before the "
               "scenario ended\n");
}

TEST(AgentEndToEndTest, NonZeroExitFailsUnlessExpected) {
  struct Case {
    std::vector<std::string> agentArgs;
    const char* exitStatus;
    int status;
    const char* shown;
  };
  const Case cases[] = {
      // A clean session does not excuse a failing provider.
      {{},
       "7",
       1,
       "agent: FAILED: provider exited with status 7 (give -x with it if "
       "that is expected)\n"},
      {{"-x", "7"}, "7", 0, ") exited with status 7\n"},
      {{"--expect-exit=0"},
       "7",
       1,
       "FAILED: provider did not exit with status 0\n"},
      {{}, "0", 0, "agent: result: OK\n"},
  };
  for (const Case& c : cases) {
    Result r = runAgent(c.agentArgs, {"--exit", c.exitStatus});
    EXPECT_EQ(c.status, r.status) << r.out;
    EXPECT_SHOWS(r, c.shown);
  }
}

// Where `first` and then `second` are shown in the output, or npos.
size_t shownInOrder(const Result& r, const std::string& first,
                    const std::string& second) {
  size_t a = r.out.find(first);
  if (a == std::string::npos) return std::string::npos;
  return r.out.find(second, a + first.size());
}

TEST(AgentEndToEndTest, ShowsMessagesInArrivalOrderBeforeTheClosingShutdown) {
  // An event that came with the registration, and one the provider sends
  // in answer to the scenario's last line.
  Result r = runAgent(
      {"-e", "started Epoch rsid=5"},
      {"--event-on-start", "--send",
       "<pureEvent><attrGroup name=\"Epoch\"><error rc=\"4\"/></attrGroup>"
       "</pureEvent>"});
  EXPECT_EQ(0, r.status) << r.out;
  const char* order[] = {"<- registration:",
                         "<- event (Epoch): error rc 4\n",
                         "-> started Epoch rsid=5\n",
                         "<- event (Epoch): 1 row\n",
                         "-> shutdown  (end of scenario)\n",
                         "agent: provider closed the connection\n"};
  for (size_t i = 1; i < sizeof order / sizeof order[0]; i++)
    EXPECT_NE(std::string::npos, shownInOrder(r, order[i - 1], order[i]))
        << order[i - 1] << " then " << order[i] << "\n"
        << r.out;
}

TEST(AgentEndToEndTest, RawTextWithoutItsEndSaysItWillBeJoined) {
  Result r = runAgent({"-e", "raw '<dataRequest id=\"5\"'", "-e",
                       "raw '><attrGroup name=\"Epoch\"/></dataRequest>'", "-e",
                       "expect response"});
  EXPECT_EQ(0, r.status) << r.out;
  const std::string note =
      "agent: note: the raw text does not end with '>': the provider will "
      "join it to the next message\n";
  EXPECT_NE(std::string::npos,
            shownInOrder(r, "-> raw \"<dataRequest id=\\\"5\\\"\"\n", note))
      << r.out;
  EXPECT_EQ(r.out.find(note), r.out.rfind(note)) << "only the unfinished one";
  EXPECT_SHOWS(r, "<- response to unknown request 5 (Epoch): 3 rows\n");
}

TEST(AgentEndToEndTest, ExpectsEventsAndAnswersProviderRequests) {
  Result r =
      runAgent({"-e", "expect request group=Epoch", "-e", "respond 1 2 | 3",
                "-e", "expect event group=Epoch", "-e", "started Epoch rsid=5",
                "-e", "expect event", "-e", "expect nothing timeout=0.2"},
               {"--event-on-start", "--ask", "Epoch"});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_SHOWS(r,
               "<- provider data request 268435456 (Epoch)\n"
               "     filter N = V  op EQ  logicalOp AND\n");
  EXPECT_SHOWS(r, "-> respond id=268435456 group=Epoch 1 2 | 3\n");
  EXPECT_SHOWS(r,
               "<- event (Epoch): 1 row\n     row  1         2          3\n"
               "     1    response  268435456  2\n");
  EXPECT_SHOWS(r,
               "<- event (Epoch): 1 row\n     row  1        2\n"
               "     1    started  5\n");
}

TEST(AgentEndToEndTest, ExpectLooksOnlyAtWhatArrivesAfterThePreviousCommand) {
  // Two events come with the registration in one write.
  const std::string twoEvents =
      "<pureEvent><attrGroup name=\"Epoch\"><in><a v=\"1\"/></in>"
      "</attrGroup></pureEvent>\n<pureEvent><attrGroup name=\"Epoch\">"
      "<in><a v=\"2\"/></in></attrGroup></pureEvent>";
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> providerArgs;
    int status;
    const char* shown;
  };
  const Case cases[] = {
      // What a sleep showed is gone for the expect after it.
      {{"started Epoch", "sleep 0.5", "expect nothing timeout=0.3"},
       {"--event-on-start"},
       0,
       "<- event (Epoch): 1 row\n"},
      {{"started Epoch", "sleep 0.5", "expect event timeout=0.3"},
       {"--event-on-start"},
       1,
       "FAILED: -e #3: expected an event, nothing came within 0.3 s\n"},
      // The event sent before the answer came while the request waited;
      // the one sent after it, in the same write, came after the request.
      {{"request Epoch", "expect event", "expect nothing timeout=0.3"},
       {"--around"},
       0,
       "     1    after\n"},
      {{"request Epoch", "timeout 1", "expect event",
        "expect nothing timeout=0.3"},
       {"--around"},
       0,
       "     1    after\n"},
      // So is a close; nothing can come after it.
      {{"shutdown", "sleep 0.5", "expect close"},
       {},
       1,
       "FAILED: -e #3: expected the connection to close, but the provider "
       "had closed the connection while the command before ran\n"},
      {{"shutdown", "sleep 0.5", "expect nothing"}, {}, 0, "result: OK\n"},
      // Whatever came together is there for the expects that follow.
      {{"expect event", "expect event", "expect nothing timeout=0.3"},
       {"--send", twoEvents},
       0,
       "     1    2\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    for (const std::string& l : c.lines) {
      args.push_back("-e");
      args.push_back(l);
    }
    Result r = runAgent(args, c.providerArgs);
    EXPECT_EQ(c.status, r.status) << r.out;
    EXPECT_SHOWS(r, c.shown);
  }
}

TEST(AgentEndToEndTest, ExpectLeavesAnswersToTheScenariosRequestsToWait) {
  Result r = runAgent({"-e", "request Epoch nowait", "-e",
                       "expect response timeout=0.5", "-e", "wait"});
  EXPECT_EQ(1, r.status) << r.out;
  EXPECT_SHOWS(r, "<- response to request 1 (Epoch): 3 rows\n");
  EXPECT_SHOWS(r,
               "FAILED: -e #2: expected a response, nothing came within 0.5 s "
               "(the response to request 1 answered the scenario's own "
               "request: wait takes those, not expect)\n");
  EXPECT_SHOWS(r, "agent: 1 requests, 1 answered, 0 unanswered\n");
}

// Answers of the fake provider: Epoch gives rows [id Epoch <text>]
// [rsid subnode <text>] [filters of the start], Epoch_All error 3.
TEST(AgentEndToEndTest, ChecksWhatAnAnswerHolds) {
  const std::vector<std::string> provider = {
      "--group", "Epoch:1", "--group", "Epoch_All:1", "--error", "Epoch_All:3"};
  Result r = runAgent(
      {"-e", "started Epoch A=1", "-e", "request Epoch", "-e", "check rows=3",
       "-e", "check column=2 value=Epoch row=1", "-e",
       "check column=1 value=A=1", "-e", "request Epoch_All id=9 nowait", "-e",
       "wait", "-e", "check error=3", "-e", "check id=1 rows=1..3"},
      provider);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_SHOWS(r, "agent: check passed: -e #3: request 1 (Epoch): 3 rows\n");
  EXPECT_SHOWS(r,
               "agent: check passed: -e #4: request 1 (Epoch): column 2 of "
               "row 1 holding \"Epoch\"\n");
  EXPECT_SHOWS(r,
               "agent: check passed: -e #8: request 9 (Epoch_All): error rc "
               "3\n");
  EXPECT_SHOWS(r, "agent: check passed: -e #9: request 1 (Epoch): 1 to 3 rows");

  Result json = runAgent(
      {"--json", "-e", "request Epoch", "-e", "check rows=3"}, provider);
  EXPECT_EQ(0, json.status) << json.out;
  EXPECT_SHOWS(json,
               "{\"type\":\"check\",\"where\":\"-e #2\",\"id\":\"1\","
               "\"group\":\"Epoch\",\"passed\":\"3 rows\"}\n");

  // Each check that is not met is a failure naming the request and what
  // differed, and the run goes on.
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> providerArgs;
    std::vector<const char*> shown;
  };
  const Case failing[] = {
      {{"request Epoch", "check rows=2", "check column=2 value=Other row=1",
        "request Epoch_All", "check rows=1..", "check id=1 error"},
       provider,
       {"FAILED: -e #2: request 1 (Epoch): expected 2 rows, got 3 rows\n",
        "FAILED: -e #3: request 1 (Epoch): expected column 2 of row 1 "
        "holding \"Other\", got \"Epoch\"\n",
        "FAILED: -e #5: request 2 (Epoch_All): expected at least 1 row, got "
        "error rc 3\n",
        "FAILED: -e #6: request 1 (Epoch): expected an error answer, got 3 "
        "rows\n",
        "agent: 2 requests, 2 answered, 0 unanswered\n"
        "agent: result: FAILED (4 failures)\n"}},
      {{"request Epoch nowait", "check rows=3"},
       {"--delay", "300"},
       {"FAILED: -e #2: request 1 (Epoch): expected 3 rows, it is not "
        "answered yet (wait first)\n"}},
      {{"request Epoch timeout=0.2", "check error"},
       {"--silent", "Epoch"},
       {"FAILED: -e #2: request 1 (Epoch): expected an error answer, it was "
        "not answered\n"}},
  };
  for (const Case& c : failing) {
    std::vector<std::string> args;
    for (const std::string& l : c.lines) {
      args.push_back("-e");
      args.push_back(l);
    }
    Result f = runAgent(args, c.providerArgs);
    EXPECT_EQ(1, f.status) << f.out;
    for (const char* s : c.shown) EXPECT_SHOWS(f, s);
  }
}

TEST(AgentEndToEndTest, UnmetExpectationsFail) {
  struct Case {
    std::vector<std::string> lines;
    const char* shown;
  };
  const Case cases[] = {
      {{"expect taskresult"},
       "FAILED: -e #1: expected a task result, got provider data request "
       "268435456 (Epoch)\n"},
      {{"expect nothing timeout=1"},
       "FAILED: -e #1: expected nothing, got provider data request"},
      {{"expect any", "expect event timeout=0.2"},
       "FAILED: -e #2: expected an event, nothing came within 0.2 s\n"},
      {{"expect any", "expect close timeout=0.2"},
       "FAILED: -e #2: expected the connection to close, nothing came"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    for (const std::string& l : c.lines) {
      args.push_back("-e");
      args.push_back(l);
    }
    Result r = runAgent(args, {"--ask", "Epoch"});
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_SHOWS(r, c.shown);
  }
}

TEST(AgentEndToEndTest, MalformedMessagesFailUnlessExpected) {
  Result r = runAgent({}, {"--send", "<oops x=1>"});
  EXPECT_EQ(1, r.status);
  EXPECT_SHOWS(r,
               "<- malformed message (attribute value not quoted at offset "
               "8): <oops x=1>\n");
  EXPECT_SHOWS(r, "FAILED: unexpected malformed message\n");

  Result expected = runAgent({"-e", "expect any"}, {"--send", "<oops x=1>"});
  EXPECT_EQ(0, expected.status) << expected.out;
}

TEST(AgentEndToEndTest, WaitsForAProviderThatConnectsByItself) {
  std::string portFile = tempPath("port");
  unlink(portFile.c_str());
  Spawned agent = spawn({kAgent, "--wait", "--port-file", portFile, "-t", "10",
                         "-e", "request Epoch"});
  std::string port;
  for (int i = 0; i < 2000 && port.empty(); i++) {
    port = readFile(portFile);
    if (port.empty()) {
      timespec ts = {0, 5 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }
  ASSERT_FALSE(port.empty()) << "no port file";
  port.pop_back();  // newline
  Result provider = finish(spawn({kFake}, {"CP_PORT=" + port}));
  Result r = finish(agent);
  unlink(portFile.c_str());
  EXPECT_EQ(0, provider.status);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_SHOWS(r, "agent: listening on 127.0.0.1:" + port + "\n");
  EXPECT_SHOWS(r, "<- response to request 1 (Epoch): 3 rows\n");
  EXPECT_EQ(std::string::npos, r.out.find("exited")) << "no process to watch";
}

TEST(AgentEndToEndTest, ProviderGetsOnlyTheStandardDescriptors) {
  std::string log = tempPath("log");
  Result r = runAgent({"--provider-log", log}, {"--check-fds"});
  unlink(log.c_str());
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_SHOWS(r, "agent: provider connected\n");
}

TEST(AgentEndToEndTest, ProvidersThatNeverConnectOrNeverLeaveAreBounded) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<const char*> shown;
  };
  const Case cases[] = {
      {{kAgent, "-t", "0.5", "--", "/bin/sh", "-c", "sleep 20"},
       {"FAILED: no provider connected within 0.5 s\n",
        "was killed by signal 15 (Terminated), sent by the agent\n"}},
      {{kAgent, "--", "/bin/sh", "-c", "exit 4"},
       {"FAILED: provider exited before connecting\n",
        ") exited with status 4\n"}},
      {{kAgent, "-t", "0.5", "--", kFake, "--linger"},
       {"FAILED: provider did not close the connection within 0.5 s after "
        "shutdown\n",
        "FAILED: provider did not exit within 0.5 s\n", "sent by the agent\n"}},
  };
  for (const Case& c : cases) {
    Result r = finish(spawn(c.argv));
    EXPECT_EQ(1, r.status) << r.out;
    for (const char* s : c.shown) EXPECT_SHOWS(r, s);
    EXPECT_LT(r.seconds, 20);
  }
}

TEST(AgentEndToEndTest, UsageAndSetupErrorsHaveTheirOwnStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{"-e", "bogus", "--", kFake}, 2, "-e #1: unknown command 'bogus'"},
      {{}, 2, "no provider program given"},
      {{"--wait", "--", kFake}, 2, "exclude each other"},
      {{"-t", "0", "--", kFake}, 2, "bad timeout '0'"},
      {{"--port", "70000", "--", kFake}, 2, "bad port '70000'"},
      {{"-f", "/nonexistent/scenario", "--", kFake},
       2,
       "cannot read scenario file /nonexistent/scenario"},
      {{"--frobnicate"}, 2, "unknown option --frobnicate"},
      {{"--", "/nonexistent/provider"},
       3,
       "cannot start /nonexistent/provider"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{kAgent};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Result r = finish(spawn(argv));
    EXPECT_EQ(c.status, r.status) << c.message;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
  }
}

TEST(AgentEndToEndTest, SpeaksWithAProviderBuiltOnTheLibrary) {
  std::string scenario = tempPath("scenario");
  std::ofstream(scenario)
      << "# every kind of message, both ways\n"
         "expect request group=Epoch\n"
         "respond 'x<y' 2 | 3\n"
         "expect event group=Epoch\n"
         "connection 2\n"
         "started Epoch FAMUUID=\"a&b <c>\" op=EQ logop=AND REPUUID=def\n"
         "expect event group=Epoch\n"
         "request Epoch rsid=1 subnode=node1\n"
         "request Epoch_All\n"
         "task \"df -k\" user=root\n"
         "stopped Epoch shutting\n"
         "expect event\n";
  Result r = finish(
      spawn({kAgent, "-t", "10", "-f", scenario, "--", kLibraryProvider}));
  unlink(scenario.c_str());
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_SHOWS(r, "<- registration: protocol 6, single-threaded, 2 groups\n");
  EXPECT_SHOWS(r, "<- provider data request 268435456 (Epoch)\n");
  EXPECT_SHOWS(r, "     1    Epoch  2  x<y  0\n");
  EXPECT_SHOWS(r,
               "     1    1  FAMUUID=a&b <c> op EQ logOp AND  REPUUID=def\n");
  EXPECT_SHOWS(r,
               "<- response to request 1 (Epoch): 2 rows\n"
               "     row  1  2          3\n"
               "     1    1  a<b & \"c\"  line\\nbreak\n"
               "     2       node1\n");
  EXPECT_SHOWS(r, "<- response to request 2 (Epoch_All): error rc 3\n");
  EXPECT_SHOWS(r,
               "<- task result to request 3: rc 0\n"
               "     output 1: df -k  inst root\n"
               "     output 2: second <line>\n");
  EXPECT_SHOWS(r, "<- event (Epoch): error rc 1\n");
  EXPECT_SHOWS(r, ") exited with status 0\n");
}

TEST(AgentEndToEndTest, VersionIsTheProjectsAndStartsNothing) {
  Result r = finish(spawn({kAgent, "--version"}));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::string("cpci-agent ") + CPCI_PROJECT_VERSION + "\n", r.out);
  EXPECT_EQ("", r.err);
}

TEST(AgentEndToEndTest, HelpDocumentsTheScenarioLanguage) {
  Result r = finish(spawn({kAgent, "--help"}));
  EXPECT_EQ(0, r.status);
  for (const char* word :
       {"started GROUP", "stopped GROUP", "request GROUP", "task COMMAND",
        "connection ID", "respond ", "shutdown", "raw TEXT", "expect WHAT",
        "sleep SEC", "bench GROUP COUNT", "check [id=ID]", "--version",
        "Exit status", "Examples", "CP_TRACE_CONTROL=CTL",
        "CP_TRACE_FILE_MAX=SIZE", "SIGHUP", "A CI scenario"})
    EXPECT_SHOWS(r, word);
  // The example scenario, the indented lines at the end, is valid as it
  // stands.
  size_t at = r.out.find("A CI scenario");
  ASSERT_NE(std::string::npos, at);
  std::string scenario;
  for (const std::string& l : lines(r.out.substr(at)))
    if (l.compare(0, 2, "  ") == 0) scenario += l.substr(2) + "\n";
  ScenarioParser parser;
  std::vector<Command> commands;
  std::string error;
  EXPECT_TRUE(parser.parseText(scenario, "help", &commands, &error)) << error;
  EXPECT_EQ(12u, commands.size()) << scenario;
}

}  // namespace
