#include "platform/Trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/BaseServices.h"
#include "platform/TraceInternal.h"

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
    TRC_SetControlFile(nullptr);
    TRC_SetFileLimit(nullptr);
    TRC_SetFile(nullptr);
    TRC_SetClasses(nullptr);
    for (const char* name : {"trace.log", "trace.log.1", "renamed.log",
                             "other.log", "child.log", "control"})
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
    // The text of the classes in force reads back as them.
    ASSERT_TRUE(TRC_SetClasses(TRC_ClassesText(c.classes).c_str()));
    EXPECT_EQ(TRC_CurrentClasses(), c.classes);
  }
  EXPECT_EQ(TRC_ClassesText(TRC_DETAIL | TRC_ERROR), "error,detail");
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

// Whether the service's control thread runs in this process. With
// `blocksSignals`, also whether it blocks SIGHUP and SIGCHLD, which the
// program's own threads must receive.
bool TraceThreadRunning(bool* blocksSignals = nullptr) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    std::string task = std::string("/proc/self/task/") + e->d_name;
    if (ReadFile(task + "/comm") != "cpci-trace\n") continue;
    found = true;
    if (blocksSignals == nullptr) continue;
    std::string status = ReadFile(task + "/status");
    size_t at = status.find("SigBlk:");
    unsigned long long mask =
        at == std::string::npos
            ? 0
            : strtoull(status.c_str() + at + strlen("SigBlk:"), nullptr, 16);
    *blocksSignals = (mask & (1ull << (SIGHUP - 1))) != 0 &&
                     (mask & (1ull << (SIGCHLD - 1))) != 0;
  }
  closedir(dir);
  return found;
}

