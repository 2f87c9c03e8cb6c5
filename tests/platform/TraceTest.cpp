#include "platform/Trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/BaseServices.h"

extern char** environ;

TRC_DEFINE_UNIT("TraceTest.cpp");

namespace {

// One parsed record line.
struct Record {
  std::string time, unit, function, cls, text;
  long thread = 0;
  int line = 0;
};

bool IsTimestamp(const std::string& t) {
  const char* shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (t.size() != strlen(shape)) return false;
  for (size_t i = 0; i < t.size(); i++) {
    bool ok = shape[i] == 'd' ? isdigit(static_cast<unsigned char>(t[i]))
                              : t[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Splits "<time> <thread> <unit> <function>:<line> <class> <text>".
bool ParseRecord(const std::string& line, Record* r) {
  std::istringstream in(line);
  std::string thread, where;
  if (!(in >> r->time >> thread >> r->unit >> where >> r->cls)) return false;
  if (in.get() != ' ') return false;
  std::getline(in, r->text);
  size_t colon = where.rfind(':');
  if (colon == std::string::npos || !IsTimestamp(r->time)) return false;
  r->function = where.substr(0, colon);
  r->thread = atol(thread.c_str());
  r->line = atoi(where.c_str() + colon + 1);
  return r->thread > 0 && r->line > 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "class text" of every record line, for comparing what was written.
std::vector<std::string> ClassAndText(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& line : SplitLines(ReadFile(path))) {
    Record r;
    out.push_back(ParseRecord(line, &r) ? r.cls + " " + r.text
                                        : "unparsed: " + line);
  }
  return out;
}

using Lines = std::vector<std::string>;

// A traced function with a record of each class and a status result.
int TracedStatus(int rc) {
  TRC_ENTER("Traced::status");
  TRC_LOG(TRC_DETAIL, "detail %d\n", rc);
  TRC_LOG(TRC_STATE, "state %d\n", rc);
  TRC_LOG(TRC_ERROR, "error %d\n", rc);
  TRC_ALWAYS(TRC_DETAIL, "always %d\n", rc);
  TRC_RETURN(rc);
}

void TracedVoid() {
  TRC_ENTER("tracedVoid");
  TRC_LOG(TRC_ERROR, "void error");
}

// Changes the classes in the middle of its own call when asked.
void LogsAfterChange(const char* change) {
  TRC_ENTER("logsAfterChange");
  if (change != nullptr) TRC_SetClasses(change);
  TRC_LOG(TRC_ERROR, "after");
}

void Dumps(const void* buffer, int length, const char* header) {
  TRC_ENTER("dumps");
  TRC_DUMP(buffer, length, header, 5);
}

// Sends records to a fresh file in a private directory.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/trace_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/trace.log";
    ASSERT_TRUE(TRC_SetFile(path_.c_str()));
  }
  void TearDown() override {
    TRC_SetFile(nullptr);
    TRC_SetClasses(nullptr);
    for (const char* name : {"trace.log", "other.log", "child.log"})
      unlink((dir_ + "/" + name).c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, path_;
};

TEST_F(TraceTest, RecordCarriesTimeThreadUnitFunctionLineAndClass) {
  TRC_ENTER("layoutTest");
  const int line = __LINE__ + 1;
  TRC_ALWAYS(TRC_ERROR, "hello %s", "world");
  Lines lines = SplitLines(ReadFile(path_));
  ASSERT_EQ(lines.size(), 1u);
  Record r;
  ASSERT_TRUE(ParseRecord(lines[0], &r)) << lines[0];
  EXPECT_EQ(r.thread, syscall(SYS_gettid));
  EXPECT_EQ(r.unit, "TraceTest.cpp");
  EXPECT_EQ(r.function, "layoutTest");
  EXPECT_EQ(r.line, line);
  EXPECT_EQ(r.cls, "error");
  EXPECT_EQ(r.text, "hello world");
  tm utc = {};
  ASSERT_NE(strptime(r.time.c_str(), "%Y-%m-%dT%H:%M:%S", &utc), nullptr);
  EXPECT_LT(labs(static_cast<long>(timegm(&utc) - time(nullptr))), 60);
}

TEST_F(TraceTest, ForkedChildRecordsItsOwnThread) {
  TRC_ENTER("forkTest");
  TRC_ALWAYS(TRC_ERROR, "parent");  // the parent's id is now known
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TRC_ALWAYS(TRC_ERROR, "child");
    _exit(0);
  }
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  Lines lines = SplitLines(ReadFile(path_));
  ASSERT_EQ(lines.size(), 2u);
  Record r;
  ASSERT_TRUE(ParseRecord(lines[1], &r));
  EXPECT_EQ(r.text, "child");
  EXPECT_EQ(r.thread, child);
}

TEST_F(TraceTest, ClassesSelectTheRecordsWritten) {
  struct Case {
    const char* classes;
    Lines expected;
  };
  const Case cases[] = {
      {nullptr, {"error error 7", "detail always 7"}},
      {"none", {"detail always 7"}},
      {"state,flow",
       {"flow enter", "state state 7", "detail always 7", "flow exit rc=7"}},
      {"all",
       {"flow enter", "detail detail 7", "state state 7", "error error 7",
        "detail always 7", "flow exit rc=7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.classes == nullptr ? "default" : c.classes);
    ASSERT_TRUE(TRC_SetFile(nullptr));
    unlink(path_.c_str());
    ASSERT_TRUE(TRC_SetFile(path_.c_str()));
    ASSERT_TRUE(TRC_SetClasses(c.classes));
    EXPECT_EQ(TracedStatus(7), 7);
    EXPECT_EQ(ClassAndText(path_), c.expected);
  }
}

TEST_F(TraceTest, ExitWithoutValueIsPlainExit) {
  ASSERT_TRUE(TRC_SetClasses("all"));
  TracedVoid();
  EXPECT_EQ(ClassAndText(path_),
            (Lines{"flow enter", "error void error", "flow exit"}));
}

TEST_F(TraceTest, ClassesTextIsParsed) {
  struct Case {
    const char* text;
    bool accepted;
    unsigned classes;
  };
  const unsigned before = TRC_FLOW;
  const Case cases[] = {
      {"error", true, TRC_ERROR},
      {"ERROR, Flow", true, TRC_ERROR | TRC_FLOW},
      {" state , detail ", true, TRC_STATE | TRC_DETAIL},
      {"error,,flow", true, TRC_ERROR | TRC_FLOW},
      {"all", true, TRC_ERROR | TRC_STATE | TRC_FLOW | TRC_DETAIL},
      {"none", true, 0},
      {"", true, TRC_ERROR},
      {nullptr, true, TRC_ERROR},
      {"error,bogus", false, before},
      {"errors", false, before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "NULL" : c.text);
    ASSERT_TRUE(TRC_SetClasses("flow"));
    uint32_t generation = TRC_generation.load();
    EXPECT_EQ(TRC_SetClasses(c.text), c.accepted);
    EXPECT_EQ(TRC_CurrentClasses(), c.classes);
    EXPECT_EQ(TRC_generation.load() != generation, c.accepted);
  }
}

TEST_F(TraceTest, SettingsChangeTakesEffectAtTheNextCall) {
  ASSERT_TRUE(TRC_SetClasses("none"));
  LogsAfterChange(nullptr);  // caches the empty flag word
  EXPECT_EQ(ClassAndText(path_), Lines{});
  ASSERT_TRUE(TRC_SetClasses("error"));
  LogsAfterChange("none");  // its flag word was fetched before the change
  EXPECT_EQ(ClassAndText(path_), Lines{"error after"});
  LogsAfterChange(nullptr);
  EXPECT_EQ(ClassAndText(path_), Lines{"error after"});
}

TEST_F(TraceTest, TextKeepsItsNewlinesAndLength) {
  TRC_ENTER("textTest");
  std::string longText(5000, 'x');
  TRC_ALWAYS(TRC_STATE, "line one\nline two\n");
  TRC_ALWAYS(TRC_STATE, "%s|", longText.c_str());
  Lines lines = SplitLines(ReadFile(path_));
  ASSERT_EQ(lines.size(), 3u);
  Record r;
  ASSERT_TRUE(ParseRecord(lines[0], &r));
  EXPECT_EQ(r.text, "line one");
  EXPECT_EQ(lines[1], "line two");
  ASSERT_TRUE(ParseRecord(lines[2], &r));
  EXPECT_EQ(r.text, longText + "|");
}

TEST_F(TraceTest, DumpShowsHeaderThenBytesAsText) {
  ASSERT_TRUE(TRC_SetClasses("detail"));
  const char bytes[] = "<a x=\"1\"/>\n\x01\xff\\\t";
  Dumps(bytes, sizeof bytes - 1, "send on socket %d \n");
  std::string all = ReadFile(path_);
  size_t at = all.find(" dumps:");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(all.substr(all.find(" detail ", at)),
            " detail send on socket 5 \n<a x=\"1\"/>\n\\x01\\xff\\\\\t\n");
  Dumps(bytes, 0, "receive on socket %d");
  EXPECT_EQ(ClassAndText(path_).back(), "detail receive on socket 5");

  ASSERT_TRUE(TRC_SetClasses("error,state,flow"));
  unlink(path_.c_str());
  ASSERT_TRUE(TRC_SetFile(path_.c_str()));
  Dumps(bytes, sizeof bytes - 1, "send on socket %d \n");
  EXPECT_EQ(ClassAndText(path_), (Lines{"flow enter", "flow exit"}));
}

// True when some descriptor of this process is open on `path` with
// FD_CLOEXEC set; false when one lacks it.
bool OpenedCloseOnExec(const std::string& path, bool* found) {
  char want[PATH_MAX];
  if (realpath(path.c_str(), want) == nullptr) return false;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool all = true;
  *found = false;
  while (dirent* e = readdir(dir)) {
    char link[PATH_MAX];
    std::string name = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(name.c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    if (strcmp(link, want) != 0) continue;
    *found = true;
    if (!(fcntl(atoi(e->d_name), F_GETFD) & FD_CLOEXEC)) all = false;
  }
  closedir(dir);
  return all;
}

TEST_F(TraceTest, FileIsAppendedPrivateAndCloseOnExec) {
  TRC_ENTER("fileTest");
  std::string other = dir_ + "/other.log";
  { std::ofstream(other) << "kept\n"; }
  ASSERT_TRUE(TRC_SetFile(other.c_str()));
  TRC_ALWAYS(TRC_ERROR, "appended");
  Lines lines = SplitLines(ReadFile(other));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "kept");
  bool found = false;
  EXPECT_TRUE(OpenedCloseOnExec(other, &found));
  EXPECT_TRUE(found);

  ASSERT_TRUE(TRC_SetFile(path_.c_str()));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_FALSE(TRC_SetFile((dir_ + "/missing/dir.log").c_str()));
  TRC_ALWAYS(TRC_ERROR, "still here");
  EXPECT_EQ(ClassAndText(path_), Lines{"error still here"});
}

// Several threads write records of many lengths while another moves the
// destination between two files: each record arrives whole, exactly once.
TEST_F(TraceTest, ConcurrentRecordsStayWholeWhileFileChanges) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 1500;
  std::string other = dir_ + "/other.log";
  std::atomic<bool> writing{true};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([t] {
      TRC_ENTER("writer");
      for (int i = 0; i < kRecords; i++) {
        std::string body(static_cast<size_t>((i % 7) * 300), 'a' + t);
        TRC_ALWAYS(TRC_DETAIL, "t%d n%d %s.", t, i, body.c_str());
      }
    });
  }
  std::thread switcher([&] {
    for (int i = 0; writing.load(); i++)
      ASSERT_TRUE(TRC_SetFile(i % 2 ? path_.c_str() : other.c_str()));
  });
  for (std::thread& w : writers) w.join();
  writing = false;
  switcher.join();

  std::map<std::pair<int, int>, int> seen;
  for (const std::string& file : {path_, other}) {
    for (const std::string& line : SplitLines(ReadFile(file))) {
      Record r;
      ASSERT_TRUE(ParseRecord(line, &r)) << line.substr(0, 200);
      int t = -1, i = -1, end = 0;
      ASSERT_EQ(sscanf(r.text.c_str(), "t%d n%d %n", &t, &i, &end), 2);
      std::string expected(static_cast<size_t>((i % 7) * 300), 'a' + t);
      ASSERT_EQ(r.text.substr(static_cast<size_t>(end)), expected + ".");
      seen[{t, i}]++;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
  for (const auto& entry : seen) ASSERT_EQ(entry.second, 1);
}

// The settings are read from the environment on first use, also when that
// first use comes from a static initialiser: a child run of this program
// traces from the constructor of a global object.
bool IsTraceChild() { return getenv("CPCI_TRACE_CHILD") != nullptr; }

struct TracesDuringStaticInit {
  TracesDuringStaticInit() {
    if (!IsTraceChild()) return;
    TRC_ENTER("TracesDuringStaticInit");
    TRC_LOG(TRC_STATE, "static init");
    TRC_LOG(TRC_ERROR, "static init");
  }
} tracesDuringStaticInit;

TEST(TraceChild, WritesWithSettingsFromEnvironment) {
  if (!IsTraceChild()) GTEST_SKIP() << "runs only as a child";
  TRC_ENTER("child");
  TRC_LOG(TRC_DETAIL, "child detail");
  // The agent environment starts as a copy of the process environment and
  // leaves it alone when changed.
  EXPECT_STREQ(SVC_GetEnv("CPCI_SEEDED", nullptr), "from environ");
  SVC_PutEnv(strdup("CPCI_SEEDED=changed"));
  EXPECT_STREQ(SVC_GetEnv("CPCI_SEEDED", nullptr), "changed");
  EXPECT_STREQ(getenv("CPCI_SEEDED"), "from environ");
}

// Runs this program as a child with `classes` in CP_TRACE (none: unset).
int RunChild(const std::string& file, const char* classes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "CP_TRACE", 8) != 0) env.push_back(*e);
  }
  env.push_back("CPCI_TRACE_CHILD=1");
  env.push_back("CPCI_SEEDED=from environ");
  env.push_back("CP_TRACE_FILE=" + file);
  if (classes != nullptr) env.push_back(std::string("CP_TRACE=") + classes);
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  char exe[] = "/proc/self/exe";
  char filter[] = "--gtest_filter=TraceChild.*";
  char* argv[] = {exe, filter, nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY,
                                   0);
  pid_t pid;
  int spawned = posix_spawn(&pid, exe, &quiet, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

TEST_F(TraceTest, EnvironmentSettingsApplyFromStaticInitialisation) {
  struct Case {
    const char* classes;
    Lines expected;
  };
  const Case cases[] = {
      {"state,detail", {"state static init", "detail child detail"}},
      {nullptr, {"error static init"}},
      {"bogus",
       {"error CP_TRACE=bogus names an unknown class; tracing errors only",
        "error static init"}},
  };
  std::string file = dir_ + "/child.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.classes == nullptr ? "unset" : c.classes);
    unlink(file.c_str());
    EXPECT_EQ(RunChild(file, c.classes), 0);
    EXPECT_EQ(ClassAndText(file), c.expected);
  }
}

TEST(TraceBuildInfo, HoldsInformationThenCommentTexts) {
  const char* const* info = TRC_BuildInfo();
  int count = 0;
  while (info[count] != nullptr) count++;
  EXPECT_EQ(count, 18 + 7);
  EXPECT_STREQ(info[1], "Component: vxr");
}

}  // namespace