// Waits for `done`, checking every 20 ms, for at most 30 seconds: the
// control file is looked at about once a second, and the bound only catches
// a change that never comes.
template <typename Predicate>
bool WaitFor(Predicate done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Puts `text` in place as the control file in one step, as an editor
// saving a copy does, so no look finds it half-written.
void WriteControl(const std::string& path, const std::string& text) {
  std::string temporary = path + ".tmp";
  { std::ofstream(temporary) << text; }
  ASSERT_EQ(rename(temporary.c_str(), path.c_str()), 0);
}

TEST_F(TraceTest, ControlFileChangesTheClassesOfARunningProgram) {
  std::string control = dir_ + "/control";
  ASSERT_TRUE(WaitFor([] { return !TraceThreadRunning(); }));
  ASSERT_TRUE(TRC_SetClasses("error"));
  ASSERT_TRUE(TRC_SetControlFile(control.c_str()));
  EXPECT_TRUE(TraceThreadRunning());
  EXPECT_EQ(TRC_CurrentClasses(), TRC_ERROR);  // no file: the base classes
  TracedStatus(1);

  uint32_t generation = TRC_generation.load();
  WriteControl(control, "flow, state\nsecond line is ignored\n");
  EXPECT_TRUE(
      WaitFor([] { return TRC_CurrentClasses() == (TRC_FLOW | TRC_STATE); }));
  EXPECT_NE(TRC_generation.load(), generation);
  TracedStatus(2);
  // Checked once the thread has run: it starts with all signals blocked
  // whatever it is given, until its start-up sets the mask it was given.
  bool blocksSignals = false;
  EXPECT_TRUE(TraceThreadRunning(&blocksSignals));
  EXPECT_TRUE(blocksSignals);

  // The program's own setting waits while the file holds classes.
  ASSERT_TRUE(TRC_SetClasses("detail"));
  EXPECT_EQ(TRC_CurrentClasses(), TRC_FLOW | TRC_STATE);
  ASSERT_EQ(unlink(control.c_str()), 0);
  EXPECT_TRUE(WaitFor([] { return TRC_CurrentClasses() == TRC_DETAIL; }));
  TracedStatus(3);

  // Each change the file makes is recorded, whatever the classes.
  const std::string where = "trace control file " + control;
  EXPECT_EQ(
      ClassAndText(path_),
      (Lines{"error error 1", "detail always 1",
             "state trace classes now state,flow from " + where, "flow enter",
             "state state 2", "detail always 2", "flow exit rc=2",
             "state " + where + " is gone; trace classes now detail",
             "detail detail 3", "detail always 3"}));
  ASSERT_TRUE(TRC_SetControlFile(nullptr));
  EXPECT_TRUE(WaitFor([] { return !TraceThreadRunning(); }));
}

TEST_F(TraceTest, UnusableControlFileIsReportedOnceAndChangesNothing) {
  std::string control = dir_ + "/control";
  WriteControl(control, "state\n");
  ASSERT_TRUE(TRC_SetControlFile(control.c_str()));
  EXPECT_EQ(TRC_CurrentClasses(), TRC_STATE);  // read before the call returns
  const uint32_t generation = TRC_generation.load();
  Lines expected{"state trace classes now state from trace control file " +
                 control};

  WriteControl(control, "state,bogus\n");
  expected.push_back("error trace control file " + control +
                     ": state,bogus names an unknown class; classes unchanged");
  EXPECT_TRUE(WaitFor([&] { return ClassAndText(path_) == expected; }));

  // Put in place in one step, so that no look finds the file gone.
  std::string fifo = control + ".fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(rename(fifo.c_str(), control.c_str()), 0);
  expected.push_back("error cannot read trace control file " + control +
                     ": not a regular file; classes unchanged");
  EXPECT_TRUE(WaitFor([&] { return ClassAndText(path_) == expected; }));

  // Further looks at the same content report nothing more.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(ClassAndText(path_), expected);
  EXPECT_EQ(TRC_CurrentClasses(), TRC_STATE);
  EXPECT_EQ(TRC_generation.load(), generation);
  ASSERT_EQ(unlink(control.c_str()), 0);
  EXPECT_TRUE(WaitFor([] { return TRC_CurrentClasses() == TRC_ERROR; }));
}

TEST_F(TraceTest, FileLimitTextIsParsed) {
  struct Case {
    const char* text;
    bool accepted;
    uint64_t limit;
  };
  const uint64_t before = 777;
  const Case cases[] = {
      {"100", true, 100},
      {"4k", true, 4096},
      {"4K", true, 4096},
      {"3M", true, 3ull << 20},
      {"2G", true, 2ull << 30},
      {"0", true, 0},
      {"", true, 0},
      {nullptr, true, 0},
      {"12kb", false, before},
      {"k", false, before},
      {"-5", false, before},
      {" 5", false, before},
      {"1.5M", false, before},
      {"18446744073709551616", false, before},
      {"17179869184G", false, before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "NULL" : c.text);
    ASSERT_TRUE(TRC_SetFileLimit("777"));
    EXPECT_EQ(TRC_SetFileLimit(c.text), c.accepted);
    EXPECT_EQ(TRC_FileLimit(), c.limit);
  }
}

// Record `n` carries "r<n> " and then a body whose length depends on n.
size_t BodyLength(int n) { return n == 20 ? 3000 : (n % 5) * 120; }

void WriteNumbered(int n) {
  TRC_ENTER("numbered");
  TRC_ALWAYS(TRC_DETAIL, "r%d %s.", n, std::string(BodyLength(n), 'x').c_str());
}

// The numbers of the records in `path`, each checked to be whole.
std::vector<int> Numbers(const std::string& path) {
  std::vector<int> numbers;
  for (const std::string& line : SplitLines(ReadFile(path))) {
    Record r;
    int n = -1, end = 0;
    if (!ParseRecord(line, &r) ||
        sscanf(r.text.c_str(), "r%d %n", &n, &end) != 1 ||
        r.text.substr(static_cast<size_t>(end)) !=
            std::string(BodyLength(n), 'x') + ".") {
      ADD_FAILURE() << "not a whole record: " << line.substr(0, 200);
      continue;
    }
    numbers.push_back(n);
  }
  return numbers;
}

off_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST_F(TraceTest, RotationKeepsEachFileUnderTheLimit) {
  constexpr off_t kLimit = 2000;
  const std::string older = path_ + ".1";
  ASSERT_TRUE(TRC_SetFileLimit("2000"));
  int rotations = 0;
  std::vector<int> previous;
  for (int n = 0; n < 40; n++) {
    WriteNumbered(n);
    std::vector<int> current = Numbers(path_);
    ASSERT_FALSE(current.empty());
    if (current.front() != (previous.empty() ? 0 : previous.front())) {
      // Rotated for record n: the full file became FILE.1 whole, and n
      // would not have fitted in it.
      rotations++;
      EXPECT_EQ(current, std::vector<int>{n});
      EXPECT_EQ(Numbers(older), previous);
      EXPECT_GT(SizeOf(older) + SizeOf(path_), kLimit);
    }
    // A record longer than the limit fills a file of its own.
    if (BodyLength(n) < kLimit) {
      EXPECT_LE(SizeOf(path_), kLimit) << n;
    } else {
      EXPECT_EQ(current, std::vector<int>{n});
    }
    previous = current;
  }
  EXPECT_GE(rotations, 5);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Four threads write records of many lengths; the file passes its limit
// once on the way. Every record is in one of the two files, whole, once,
// and each thread's records in FILE.1 come before its records in FILE.
TEST_F(TraceTest, RotationUnderFourWritersLosesAndSplitsNoRecord) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 1500;
  auto bodyLength = [](int i) { return static_cast<size_t>((i % 7) * 300); };
  // The bodies alone come to about 5.4 MB, the headers add less than 10%:
  // with a limit of 60% of the bodies the file rotates exactly once.
  uint64_t bodies = 0;
  for (int i = 0; i < kRecords; i++) bodies += kThreads * bodyLength(i);
  const uint64_t limit = bodies * 6 / 10;
  ASSERT_TRUE(TRC_SetFileLimit(std::to_string(limit).c_str()));
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([t, bodyLength] {
      TRC_ENTER("writer");
      for (int i = 0; i < kRecords; i++) {
        std::string body(bodyLength(i), static_cast<char>('a' + t));
        TRC_ALWAYS(TRC_DETAIL, "t%d n%d %s.", t, i, body.c_str());
      }
    });
  }
  for (std::thread& w : writers) w.join();

  const std::string older = path_ + ".1";
  std::map<std::pair<int, int>, int> seen;
  std::vector<int> lastInOlder(kThreads, -1);
  std::vector<int> firstInNewer(kThreads, kRecords);
  for (const std::string& file : {older, path_}) {
    Lines lines = SplitLines(ReadFile(file));
    EXPECT_FALSE(lines.empty()) << file;
    for (const std::string& line : lines) {
      Record r;
      ASSERT_TRUE(ParseRecord(line, &r)) << line.substr(0, 200);
      int t = -1, i = -1, end = 0;
      ASSERT_EQ(sscanf(r.text.c_str(), "t%d n%d %n", &t, &i, &end), 2);
      ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kRecords);
      ASSERT_EQ(r.text.substr(static_cast<size_t>(end)),
                std::string(bodyLength(i), static_cast<char>('a' + t)) + ".");
      seen[{t, i}]++;
      if (file == older) {
        lastInOlder[t] = std::max(lastInOlder[t], i);
      } else {
        firstInNewer[t] = std::min(firstInNewer[t], i);
      }
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
  for (const auto& entry : seen) ASSERT_EQ(entry.second, 1);
  for (int t = 0; t < kThreads; t++) EXPECT_LT(lastInOlder[t], firstInNewer[t]);
  // Records under way when the file was moved may still land in it.
  EXPECT_LE(SizeOf(older), static_cast<off_t>(limit + kThreads * 4096));
  EXPECT_LE(SizeOf(path_), static_cast<off_t>(limit));
}

void ReopenOnHangup(int) { TRC_ReopenFile(); }

TEST_F(TraceTest, ReopenAfterRenameStartsAFileUnderTheName) {
  TRC_ENTER("reopenTest");
  TRC_ALWAYS(TRC_ERROR, "before");
  std::string renamed = dir_ + "/renamed.log";
  ASSERT_EQ(rename(path_.c_str(), renamed.c_str()), 0);
  TRC_ALWAYS(TRC_ERROR, "still to the old file");
  struct sigaction hangup = {}, old = {};
  hangup.sa_handler = ReopenOnHangup;
  sigemptyset(&hangup.sa_mask);
  ASSERT_EQ(sigaction(SIGHUP, &hangup, &old), 0);
  raise(SIGHUP);
  sigaction(SIGHUP, &old, nullptr);
  TRC_ALWAYS(TRC_ERROR, "after");
  EXPECT_EQ(ClassAndText(renamed),
            (Lines{"error before", "error still to the old file"}));
  EXPECT_EQ(ClassAndText(path_), Lines{"error after"});
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // While records go to standard error there is no file to reopen.
  ASSERT_TRUE(TRC_SetFile(nullptr));
  ASSERT_EQ(unlink(path_.c_str()), 0);
  TRC_ReopenFile();
  EXPECT_EQ(SizeOf(path_), -1);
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
  // The service starts a thread of its own only to watch a control file.
  EXPECT_EQ(TraceThreadRunning(), getenv("CP_TRACE_CONTROL") != nullptr);
  // The agent environment starts as a copy of the process environment and
  // leaves it alone when changed.
  EXPECT_STREQ(SVC_GetEnv("CPCI_SEEDED", nullptr), "from environ");
  SVC_PutEnv(strdup("CPCI_SEEDED=changed"));
  EXPECT_STREQ(SVC_GetEnv("CPCI_SEEDED", nullptr), "changed");
  EXPECT_STREQ(getenv("CPCI_SEEDED"), "from environ");
}

// Runs this program as a child with `classes` in CP_TRACE (none: unset)
// and the settings in `extra`.
int RunChild(const std::string& file, const char* classes,
             const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "CP_TRACE", 8) != 0) env.push_back(*e);
  }
  env.push_back("CPCI_TRACE_CHILD=1");
  env.push_back("CPCI_SEEDED=from environ");
  env.push_back("CP_TRACE_FILE=" + file);
  if (classes != nullptr) env.push_back(std::string("CP_TRACE=") + classes);
  env.insert(env.end(), extra.begin(), extra.end());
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
  for (const std::string& setting : extra) {
    if (setting == "CPCI_STDERR_CLOSED=1")
      posix_spawn_file_actions_addclose(&quiet, STDERR_FILENO);
  }
  pid_t pid;
  int spawned = posix_spawn(&pid, exe, &quiet, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

TEST_F(TraceTest, EnvironmentSettingsApplyFromStaticInitialisation) {
  std::string control = dir_ + "/control";
  std::string missing = dir_ + "/missing";
  struct Case {
    const char* classes;
    std::vector<std::string> extra;
    const char* controlLine;  // the control file's content, if any
    Lines expected;
  };
  const Case cases[] = {
      {"state,detail",
       {},
       nullptr,
       {"state static init", "detail child detail"}},
      {nullptr, {}, nullptr, {"error static init"}},
      {"bogus",
       {},
       nullptr,
       {"error CP_TRACE=bogus names an unknown class; tracing errors only",
        "error static init"}},
      {nullptr,
       {"CP_TRACE_FILE_MAX=12x"},
       nullptr,
       {"error CP_TRACE_FILE_MAX=12x is not a size; the trace file is not "
        "limited",
        "error static init"}},
      // The control file takes precedence over CP_TRACE from the start.
      {"error",
       {"CP_TRACE_CONTROL=" + control},
       "state,detail\n",
       {"state trace classes now state,detail from trace control file " +
            control,
        "state static init", "detail child detail"}},
      {"state",
       {"CP_TRACE_CONTROL=" + control},
       "bogus\n",
       {"error trace control file " + control +
            ": bogus names an unknown class; classes unchanged",
        "state static init"}},
      {"state",
       {"CP_TRACE_CONTROL=" + missing},
       nullptr,
       {"state static init"}},
  };
  std::string file = dir_ + "/child.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.classes == nullptr ? "unset" : c.classes);
    SCOPED_TRACE(c.extra.empty() ? "" : c.extra[0]);
    unlink(file.c_str());
    unlink(control.c_str());
    if (c.controlLine != nullptr) WriteControl(control, c.controlLine);
    EXPECT_EQ(RunChild(file, c.classes, c.extra), 0);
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

// ---- What the service does when its destination misbehaves ----

// Writes through the seam: a write of a record holding "slow" resolves its
// descriptor at once, as the kernel does on entry, and completes 300 ms
// later, so that it is still under way while other threads go on.
std::atomic<bool> slowWriteUnderWay{false};
ssize_t SlowWrite(int fd, const void* bytes, size_t length) {
  if (memmem(bytes, length, "slow", 4) == nullptr)
    return write(fd, bytes, length);
  int file = dup(fd);
  slowWriteUnderWay = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ssize_t n = write(file, bytes, length);
  close(file);
  return n;
}

// Restores the real write when a test ends, whatever it did.
struct WriteHookScope {
  explicit WriteHookScope(ssize_t (*hook)(int, const void*, size_t)) {
    trace_internal::writeHook = hook;
  }
  ~WriteHookScope() { trace_internal::writeHook = nullptr; }
};

// A record still being written when another thread rotates must be in the
// file before it becomes FILE.1: what lands there later is lost as soon as
// the next rotation replaces FILE.1.
TEST_F(TraceTest, NothingLandsInFileOneAfterItWasMoved) {
  WriteHookScope hook(SlowWrite);
  ASSERT_TRUE(TRC_SetFileLimit("2000"));
  {
    TRC_ENTER("firstWriter");
    TRC_ALWAYS(TRC_ERROR, "first record");  // an empty file never rotates
  }
  slowWriteUnderWay = false;
  std::thread slow([] {
    TRC_ENTER("slowWriter");
    TRC_ALWAYS(TRC_ERROR, "slow record");
  });
  while (!slowWriteUnderWay)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    TRC_ENTER("fastWriter");
    std::string body(3000, 'x');  // past the limit: rotates at once
    TRC_ALWAYS(TRC_ERROR, "%s", body.c_str());
  }
  const std::string older = path_ + ".1";
  std::string moved = ReadFile(older);
  slow.join();
  EXPECT_NE(moved.find("slow record"), std::string::npos);
  EXPECT_EQ(ReadFile(older), moved);
}

// A full disk: the first write takes part of the record, the next fails.
int cutsLeft = 0;
ssize_t FullDiskWrite(int fd, const void* bytes, size_t length) {
  if (cutsLeft == 0) return write(fd, bytes, length);
  if (cutsLeft-- == 2) return write(fd, bytes, length < 20 ? length : 20);
  errno = ENOSPC;
  return -1;
}

TEST_F(TraceTest, RecordCutShortStillEndsItsLine) {
  TRC_ENTER("fullDisk");
  {
    WriteHookScope hook(FullDiskWrite);
    cutsLeft = 2;  // the record's 20 bytes, then its newline fails too
    TRC_ALWAYS(TRC_ERROR, "cut short by a full disk");
    TRC_ALWAYS(TRC_ERROR, "after the disk had room again");
  }
  Lines lines = SplitLines(ReadFile(path_));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 20u);
  Record r;
  ASSERT_TRUE(ParseRecord(lines[1], &r)) << lines[1];
  EXPECT_EQ(r.text, "after the disk had room again");
}

TEST_F(TraceTest, FailingRotationIsTriedAboutOnceASecond) {
  TRC_ENTER("rotationTrouble");
  const std::string older = path_ + ".1";
  ASSERT_EQ(mkdir(older.c_str(), 0700), 0);  // FILE.1 cannot be replaced
  ASSERT_TRUE(TRC_SetFileLimit("500"));
  std::string body(100, 'r');
  uint64_t before = trace_internal::RotationAttempts();
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; i++)
    TRC_ALWAYS(TRC_DETAIL, "%d %s", i, body.c_str());
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
          .count();
  uint64_t tried = trace_internal::RotationAttempts() - before;
  EXPECT_GE(tried, 1u);
  EXPECT_LE(tried, static_cast<uint64_t>(seconds) + 2);
  int reports = 0;
  for (const std::string& line : ClassAndText(path_))
    reports += line.find("cannot rotate trace file") != std::string::npos;
  EXPECT_EQ(reports, 1);

  // Once FILE.1 can be replaced again, the next try rotates.
  ASSERT_EQ(rmdir(older.c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  TRC_ALWAYS(TRC_DETAIL, "rotated");
  EXPECT_EQ(ClassAndText(path_), Lines{"detail rotated"});
}

// A reader that went away from a pipe costs the record, never the process.
TEST_F(TraceTest, RecordToAPipeWithoutReaderRaisesNoSignal) {
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeEnds[0]);
    dup2(pipeEnds[1], STDERR_FILENO);
    if (!TRC_SetFile(nullptr)) _exit(3);
    TRC_ENTER("pipeWriter");
    TRC_ALWAYS(TRC_ERROR, "nobody reads this");
    sigset_t pending, mask;
    sigpending(&pending);
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    // No SIGPIPE left waiting, and the mask as it was.
    _exit(sigismember(&pending, SIGPIPE) || sigismember(&mask, SIGPIPE) ? 4
                                                                        : 0);
  }
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

// A program started with standard error closed: the trace file must not
// take its number, or the program's own writes to descriptor 2 would go
// into it.
TEST(TraceChild, StandardErrorStaysClosed) {
  if (!IsTraceChild() || getenv("CPCI_STDERR_CLOSED") == nullptr)
    GTEST_SKIP() << "runs only as a child started without standard error";
  TRC_ENTER("withoutStderr");
  TRC_ALWAYS(TRC_ERROR, "to the file");
  EXPECT_EQ(fcntl(STDERR_FILENO, F_GETFD), -1);
}

TEST_F(TraceTest, FilesOfTheServiceNeverTakeStandardNumbers) {
  std::string file = dir_ + "/child.log";
  EXPECT_EQ(RunChild(file, "error", {"CPCI_STDERR_CLOSED=1"}), 0);
  Lines lines = ClassAndText(file);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "error to the file"),
            lines.end());
}

TEST_F(TraceTest, OverlongControlLineIsRefused) {
  std::string control = dir_ + "/control";
  WriteControl(control, "state," + std::string(300, ' ') + "flow\n");
  ASSERT_TRUE(TRC_SetClasses("error"));
  ASSERT_TRUE(TRC_SetControlFile(control.c_str()));
  EXPECT_EQ(TRC_CurrentClasses(), TRC_ERROR);
  EXPECT_EQ(ClassAndText(path_),
            Lines{"error trace control file " + control +
                  ": its first line is longer than 255 bytes; classes "
                  "unchanged"});
  // 255 bytes and its line end are read whole.
  WriteControl(control, "state" + std::string(250, ' ') + "\r\n");
  EXPECT_TRUE(WaitFor([] { return TRC_CurrentClasses() == TRC_STATE; }));
}

TEST_F(TraceTest, FailedReopenIsRecordedByTheNextCall) {
  std::string renamed = dir_ + "/renamed.log";
  ASSERT_EQ(rename(path_.c_str(), renamed.c_str()), 0);
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);  // the name cannot be opened
  TRC_ReopenFile();
  TracedVoid();
  ASSERT_EQ(rmdir(path_.c_str()), 0);
  Lines lines = ClassAndText(renamed);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("error cannot reopen trace file " + path_, 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1], "error void error");
}

}  // namespace
