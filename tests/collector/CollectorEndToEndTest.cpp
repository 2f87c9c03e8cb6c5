// The collector as a whole: gm_omx_client runs under cpci-agent (playing
// the agent) with a fake collection script whose behaviour each test sets
// through FAKE_* variables, which reach the script through the collector.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "JsonValue.h"
#include "TempDir.h"

// Each test sets variables in a map, plays a list of agent commands and starts the agent and the
// collector as real processes in a temporary directory. The results come from the agent's JSON
// lines, the collector's trace file, the fake script's log and the contents of the cache
// directory. run() gathers the first three into an Outcome, and runClean() adds the checks for
// clean exits and an empty cache directory. The variables must be set before the run, because the
// environment is built when the process is spawned. Neither log is removed between runs of one
// test, so tests that count trace records empty the trace file first.
extern char** environ;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Row = std::vector<std::string>;

namespace {

// The length matters: the tests below expect a FAMUUID of 31 characters to be refused and one of
// 60 to be cut to 50, so 36 passes through unchanged.
const char kFam[] = "6f1c2a7e-0000-4000-8000-000000000001";  // 36 characters
// The doubled backslash leaves the two characters \n in the variable. The script's printf %b turns
// them into the line end, so no real newline has to travel through the environment.
const char kEpochLine[] = "1;2;3;4;5;6;7;8;9\\n";
const Row kEpochRow = {"1", "2", "3", "4", "5", "6", "7", "8", "9"};
// Twelve values make one full row of Epoch_All or Packet_References, against nine for Epoch.
const char kTwelveLine[] = "a;b;c;d;e;f;g;h;i;j;k;l\\n";
const Row kTwelveRow = {"a", "b", "c", "d", "e", "f",
                        "g", "h", "i", "j", "k", "l"};

// Logs its arguments and its input, leaves $FAKE_ROWS (printf %b) as the
// cache file or, with FAKE_ROWS unset, no cache file at all (with FAKE_KEEP
// set, the cache file as it finds it), runs $FAKE_EXTRA and exits with
// $FAKE_STATUS.
const char kFakeScript[] = R"(#!/bin/sh
case $1 in
get_epoch) name=epoch ;;
get_one_epoch) name=epochdp ;;
list_one_pkt) name=pktref ;;
esac
out=${GM_CACHE_HOME%/}/$name$2.log
# One write per line, so that scripts run side by side never interleave.
line=; for a in "$@"; do line="$line[$a]"; done
printf '%s\n' "$line" >> "$FAKE_LOG"
if [ $name = pktref ]; then cat "$out" > "$FAKE_LOG.input"; fi
if [ -n "${FAKE_KEEP:-}" ]; then :
elif [ "${FAKE_ROWS+set}" = set ]; then printf '%b' "$FAKE_ROWS" > "$out"
else rm -f "$out"; fi
eval "${FAKE_EXTRA:-}"
exit "${FAKE_STATUS:-0}"
)";

// What one run of the agent showed.
struct Outcome {
  // Stays -1 when the agent was ended by a signal or could not be spawned, so a comparison with 0
  // also catches those two cases.
  int agentStatus = -1;
  // One entry per line of the agent's output, in the order written.
  std::vector<JsonValue> events;
  std::string trace;      // the collector's trace records
  std::string scriptLog;  // one line of bracketed arguments per script run

  // Returns the first match only, so a second answer to the same id would go unnoticed here. An
  // empty `id` matches every event of the type. The pointer leads into `events` and is valid only
  // while this Outcome lives unchanged.
  const JsonValue* find(const std::string& type,
                        const std::string& id = "") const {
    for (const JsonValue& e : events)
      if (e["type"].text == type && (id.empty() || e["id"].text == id))
        return &e;
    return nullptr;
  }
  // The error code of the answer to request `id`, "" for data, "none"
  // when there was no answer.
  std::string rc(const std::string& id) const {
    const JsonValue* r = find("response", id);
    if (r == nullptr) return "none";
    // The agent writes a code as a number, or as the text the provider
    // sent when that is not one.
    const JsonValue& rc = (*r)["rc"];
    // The cast to an integer gives "3"; std::to_string on the double itself would give "3.000000"
    // and match no expected code.
    if (rc.kind == JsonValue::kNumber)
      return std::to_string(static_cast<long long>(rc.number));
    return rc.text;
  }
  // The result is empty for no answer, for an error answer and for a data answer without rows
  // alike. A test that must tell these apart also checks rc().
  std::vector<Row> rows(const std::string& id) const {
    std::vector<Row> out;
    const JsonValue* r = find("response", id);
    if (r == nullptr) return out;
    for (const JsonValue& row : (*r)["rows"].items) {
      out.emplace_back();
      for (const JsonValue& v : row.items) out.back().push_back(v.text);
    }
    return out;
  }
  // The collector's own exit status as the agent reports it, or -1 when there is no exit event or
  // its status is null. It is separate from agentStatus: the agent can succeed while the collector
  // fails, and the reverse.
  int providerStatus() const {
    const JsonValue* e = find("exit");
    return e == nullptr || (*e)["status"].isNull()
               ? -1
               : static_cast<int>((*e)["status"].number);
  }
  // The agent's own verdict on the run. An absent summary counts as failure, so an agent that
  // stopped early cannot pass.
  bool ok() const {
    const JsonValue* s = find("summary");
    return s != nullptr && (*s)["ok"].boolean;
  }
};

// Runs `program` with `argv` and `env`, output to `out` and `err`; returns
// its wait status.
int spawnAndWait(const std::vector<std::string>& argv,
                 const std::vector<std::string>& env, const std::string& out,
                 const std::string& err) {
  // The arrays hold pointers into the caller's strings, which must not change until posix_spawn
  // has returned. The const_cast is needed only for the C signature.
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  // Both arrays must end in a null pointer, which is how the new program finds their end.
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so that no spawned program can wait on the terminal of
  // the test run.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC matters for tests that spawn several times with the same file names: each run must
  // show only its own output.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  // posix_spawn returns the error number instead of setting errno. It does no PATH search, so
  // args[0] has to be a path.
  int rc =
      posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The value -1 does not read as a normal exit, so callers that test WIFEXITED treat a failed
  // spawn as a failed program.
  if (rc != 0) return -1;
  int status = 0;
  // A signal that arrives in the test process can interrupt the wait. Without the retry, the
  // status would still be 0 and look like success.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The names in `dir`, without "." and "..".
std::vector<std::string> cacheEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // The marker entry makes an "is empty" check fail when the directory cannot be read. An empty
  // list would let it pass.
  if (d == nullptr) return {"<cannot list>"};
  while (dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

// `text` as one double-quoted word of a scenario line.
std::string scenarioQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Every test gets its own temporary tree: `cache` for the cache files, `vh` as the install root
// with the fake script in it, and trace.log and script.log beside them. SetUp() fills env_ with a
// working configuration, and a test changes only the entries it is about.
class CollectorEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() also keeps the test body from running, so no test tries to spawn an empty
    // path.
    if (std::string(CPCI_AGENT_PATH).empty())
      GTEST_SKIP() << "cpci-agent is not built";
    cache_ = dir_.file("cache");
    ASSERT_EQ(mkdir(cache_.c_str(), 0700), 0);
    ASSERT_TRUE(dir_.makeDirs("vh/sol286/qv/bin"));
    // This is the path below VORNEHOME at which the trace shows the collector running its script.
    // The execute bits are needed, as the script is started as a program.
    dir_.write("vh/sol286/qv/bin/unix_wrap", kFakeScript, 0755);
    env_["VORNEHOME"] = dir_.file("vh");
    // Ends in a slash here; the form without one has its own test below.
    env_["GM_CACHE_HOME"] = cache_ + "/";
    env_["CP_TRACE"] = "all";
    env_["CP_TRACE_FILE"] = dir_.file("trace.log");
    // The script appends to this file and derives the names of its side files from it, such as
    // script.log.input and script.log.child.
    env_["FAKE_LOG"] = dir_.file("script.log");
  }

  // The environment for the agent and, through it, the collector and the
  // script: the test's own without the variables the collector reads,
  // then env_ (an unset optional removes the variable).
  std::vector<std::string> environment() const {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      // The comparisons with a length match prefixes, so CP_TRACE also covers CP_TRACE_FILE and
      // CP_TRACE_CONTROL. Dropping these keeps settings of the developer's shell from changing a
      // test.
      if (name == "CP_PORT" || name == "VORNEHOME" ||
          name.compare(0, 8, "CP_TRACE") == 0 ||
          name.compare(0, 3, "GM_") == 0 || name.compare(0, 5, "FAKE_") == 0)
        continue;
      out.push_back(entry);
    }
    // Names put into env_ must belong to the groups dropped above, or the variable would appear
    // twice in the list. An empty optional is simply left out, which is enough because the
    // inherited value is already gone.
    for (const auto& [name, value] : env_)
      if (value) out.push_back(name + "=" + *value);
    return out;
  }

  // Plays `scenario` against the collector.
  Outcome run(const std::vector<std::string>& scenario,
              const std::vector<std::string>& options = {}) {
    // The test's own options follow the defaults and come before the scenario, one -e per line.
    // What stands after "--" is the program for the agent to start.
    std::vector<std::string> argv = {CPCI_AGENT_PATH, "--json", "-t", "20"};
    argv.insert(argv.end(), options.begin(), options.end());
    for (const std::string& line : scenario) {
      argv.push_back("-e");
      argv.push_back(line);
    }
    argv.push_back("--");
    argv.push_back(GM_OMX_CLIENT_PATH);
    std::string out = dir_.file("agent.out");
    int status = spawnAndWait(argv, environment(), out, dir_.file("agent.err"));
    Outcome outcome;
    outcome.agentStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(readFile(out));
    for (std::string line; std::getline(lines, line);) {
      JsonValue value;
      // This has to be EXPECT: ASSERT returns from the function without a value and cannot be used
      // in one that returns an Outcome. A line that fails to parse still adds an entry.
      EXPECT_TRUE(JsonValue::parse(line, &value)) << line;
      outcome.events.push_back(value);
    }
    // readFile() gives the text "<missing>" for a file that does not exist. It is left in `trace`,
    // where it matches none of the records looked for.
    outcome.trace = readFile(dir_.file("trace.log"));
    outcome.scriptLog = readFile(dir_.file("script.log"));
    // A script that never ran leaves no log. Turning the marker into an empty string lets tests
    // compare with "" to show that nothing was started.
    if (outcome.scriptLog == "<missing>") outcome.scriptLog.clear();
    return outcome;
  }

  // Plays `scenario` and expects a clean run of the agent and the
  // collector; the cache directory must be empty afterwards.
  Outcome runClean(const std::vector<std::string>& scenario) {
    // The run uses no extra options. Tests that end the connection in another way call run() with
    // their own and repeat the checks that still apply.
    Outcome outcome = run(scenario);
    EXPECT_EQ(outcome.agentStatus, 0) << readFile(dir_.file("agent.out"));
    EXPECT_EQ(outcome.providerStatus(), 0);
    // Covers both directions: the input file written for a request and the cache file the script
    // left must be gone. Tests that plant something in the directory and then call this also show
    // that the collector removed it.
    EXPECT_THAT(cacheEntries(cache_), ElementsAre());
    return outcome;
  }

  TempDir dir_;
  std::string cache_;
  // Passed to the agent at each run and kept between runs, so a loop over cases must reset
  // whatever the previous case has set.
  std::map<std::string, std::optional<std::string>> env_;
};

// ---- The decision table: script status by group ----

struct DecisionCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must be unique within its suite.
  const char* name;
  const char* group;
  int status;
  const char* rows;  // the script's cache file, or null for none
  const char* rc;    // "" for a data answer
  // Compared for error answers too, where it is empty: an error code must not come with rows.
  std::vector<Row> answer;
};

// GoogleTest finds this by argument lookup, so it has to stand in the namespace of the type.
// Without it, a failing case would be shown as raw bytes.
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

// Joins the fixture with a parameter, so that each table entry runs as its own test with a fresh
// directory and environment.
class DecisionTableTest : public CollectorEndToEndTest,
                          public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DecisionTableTest, AnswersByGroupAndStatus) {
  const DecisionCase& c = GetParam();
  env_["FAKE_STATUS"] = std::to_string(c.status);
  // A null pointer leaves FAKE_ROWS unset and the script deletes the cache file, while "" makes it
  // leave an empty one. That is the difference between code 1 in EpochStatus0NoCache and the data
  // answer without rows in EpochEmptyCache.
  if (c.rows) env_["FAKE_ROWS"] = c.rows;
  // Every start resets the input values: start only the requested group.
  std::string group = c.group;
  // Epoch_All gets no start notification, as its script run takes no input values.
  std::vector<std::string> scenario;
  if (group == "Epoch")
    scenario.push_back(std::string("started Epoch FAMUUID=") + kFam);
  if (group == "Packet_References")
    scenario.push_back("started Packet_References CONCAT=p1");
  scenario.push_back("request " + group + " id=7");
  Outcome o = runClean(scenario);
  EXPECT_EQ(o.rc("7"), c.rc);
  EXPECT_EQ(o.rows("7"), c.answer);
  // The script logs its arguments in brackets, as in [get_epoch][7]. The match shows that it ran
  // with the request's id as second argument, even where the answer is an error.
  EXPECT_THAT(o.scriptLog, HasSubstr("][7]"));
  // The leading newline requires the record to begin its line, without a class word before it.
  EXPECT_THAT(o.trace, HasSubstr("\nCommand returned with status " +
                                 std::to_string(c.status) + "\n"));
}

// A Packet_References row goes out with one value more than the cache line holds: "1" when it came
// from the file, "2" in the row sent when there is no file.
Row withOne(Row row) {
  row.push_back("1");
  return row;
}
// The row sent in place of data: emptyThenTwo(11) has 12 values for Epoch_All, emptyThenTwo(12)
// has 13 for Packet_References.
Row emptyThenTwo(int empties) {
  Row row(static_cast<size_t>(empties), "");
  row.push_back("2");
  return row;
}

// The groups treat a failed script differently. Epoch answers code 3 for any of the failing
// statuses here and Packet_References code 4, though a full cache file is there. Epoch_All answers
// status 1 with a default row and reads the cache file for status 2. When the file is absent after
// status 0, the first and last answer code 1 and Packet_References a row instead.
INSTANTIATE_TEST_SUITE_P(
    Statuses, DecisionTableTest,
    ::testing::Values(
        DecisionCase{"EpochStatus0", "Epoch", 0, kEpochLine, "", {kEpochRow}},
        DecisionCase{"EpochEmptyCache", "Epoch", 0, "", "", {}},
        DecisionCase{"EpochStatus0NoCache", "Epoch", 0, nullptr, "1", {}},
        DecisionCase{"EpochStatus1", "Epoch", 1, kEpochLine, "3", {}},
        DecisionCase{"EpochStatus2", "Epoch", 2, kEpochLine, "3", {}},
        DecisionCase{
            "EpochAllStatus0", "Epoch_All", 0, kTwelveLine, "", {kTwelveRow}},
        DecisionCase{
            "EpochAllStatus0NoCache", "Epoch_All", 0, nullptr, "1", {}},
        DecisionCase{"EpochAllStatus1SendsDefaultRow",
                     "Epoch_All",
                     1,
                     kTwelveLine,
                     "",
                     {emptyThenTwo(11)}},
        DecisionCase{"EpochAllStatus2ReadsCache",
                     "Epoch_All",
                     2,
                     kTwelveLine,
                     "",
                     {kTwelveRow}},
        DecisionCase{
            "EpochAllStatus2NoCache", "Epoch_All", 2, nullptr, "1", {}},
        DecisionCase{"PacketReferencesStatus0",
                     "Packet_References",
                     0,
                     kTwelveLine,
                     "",
                     {withOne(kTwelveRow)}},
        DecisionCase{"PacketReferencesNoCacheSendsNotFoundRow",
                     "Packet_References",
                     0,
                     nullptr,
                     "",
                     {emptyThenTwo(12)}},
        DecisionCase{"PacketReferencesStatus1",
                     "Packet_References",
                     1,
                     kTwelveLine,
                     "4",
                     {}},
        DecisionCase{"PacketReferencesStatus5",
                     "Packet_References",
                     5,
                     kTwelveLine,
                     "4",
                     {}}),
    [](const ::testing::TestParamInfo<DecisionCase>& info) {
      return std::string(info.param.name);
    });

// ---- Input checks: codes 4, 5 and 6 without running the script ----

struct InputCase {
  const char* name;
  std::vector<std::string> scenario;  // ends with the request of id 3
  // The expected code: 6 for input values that are absent or too short, 5 for an id that cannot
  // form a cache file name, 4 for an input file that cannot be written.
  const char* rc;
  // Needs a matching id: the directory is planted as pktref4.log, so the request must be for
  // Packet_References with id=4.
  bool plantDirectory = false;
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class InputCheckTest : public CollectorEndToEndTest,
                       public ::testing::WithParamInterface<InputCase> {};

TEST_P(InputCheckTest, RefusesWithoutRunningTheScript) {
  const InputCase& c = GetParam();
  // With rows ready, a script started by mistake would produce a data answer, and the code check
  // would fail as well as the log check.
  env_["FAKE_ROWS"] = kEpochLine;
  // A directory where the input file belongs cannot be written; the
  // collector's clean-up removes it.
  if (c.plantDirectory) {
    ASSERT_EQ(mkdir((cache_ + "/pktref4.log").c_str(), 0700), 0);
  }
  Outcome o = runClean(c.scenario);
  // Takes everything after "id=" in the last line, so "../3" comes out whole. The id must
  // therefore be the last word of the request.
  std::string id = c.scenario.back().substr(c.scenario.back().find("id=") + 3);
  EXPECT_EQ(o.rc(id), c.rc);
  // An empty log is the proof that the script was not started, since its first action after
  // choosing names is to log its arguments.
  EXPECT_EQ(o.scriptLog, "");
  EXPECT_THAT(o.trace, HasSubstr("Invalid input data received"));
}

// One character below the 32 that the shortest accepted value has.
const std::string kFam31(31, 'f');
// Far beyond what a file name may hold on common file systems, with digits only, so the length is
// the one thing wrong with it.
const std::string kLongId(1100, '7');

// The start cases share one rule: a start notification replaces all earlier values, even when it
// is for another group, and names are compared with their case. Thus FAMUUID is lost after
// "started Epoch_All", and "famuuid" does not count as FAMUUID.
INSTANTIATE_TEST_SUITE_P(
    Inputs, InputCheckTest,
    ::testing::Values(
        InputCase{"EpochBeforeAnyStart", {"request Epoch id=3"}, "6"},
        InputCase{"EpochAfterStartWithoutFamuuid",
                  {"started Epoch REPUUID=r", "request Epoch id=3"},
                  "6"},
        InputCase{"EpochWithShortFamuuid",
                  {"started Epoch FAMUUID=" + kFam31, "request Epoch id=3"},
                  "6"},
        InputCase{"EpochAfterOtherGroupStartReset",
                  {std::string("started Epoch FAMUUID=") + kFam,
                   "started Epoch_All", "request Epoch id=3"},
                  "6"},
        InputCase{"EpochNameComparedExactly",
                  {std::string("started Epoch famuuid=") + kFam,
                   "request Epoch id=3"},
                  "6"},
        InputCase{"PacketReferencesWithEmptyConcat",
                  {"started Packet_References CONCAT=",
                   "request Packet_References id=3"},
                  "6"},
        InputCase{"IdWithSlash", {"request Epoch_All id=../3"}, "5"},
        InputCase{"PacketReferencesIdWithSlash",
                  {"request Packet_References id=x/3"},
                  "5"},
        InputCase{"IdTooLongForTheCacheName",
                  {"request Epoch_All id=" + kLongId},
                  "5"},
        InputCase{"InputFileCannotBeWritten",
                  {"request Packet_References id=4"},
                  "4",
                  true}),
    [](const ::testing::TestParamInfo<InputCase>& info) {
      return std::string(info.param.name);
    });

// ---- Input values and the script's arguments ----

TEST_F(CollectorEndToEndTest, ScriptGetsEachValueAsOneArgument) {
  env_["FAKE_ROWS"] = kEpochLine;
  // Blanks, quotes and substitutions, 32 to 50 characters (so not cut).
  std::string fam = "a b 'c' \"d\" $(id) `id` ; exit 3 * ~";
  // The value has 35 characters. If an edit took it out of the range, the test would fail for its
  // length and say nothing about quoting.
  ASSERT_TRUE(fam.size() >= 32 && fam.size() <= 50);
  Outcome o = runClean(
      {"started Epoch FAMUUID=" + scenarioQuoted(fam) + " REPUUID='r  s'",
       "request Epoch id=8", "request Epoch_All id=9",
       "request Packet_References id=10"});
  // The comparison is exact, so a shell between the collector and the script would show at once:
  // the value would split at blanks, or $(id) would be replaced. The double blank in "r  s" checks
  // that blanks are not merged.
  EXPECT_EQ(o.scriptLog, "[get_one_epoch][8][" + fam +
                             "][r  s]\n[get_epoch][9]\n[list_one_pkt][10]\n");
  // The trace joins the arguments with single blanks and adds no quotes, so it cannot show where
  // one ends. The script's log above is what settles that.
  EXPECT_THAT(o.trace, HasSubstr("Executing command " + dir_.file("vh") +
                                 "/sol286/qv/bin/unix_wrap get_one_epoch 8 " +
                                 fam + " r  s\n"));
}

struct ValuesCase {
  const char* name;
  // The notifications sent before the request, in order. The last one decides the values the
  // script gets.
  std::vector<std::string> starts;
  std::string expectedLog;  // of "request Epoch id=1"
};

void PrintTo(const ValuesCase& c, std::ostream* os) { *os << c.name; }

class InputValuesTest : public CollectorEndToEndTest,
                        public ::testing::WithParamInterface<ValuesCase> {};

TEST_P(InputValuesTest, LatestStartDecides) {
  const ValuesCase& c = GetParam();
  // An empty cache file makes the answer a data answer without rows, which is enough here: only
  // the arguments are judged.
  env_["FAKE_ROWS"] = "";
  std::vector<std::string> scenario = c.starts;
  scenario.push_back("request Epoch id=1");
  Outcome o = runClean(scenario);
  EXPECT_EQ(o.scriptLog, c.expectedLog);
}

// Ten characters over the limit, so a value that was not cut is clearly visible in the log.
const std::string kFam60 = std::string(60, 'e');

// The last case expects an empty log. The second start wipes the Epoch values, and the FAMUUID it
// carries belongs to another group and is not taken, so the request is refused before the script
// runs.
INSTANTIATE_TEST_SUITE_P(
    Values, InputValuesTest,
    ::testing::Values(
        ValuesCase{"RepuuidDefaultsToUnknown",
                   {std::string("started Epoch FAMUUID=") + kFam},
                   std::string("[get_one_epoch][1][") + kFam + "][unknown]\n"},
        ValuesCase{"FamuuidCutToFiftyCharacters",
                   {"started Epoch FAMUUID=" + kFam60 + " REPUUID=" + kFam60},
                   "[get_one_epoch][1][" + kFam60.substr(0, 50) + "][" +
                       kFam60.substr(0, 50) + "]\n"},
        ValuesCase{"LaterItemReplacesEarlier",
                   {"started Epoch FAMUUID=" + kFam60 + " FAMUUID=" + kFam +
                    " REPUUID=a REPUUID=b"},
                   std::string("[get_one_epoch][1][") + kFam + "][b]\n"},
        ValuesCase{"StopNotificationChangesNothing",
                   {std::string("started Epoch FAMUUID=") + kFam + " REPUUID=x",
                    "stopped Epoch"},
                   std::string("[get_one_epoch][1][") + kFam + "][x]\n"},
        ValuesCase{"OtherGroupStartResetsAndKeepsNothing",
                   {std::string("started Epoch FAMUUID=") + kFam,
                    std::string("started Packet_References CONCAT=c "
                                "FAMUUID=") +
                        kFam60},
                   ""}),
    [](const ::testing::TestParamInfo<ValuesCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(CollectorEndToEndTest, PacketReferencesInputIsTheConcatValue) {
  env_["FAKE_ROWS"] = "";
  const std::string longConcat(1100, 'c');
  // With no start notification the input is the word "unknown"; a value of 1100 characters is cut
  // to 1023. Commas, semicolons and blanks go through as they are.
  struct {
    std::vector<std::string> starts;
    std::string input;
  } cases[] = {
      {{}, "unknown"},
      {{"started Packet_References CONCAT='a, b;c'"}, "a, b;c"},
      {{"started Packet_References CONCAT=" + longConcat},
       longConcat.substr(0, 1023)},
  };
  for (const auto& c : cases) {
    std::vector<std::string> scenario = c.starts;
    scenario.push_back("request Packet_References id=2");
    Outcome o = runClean(scenario);
    EXPECT_EQ(o.rows("2"), std::vector<Row>{});
    // For this group one file serves both ways: the collector writes the input into pktref2.log,
    // and the script later replaces it with its rows. The fake script copies the input aside
    // first, which makes it visible here. The copy is overwritten in each round.
    EXPECT_EQ(readFile(dir_.file("script.log.input")), c.input);
  }
}

TEST_F(CollectorEndToEndTest, RecordsStartsWithoutInputValues) {
  // The second start does carry a datum, but not CONCAT. It is therefore recorded twice: as a
  // datum received and as a start without the data its group needs.
  Outcome o = runClean(
      {"started Epoch", "started Packet_References X=1", "started Epoch_All"});
  EXPECT_THAT(o.trace, HasSubstr("error Received NO data for Epoch!"));
  EXPECT_THAT(o.trace,
              HasSubstr("error Received NO data for Packet_References!"));
  EXPECT_THAT(o.trace, HasSubstr("Received datum name=X with value=1"));
}

// ---- Start-up and the ways out ----

struct StartupCase {
  const char* name;
  // Laid over the working settings from SetUp(); an empty optional removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  std::vector<std::string> records;  // in this order
};

void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

class StartupFailureTest : public CollectorEndToEndTest,
                           public ::testing::WithParamInterface<StartupCase> {};

// A failed start is an orderly end as seen by the agent: the collector registers, finds the fault,
// closes the connection and exits with 0.
TEST_P(StartupFailureTest, ClosesTheConnectionAndExitsWithZero) {
  const StartupCase& c = GetParam();
  for (const auto& [name, value] : c.env) env_[name] = value;
  Outcome o = run({"expect close"}, {"-x", "0"});
  EXPECT_EQ(o.agentStatus, 0);
  EXPECT_EQ(o.providerStatus(), 0);
  // Shows that the checks run after registration and not before the connection is opened.
  EXPECT_NE(o.find("register"), nullptr);
  size_t at = 0;
  for (const std::string& record : c.records) {
    // The search goes on from where the last record was found, which enforces the order. A record
    // that is not found leaves the position alone, so the later ones are still checked and
    // reported.
    size_t found = o.trace.find(record, at);
    EXPECT_NE(found, std::string::npos) << record << "\n" << o.trace;
    if (found != std::string::npos) at = found;
  }
  // No request was taken up, so none may be freed on the way out.
  EXPECT_THAT(o.trace, Not(HasSubstr("Freeing request")));
}

// The two length cases sit at the edges of path building. An install root of 1000 characters
// leaves no room for the path to the script. A cache home of 1023 characters without a final slash
// leaves none for the slash that the collector adds.
INSTANTIATE_TEST_SUITE_P(
    Startup, StartupFailureTest,
    ::testing::Values(
        StartupCase{"NoInstallRoot",
                    {{"VORNEHOME", std::nullopt}},
                    {"error VORNEHOME must be defined.",
                     "error Cannot find unix_wrap script",
                     "error cache_home is ", "error script_home is ",
                     "error Shutting down Custom Data Provider",
                     "detail Out of the loop!"}},
        StartupCase{"MissingScript",
                    {{"VORNEHOME", "/nonexistent/install/root"}},
                    {"error Cannot find unix_wrap script",
                     "error Shutting down Custom Data Provider",
                     "detail Out of the loop!"}},
        StartupCase{
            "InstallRootTooLong",
            {{"VORNEHOME", std::string(1000, 'v')}},
            {"error sprintf failed to create script_home",
             "error script_home is: vvvv", "error Cannot find unix_wrap script",
             "error Shutting down Custom Data Provider"}},
        StartupCase{"CacheHomeTooLong",
                    {{"GM_CACHE_HOME", std::string(1023, 'c')}},
                    {"error sprintf failed to create cache_home",
                     "error Shutting down Custom Data Provider"}}),
    [](const ::testing::TestParamInfo<StartupCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(CollectorEndToEndTest, WithoutAgentPortExitsWithTheLibraryCode) {
  env_["CP_TRACE"] = "error";
  // environment() drops CP_PORT, and without the agent nothing sets it again, so the collector has
  // no port to connect to.
  std::vector<std::string> env = environment();
  int status = spawnAndWait({GM_OMX_CLIENT_PATH}, env, dir_.file("out"),
                            dir_.file("err"));
  ASSERT_TRUE(WIFEXITED(status));
  // The collector exits with -1, of which the system keeps the low eight bits: 255.
  EXPECT_EQ(WEXITSTATUS(status), 255);  // -1
  std::string trace = readFile(dir_.file("trace.log"));
  EXPECT_THAT(trace, HasSubstr("CP_PORT not found in the environment"));
  EXPECT_THAT(trace, HasSubstr("error Unable to open connection for Tessel "
                               "agent"));
  // The paths are reported only after a connection was made, so their absence shows that the
  // collector stopped at the first step.
  EXPECT_THAT(trace, Not(HasSubstr("cache_home is")));
}

TEST_F(CollectorEndToEndTest, ShutdownClosesAndExits) {
  // Besides the records below, runClean() checks that the collector exits with 0 and leaves the
  // cache directory empty.
  Outcome o = runClean({"shutdown"});
  EXPECT_THAT(o.trace, HasSubstr("detail Received CP_SHUTDOWN"));
  EXPECT_THAT(o.trace, HasSubstr("detail Out of the loop!"));
  EXPECT_THAT(o.trace, HasSubstr("main:"));
}

TEST_F(CollectorEndToEndTest, LostConnectionEndsLikeShutdown) {
  // Here the agent closes the connection without a shutdown request. The collector must take the
  // same path out, down to the same record.
  Outcome o = run({"request Epoch_All id=1", "close"}, {"-x", "0"});
  EXPECT_EQ(o.providerStatus(), 0);
  EXPECT_THAT(o.trace, HasSubstr("detail Received CP_SHUTDOWN"));
  EXPECT_THAT(o.trace, HasSubstr("detail Out of the loop!"));
}

TEST_F(CollectorEndToEndTest, UnhandledRequestTypeEndsTheLoop) {
  Outcome o = run({"task ls noreply", "expect close"}, {"-x", "0"});
  EXPECT_EQ(o.agentStatus, 0);
  EXPECT_EQ(o.providerStatus(), 0);
  // A request the collector does not know ends its loop instead of being skipped. The exit status
  // is 0 all the same.
  EXPECT_THAT(o.trace, HasSubstr("error Failed to recognize request type=2"));
  EXPECT_THAT(o.trace, HasSubstr("detail Out of the loop!"));
}

// ---- Settings and mended faults ----

TEST_F(CollectorEndToEndTest, ScriptEndedBySignalFails) {
  env_["FAKE_ROWS"] = kEpochLine;
  // The script's rows are written before FAKE_EXTRA runs, so a complete cache file exists when the
  // signal ends the shell. Only the status tells that the run failed.
  env_["FAKE_EXTRA"] = "kill -TERM $$";
  Outcome o = runClean(
      {std::string("started Epoch FAMUUID=") + kFam, "request Epoch id=1"});
  EXPECT_EQ(o.rc("1"), "3");  // not the rows of a script that was killed
  // A script ended by a signal is reported as a shell would do it: 128 plus the signal number,
  // here 128 + 15.
  EXPECT_THAT(o.trace, HasSubstr("\nCommand returned with status 143\n"));
}

TEST_F(CollectorEndToEndTest, ScriptPastTimeLimitIsKilledWithItsChildren) {
  env_["GM_SCRIPT_TIMEOUT"] = "1";
  env_["FAKE_ROWS"] = kTwelveLine;
  // The background sleep stands for a process that the script leaves behind. Its id goes to a file
  // so that the test can look for it afterwards; the second sleep keeps the script itself busy.
  env_["FAKE_EXTRA"] = "sleep 60 & echo $! > \"$FAKE_LOG.child\"; sleep 60";
  auto start = std::chrono::steady_clock::now();
  Outcome o =
      runClean({"started Packet_References CONCAT=x",
                "request Packet_References id=1", "request Epoch_All id=2"});
  // Two scripts with a limit of 1 second each finish well below this, while one sleep left to run
  // out would take 60 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(o.rc("1"), "4");
  // The rows were written before the script was killed. Epoch_All gives up the cache file only for
  // status 1, so status 137, which is 128 + 9, still answers with the rows.
  EXPECT_EQ(o.rows("2"), std::vector<Row>{kTwelveRow});  // any other status
  EXPECT_THAT(o.trace, HasSubstr("\nCommand returned with status 137\n"));
  EXPECT_THAT(o.trace, HasSubstr("Script still running after 1 seconds"));
  // Both runs write this file with ">", so it holds the child of the later one, request 2.
  pid_t child =
      static_cast<pid_t>(std::stol(readFile(dir_.file("script.log.child"))));
  EXPECT_TRUE(deadWithin(child, std::chrono::seconds(5)));
}

TEST_F(CollectorEndToEndTest, CacheHomeWithoutSlashReachesTheScript) {
  env_["GM_CACHE_HOME"] = cache_;
  env_["FAKE_ROWS"] = kEpochLine;
  env_["FAKE_EXTRA"] = "echo \"$GM_CACHE_HOME\" >> \"$FAKE_LOG\"";
  Outcome o = runClean(
      {std::string("started Epoch FAMUUID=") + kFam, "request Epoch id=1"});
  EXPECT_EQ(o.rows("1"), std::vector<Row>{kEpochRow});
  // The script must see the value exactly as it was set. The slash that the collector adds for its
  // own use appears only in the trace.
  EXPECT_THAT(o.scriptLog, HasSubstr("\n" + cache_ + "\n"));
  EXPECT_THAT(o.trace, HasSubstr("cache_home is " + cache_ + "/\n"));
}

TEST_F(CollectorEndToEndTest, DefaultCacheHomeReachesTheScript) {
  env_["GM_CACHE_HOME"] = std::nullopt;
  // With status 2, Epoch answers code 3 without the cache file, so the result does not depend on
  // the default directory existing on the machine.
  env_["FAKE_STATUS"] = "2";
  env_["FAKE_EXTRA"] = "echo \"$GM_CACHE_HOME\" >> \"$FAKE_LOG\"";
  Outcome o =
      run({std::string("started Epoch FAMUUID=") + kFam, "request Epoch id=1"});
  EXPECT_EQ(o.rc("1"), "3");
  // The variable is unset in the collector's own environment, yet the script sees the default.
  // Both sides must agree on the directory, or the collector would look for the file elsewhere.
  EXPECT_THAT(o.scriptLog,
              HasSubstr("\n/var/adm/ostra/cache/global_monitor/\n"));
}

// Only a file is written: a link planted under the input file's name is
// not followed, and a pipe is not waited on; both are refused with code 4.
TEST_F(CollectorEndToEndTest, InputFileIsNeitherALinkNorAPipe) {
  // The link points at this file, so its content shows whether the collector wrote through the
  // link.
  std::string victim = dir_.write("victim", "precious");
  env_["FAKE_ROWS"] = kTwelveLine;
  struct {
    const char* name;
    // Returns 0 on success, as symlink() and mkfifo() do, so a plant that failed stops the test
    // instead of letting it pass for nothing.
    std::function<int(const std::string&)> plant;
  } cases[] = {
      {"link",
       [&](const std::string& at) {
         return symlink(victim.c_str(), at.c_str());
       }},
      {"pipe", [](const std::string& at) { return mkfifo(at.c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.plant(cache_ + "/pktref5.log"), 0);
    // runClean() also demands an empty cache directory, so the planted entry must have been
    // removed. The next round depends on that, as it plants under the same name.
    Outcome o = runClean({"started Packet_References CONCAT=input",
                          "request Packet_References id=5"});
    EXPECT_EQ(o.rc("5"), "4");
    EXPECT_EQ(o.scriptLog, "");
    EXPECT_NE(o.trace.find("Could not write cache " + cache_ + "/pktref5.log"),
              std::string::npos);
    EXPECT_EQ(readFile(victim), "precious");
  }
}

// The input file is truncated and written in place, so a file that stands
// under its name keeps its owner and mode (a second name for the file, made
// here, shows what the collector wrote into it).
TEST_F(CollectorEndToEndTest, InputFileIsTruncatedInPlace) {
  // The mode is an unusual one, so a file newly created in its place would hardly have it. The old
  // text is longer than the new, so a write without truncation would leave a tail.
  std::string input = dir_.write("cache/pktref6.log",
                                 "a stale input, longer than the new", 0604);
  std::string kept = dir_.file("kept");
  // The collector removes pktref6.log after the request. The second link keeps the same file
  // reachable for the checks below.
  ASSERT_EQ(link(input.c_str(), kept.c_str()), 0);
  // Only root can give a file away, so root uses a foreign owner. For others the chown changes
  // nothing, and the owner check just confirms that the file was not replaced.
  uid_t owner = geteuid() == 0 ? 65534 : geteuid();
  ASSERT_EQ(chown(input.c_str(), owner, static_cast<gid_t>(-1)), 0);
  Outcome o = runClean({"started Packet_References CONCAT=input",
                        "request Packet_References id=6"});
  // FAKE_ROWS is unset, so the script removes the file and the answer is the not-found row. That
  // is a data answer, with an empty code.
  EXPECT_EQ(o.rc("6"), "");
  EXPECT_EQ(readFile(dir_.file("script.log.input")), "input");
  EXPECT_EQ(readFile(kept), "input");
  struct stat st;
  ASSERT_EQ(stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_uid, owner);
}

// Where the collector may not create files, an input file that it may write
// is used all the same. Directory permissions do not bind root.
TEST_F(CollectorEndToEndTest, InputFileInADirectoryTheCollectorCannotWrite) {
  if (geteuid() == 0) GTEST_SKIP() << "runs only without root rights";
  dir_.write("cache/pktref7.log", "", 0600);
  // Without write permission on the directory, no file can be created or removed in it, but one
  // that exists can still be opened for writing. The script's own redirection works for the same
  // reason.
  ASSERT_EQ(chmod(cache_.c_str(), 0500), 0);
  env_["FAKE_ROWS"] = kTwelveLine;
  // Not runClean(): the file cannot be removed here, so the directory is not empty afterwards.
  Outcome o = run({"started Packet_References CONCAT=input",
                   "request Packet_References id=7"});
  // Restored before the checks, so that the temporary directory can be deleted whatever they find.
  ASSERT_EQ(chmod(cache_.c_str(), 0700), 0);
  EXPECT_EQ(o.rc("7"), "");
  EXPECT_EQ(o.rows("7"), std::vector<Row>{withOne(kTwelveRow)});
  EXPECT_EQ(readFile(dir_.file("script.log.input")), "input");
  // The failed removal is recorded but does not spoil the answer.
  EXPECT_NE(o.trace.find("Could not remove cache"), std::string::npos);
}

TEST_F(CollectorEndToEndTest, ScriptInheritsNoDescriptorOfTheCollector) {
  env_["FAKE_ROWS"] = "";
  // The loop looks for open descriptors 3 to 9 in the shell's own /proc entry. Shells usually keep
  // their private copies at 10 and above, so one found in this range was inherited.
  env_["FAKE_EXTRA"] =
      "for n in 3 4 5 6 7 8 9; do [ -e /proc/$$/fd/$n ] && echo fd$n; done "
      ">> \"$FAKE_LOG\"";
  Outcome o = runClean(
      {"started Packet_References CONCAT=x", "request Packet_References id=1"});
  // The exact match leaves room for the argument line only; an inherited descriptor would add a
  // line such as fd5.
  EXPECT_EQ(o.scriptLog, "[list_one_pkt][1]\n");
}

TEST_F(CollectorEndToEndTest, ServesManyRequestsOneAfterAnother) {
  env_["FAKE_ROWS"] = std::string(kTwelveLine) + kTwelveLine;
  std::vector<std::string> scenario;
  // nowait lets the agent send the next request before the answer to this one is in, so requests
  // pile up at the collector.
  for (int i = 1; i <= 20; ++i)
    scenario.push_back("request Epoch_All id=" + std::to_string(i) + " nowait");
  Outcome o = runClean(scenario);
  for (int i = 1; i <= 20; ++i)
    EXPECT_EQ(o.rows(std::to_string(i)).size(), 2u) << i;
  EXPECT_TRUE(o.ok());
}

// ---- Trace settings of a running collector ----

// The ids of the requests whose script run the trace shows (a detail record
// of the collector's own), in order.
std::vector<int> tracedScriptRuns(const std::string& trace) {
  std::vector<int> ids;
  // The mark includes the class word, so records appear in the result only while the detail class
  // is on.
  const std::string mark = "detail Executing command ";
  for (size_t at = trace.find(mark); at != std::string::npos;
       at = trace.find(mark, at + 1)) {
    size_t end = trace.find('\n', at);
    size_t blank = trace.rfind(' ', end);
    ids.push_back(std::stoi(trace.substr(blank + 1, end - blank - 1)));
  }
  return ids;
}

TEST_F(CollectorEndToEndTest, ControlFileChangesClassesBetweenRequests) {
  std::string control = dir_.file("control");
  // Starts without the detail class, so the script records can come only from the control file.
  env_["CP_TRACE"] = "error";
  env_["CP_TRACE_CONTROL"] = control;
  // With a time limit the collector takes SIGCHLD with sigtimedwait, which
  // the trace service's thread must leave to it.
  env_["GM_SCRIPT_TIMEOUT"] = "60";
  env_["FAKE_ROWS"] = kTwelveLine;
  env_["FAKE_CONTROL"] = control;
  // The script raises the classes during request 1, removes the file
  // during request 6.
  env_["FAKE_EXTRA"] =
      "case $2 in 1) echo detail > \"$FAKE_CONTROL\" ;; "
      "6) rm \"$FAKE_CONTROL\" ;; esac";
  std::vector<std::string> scenario;
  for (int id = 1; id <= 10; ++id) {
    scenario.push_back("request Epoch_All id=" + std::to_string(id));
    scenario.push_back("sleep 1");  // waiting for a request, as in service
  }
  auto start = std::chrono::steady_clock::now();
  Outcome o = runClean(scenario);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
  for (int id = 1; id <= 10; ++id)
    EXPECT_EQ(o.rows(std::to_string(id)), std::vector<Row>{kTwelveRow}) << id;
  // Each look at the file is about a second apart, as are the requests:
  // the bounds leave a few seconds for a loaded machine.
  std::vector<int> traced = tracedScriptRuns(o.trace);
  ASSERT_FALSE(traced.empty()) << o.trace;
  // The record for request 1 was due before its script created the file, so it cannot be the first
  // one seen.
  EXPECT_GE(traced.front(), 2);
  EXPECT_LE(traced.front(), 5);
  // By the same order, request 6 is still recorded: its script removes the file only after it was
  // started.
  EXPECT_GE(traced.back(), 6);
  EXPECT_LE(traced.back(), 9);
  // Between switching on and off there may be no gap, so the ids must follow each other one by
  // one.
  for (size_t i = 1; i < traced.size(); ++i)
    EXPECT_EQ(traced[i], traced[i - 1] + 1);
  EXPECT_THAT(o.trace, Not(HasSubstr("names an unknown class")));
}

TEST_F(CollectorEndToEndTest, HangupAfterRenameMovesRecordsToANewFile) {
  std::string trace = dir_.file("trace.log");
  env_["FAKE_ROWS"] = kTwelveLine;
  // logrotate's way: rename the file, then signal the collector.
  env_["FAKE_EXTRA"] =
      "if [ $2 = 1 ]; then mv \"$CP_TRACE_FILE\" \"$CP_TRACE_FILE.1\"; "
      "kill -HUP $PPID; sleep 0.2; fi";  // the reopen is not instant
  Outcome o = runClean({"request Epoch_All id=1", "request Epoch_All id=2"});
  EXPECT_EQ(o.rows("2"), std::vector<Row>{kTwelveRow});
  std::string old = readFile(trace + ".1");
  EXPECT_THAT(old, HasSubstr("Executing command " + dir_.file("vh") +
                             "/sol286/qv/bin/unix_wrap get_epoch 1\n"));
  // The signal falls in the middle of request 1. Its start is in the old file and its end in the
  // new one, so no record is lost or written twice.
  EXPECT_THAT(old, Not(HasSubstr("Command returned")));
  EXPECT_THAT(o.trace, HasSubstr("\nCommand returned with status 0\n"));
  EXPECT_THAT(o.trace, HasSubstr("get_epoch 2\n"));
  EXPECT_THAT(o.trace, HasSubstr("detail Out of the loop!"));
  struct stat st;
  ASSERT_EQ(stat(trace.c_str(), &st), 0);
  // The newly created trace file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CollectorEndToEndTest, SampleScriptAnswersAllGroups) {
  env_["VORNEHOME"] = SAMPLE_VORNEHOME;
  Outcome o =
      runClean({std::string("started Epoch FAMUUID=") + kFam + " REPUUID=r1",
                "request Epoch id=1", "request Epoch_All id=2",
                "started Packet_References CONCAT=p1,p2",
                "request Packet_References id=3"});
  ASSERT_EQ(o.rows("1").size(), 1u);
  // The sample script puts the two input values in the seventh and eighth columns, which shows
  // that they reached it in the right order.
  EXPECT_EQ(o.rows("1")[0][6], kFam);
  EXPECT_EQ(o.rows("1")[0][7], "r1");
  EXPECT_EQ(o.rows("2").size(), 3u);
  // CONCAT=p1,p2 yields one row for each of its two parts; the thirteenth value is the "1" that
  // marks a row found.
  ASSERT_EQ(o.rows("3").size(), 2u);
  EXPECT_EQ(o.rows("3")[1][0], "p2");
  EXPECT_EQ(o.rows("3")[1][12], "1");
}

// ---- GM_WORKERS: data requests served side by side ----

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size()))
    ++n;
  return n;
}

struct WorkersCase {
  // Null and "" both mean the default of one worker and are not recorded as faults.
  const char* value;  // null: unset
  bool threaded;
  bool refused;  // the value is recorded as ignored
};

TEST_F(CollectorEndToEndTest, WorkersSettingDecidesTheRegistration) {
  // Only 1 to 64, written as plain digits, is accepted. "4x" and " 4" are listed because a lenient
  // number parser would take both as 4. A refused value leaves the collector working with one
  // request at a time.
  const WorkersCase cases[] = {
      {nullptr, false, false}, {"", false, false},   {"1", false, false},
      {"4", true, false},      {"64", true, false},  {"0", false, true},
      {"65", false, true},     {"abc", false, true}, {"4x", false, true},
      {"-2", false, true},     {" 4", false, true},
  };
  env_["FAKE_ROWS"] = kTwelveLine;
  for (const WorkersCase& c : cases) {
    std::string shown = c.value ? std::string("'") + c.value + "'" : "unset";
    if (c.value)
      env_["GM_WORKERS"] = c.value;
    else
      env_["GM_WORKERS"] = std::nullopt;
    // Emptied so that the count below covers this round alone; a record from an earlier value
    // would spoil it.
    dir_.write("trace.log", "");
    Outcome o = runClean({"request Epoch_All id=1"});
    const JsonValue* reg = o.find("register");
    ASSERT_NE(reg, nullptr) << shown;
    // The agent's register event says how the collector announced itself: as threaded only when
    // more than one worker is set.
    EXPECT_EQ((*reg)["threaded"].boolean, c.threaded) << shown;
    EXPECT_EQ(o.rows("1"), std::vector<Row>{kTwelveRow}) << shown;
    std::string record = std::string("error Ignoring GM_WORKERS=") +
                         (c.value ? c.value : "") +
                         ": not a whole number from 1 to 64\n";
    EXPECT_EQ(countOf(o.trace, record), c.refused ? 1u : 0u) << shown << "\n"
                                                             << o.trace;
  }
}

// Request ids 1 to 13 and how the script treats each (by id modulo 4):
// 1 exits with 2, 2 runs past the time limit, 3 sleeps a little, 0 ends at
// once. Every run leaves rows that name its id before it ends.
const char kMixedScript[] =
    "printf '%s;%s;row one;x;y;z;a;b;c;d;e;%s\\n%s;second\\n' \"$2\" \"$1\" "
    "\"$2\" \"$2\" >> \"$out\"; "
    "case $(( $2 % 4 )) in 1) exit 2 ;; 2) sleep 60 ;; 3) sleep 0.3 ;; esac";

// Each group gets four ids in a row, so each meets all four script behaviours. The start before id
// 9 also resets FAMUUID, so id 13 is refused although ids 1 to 4 are served. The closing "wait"
// holds the scenario until the outstanding answers are in.
std::vector<std::string> mixedScenario() {
  std::vector<std::string> scenario = {std::string("started Epoch FAMUUID=") +
                                       kFam + " REPUUID=r1"};
  for (int id = 1; id <= 4; ++id)
    scenario.push_back("request Epoch id=" + std::to_string(id) + " nowait");
  for (int id = 5; id <= 8; ++id)
    scenario.push_back("request Epoch_All id=" + std::to_string(id) +
                       " nowait");
  scenario.push_back("started Packet_References CONCAT=c1");
  for (int id = 9; id <= 12; ++id)
    scenario.push_back("request Packet_References id=" + std::to_string(id) +
                       " nowait");
  scenario.push_back("request Epoch id=13 nowait");  // FAMUUID was reset
  scenario.push_back("wait");
  return scenario;
}

TEST_F(CollectorEndToEndTest, WorkersAnswerEveryRequestAsOneAtATimeDoes) {
  env_["GM_SCRIPT_TIMEOUT"] = "1";
  // The script starts from an empty file and FAKE_EXTRA appends to it. For Packet_References this
  // also clears the input out of the shared file before the rows go in.
  env_["FAKE_ROWS"] = "";
  env_["FAKE_EXTRA"] = kMixedScript;
  Outcome alone = runClean(mixedScenario());
  // The records of both runs are compared by number, so the second run must begin with an empty
  // trace.
  dir_.write("trace.log", "");
  env_["GM_WORKERS"] = "3";
  Outcome side = runClean(mixedScenario());
  EXPECT_TRUE((*side.find("register"))["threaded"].boolean);

  // What each request gets: an error code, or rows whose first value is
  // its id.
  const std::map<int, std::string> codes = {
      {1, "3"}, {2, "3"}, {9, "4"}, {10, "4"}, {13, "6"}};
  // Ids 1 and 2 are Epoch requests whose script failed or was killed, code 3; 9 and 10 are the
  // same for Packet_References, code 4; 13 has no FAMUUID, code 6. Ids 5 and 6 fail in the same
  // way but belong to Epoch_All, which still reads the file.
  for (int id = 1; id <= 13; ++id) {
    std::string key = std::to_string(id);
    const JsonValue* answer = side.find("response", key);
    ASSERT_NE(answer, nullptr) << id;
    ASSERT_NE(alone.find("response", key), nullptr) << id;
    EXPECT_EQ((*answer)["match"].text, "answer") << id;
    auto code = codes.find(id);
    if (code != codes.end()) {
      EXPECT_EQ(side.rc(key), code->second) << id;
    } else {
      // The id inside each row shows that the answer was built from the file of this request and
      // not from one that ran beside it.
      std::vector<Row> rows = side.rows(key);
      ASSERT_EQ(rows.size(), 2u) << id;
      EXPECT_EQ(rows[0][0], key);
      EXPECT_EQ(rows[1][0], key);
    }
    // Byte for byte the answer of the one-at-a-time collector.
    EXPECT_EQ((*answer)["raw"].text, (*alone.find("response", key))["raw"].text)
        << id;
  }
  // And the same records, request by request.
  for (const char* record :
       {"detail Received CP_COLLECTDATA\n", "detail Freeing request\n",
        "detail Invalid input data received\n",
        "error Script still running after 1 seconds; killed: request ",
        "Command returned with status 137\n",
        "Command returned with status 2\n"})
    EXPECT_EQ(countOf(side.trace, record), countOf(alone.trace, record))
        << record;
  EXPECT_EQ(countOf(side.trace, "detail Received CP_COLLECTDATA\n"), 13u);
  // Ids 2, 6 and 10 leave 2 when divided by 4, and these are the runs that outlast the limit.
  EXPECT_EQ(countOf(side.trace, "Script still running after"), 3u);
}

TEST_F(CollectorEndToEndTest, WorkersRunTheirScriptsSideBySide) {
  // Each script waits (up to 10 s) until all three have started, and only
  // then leaves its rows; served one after another, none would.
  env_["GM_WORKERS"] = "3";
  // Each script marks its start with a file of its own and counts the marks every 0.1 seconds, up
  // to 100 times. It writes the rows itself, since FAKE_ROWS is unset and the script has already
  // removed the cache file.
  env_["FAKE_EXTRA"] =
      ": > \"$FAKE_LOG.at$2\"; n=0; "
      "while [ $(ls \"$FAKE_LOG\".at* | wc -l) -lt 3 ] && [ $n -lt 100 ]; do "
      "sleep 0.1; n=$((n + 1)); done; "
      "[ $n -lt 100 ] && printf 'a;b;c;d;e;f;g;h;i;j;k;l\\n' > \"$out\"";
  Outcome o = runClean({"request Epoch_All id=1 nowait",
                        "request Epoch_All id=2 nowait",
                        "request Epoch_All id=3 nowait", "wait"});
  for (const char* id : {"1", "2", "3"})
    EXPECT_EQ(o.rows(id), std::vector<Row>{kTwelveRow}) << id;
}

TEST_F(CollectorEndToEndTest, WorkersTakeInputValuesWhenTheRequestArrives) {
  // Both workers are busy while requests 3 and 4 arrive, with a start
  // notification between them; each runs with the values it arrived under.
  env_["GM_WORKERS"] = "2";
  env_["FAKE_ROWS"] = "";
  // Only the Epoch_All scripts are slow. They hold both workers while the notifications and the
  // Epoch requests arrive behind them.
  env_["FAKE_EXTRA"] = "[ \"$1\" = get_epoch ] && sleep 1";
  const std::string famA = kFam;
  // Same length, different first character, so both values are accepted and can be told apart in
  // the log.
  const std::string famB = std::string(kFam).replace(0, 1, "b");
  Outcome o = runClean(
      {"request Epoch_All id=1 nowait", "request Epoch_All id=2 nowait",
       "started Epoch FAMUUID=" + famA + " REPUUID=ra",
       "request Epoch id=3 nowait", "started Epoch FAMUUID=" + famB,
       "request Epoch id=4 nowait", "wait"});
  // Were the values read when a worker becomes free, request 3 would show the second FAMUUID. The
  // "unknown" of request 4 shows that the second start also dropped REPUUID.
  EXPECT_THAT(o.scriptLog, HasSubstr("[get_one_epoch][3][" + famA + "][ra]\n"));
  EXPECT_THAT(o.scriptLog,
              HasSubstr("[get_one_epoch][4][" + famB + "][unknown]\n"));
}

TEST_F(CollectorEndToEndTest, ShutdownLetsRunningScriptsFinishAndDropsTheRest) {
  env_["GM_WORKERS"] = "2";
  env_["FAKE_ROWS"] = kTwelveLine;
  // The line "done" is written after the sleep, so it appears only if the script was allowed to
  // run to its end.
  env_["FAKE_EXTRA"] = "sleep 1; echo \"done $2\" >> \"$FAKE_LOG\"";
  // The pause gives both workers time to start their scripts, so request 3 has to wait in line
  // when the shutdown arrives.
  Outcome o = runClean({"request Epoch_All id=1 nowait",
                        "request Epoch_All id=2 nowait", "sleep 0.3",
                        "request Epoch_All id=3 noreply", "shutdown"});
  EXPECT_EQ(o.rows("1"), std::vector<Row>{kTwelveRow});
  EXPECT_EQ(o.rows("2"), std::vector<Row>{kTwelveRow});
  EXPECT_EQ(o.find("response", "3"), nullptr);
  EXPECT_THAT(o.scriptLog, HasSubstr("done 1\n"));
  EXPECT_THAT(o.scriptLog, HasSubstr("done 2\n"));
  EXPECT_THAT(o.scriptLog, Not(HasSubstr("[3]")));
  EXPECT_THAT(o.trace,
              HasSubstr("detail Shutting down: data request 3 not served\n"));
  // The answers went out before the connection closed.
  EXPECT_LT(o.trace.rfind("Received CP_COLLECTDATA"),
            o.trace.find("cp_CloseConnection"));
}

TEST_F(CollectorEndToEndTest, LostConnectionWaitsForScriptsWithinTheTimeLimit) {
  env_["GM_WORKERS"] = "2";
  env_["GM_SCRIPT_TIMEOUT"] = "1";
  env_["FAKE_ROWS"] = kTwelveLine;
  // As in the time limit test, script and child would run for a minute, so the collector can leave
  // early only by enforcing its limit.
  env_["FAKE_EXTRA"] = "sleep 60 & echo $! > \"$FAKE_LOG.child\"; sleep 60";
  auto start = std::chrono::steady_clock::now();
  // The pause lets the script start before the connection is gone. The agent is told not to expect
  // an answer, as none can be delivered.
  Outcome o = run({"request Epoch_All id=1 noreply", "sleep 0.3", "close"},
                  {"-x", "0"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(o.agentStatus, 0) << readFile(dir_.file("agent.out"));
  EXPECT_EQ(o.providerStatus(), 0);
  EXPECT_THAT(o.trace, HasSubstr("detail Received CP_SHUTDOWN"));
  EXPECT_THAT(o.trace, HasSubstr("Script still running after 1 seconds"));
  EXPECT_THAT(o.trace, HasSubstr("detail Out of the loop!"));
  // Checked here because this test uses run(), which does not look at the cache directory.
  EXPECT_THAT(cacheEntries(cache_), ElementsAre());
  pid_t child =
      static_cast<pid_t>(std::stol(readFile(dir_.file("script.log.child"))));
  EXPECT_TRUE(deadWithin(child, std::chrono::seconds(5)));
}

TEST_F(CollectorEndToEndTest, BenchCommandMeasuresTheCollector) {
  env_["GM_WORKERS"] = "4";
  env_["FAKE_ROWS"] = std::string(kTwelveLine) + kTwelveLine;
  // More requests are in flight than there are workers, so some of them wait in the collector
  // throughout.
  Outcome o = runClean({"bench Epoch_All 40 inflight=6"});
  const JsonValue* bench = o.find("bench");
  ASSERT_NE(bench, nullptr);
  EXPECT_EQ((*bench)["group"].text, "Epoch_All");
  EXPECT_EQ((*bench)["requests"].number, 40);
  EXPECT_EQ((*bench)["inflight"].number, 6);
  EXPECT_EQ((*bench)["errors"].number, 0);
  EXPECT_GT((*bench)["rate"].number, 0);
  // Timings vary from machine to machine; what must hold is that a higher percentile is not below
  // a lower one.
  EXPECT_LE((*bench)["p50_ms"].number, (*bench)["p90_ms"].number);
  EXPECT_LE((*bench)["p99_ms"].number, (*bench)["max_ms"].number);
  EXPECT_EQ(o.find("response"), nullptr);  // counted, not shown
  // Each of the 40 requests started the script once, so none was answered without a run or run
  // twice.
  EXPECT_EQ(countOf(o.scriptLog, "[get_epoch]"), 40u);
  EXPECT_TRUE(o.ok());
}

// ---- Stopping, signals and what the cache directory may hold ----

// The process ids, one a line, in `path`.
std::vector<pid_t> pidsIn(const std::string& path) {
  // Expects a file that exists: the marker text readFile() gives for an absent one is no number,
  // and std::stol throws on it, which fails the test.
  std::vector<pid_t> pids;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) pids.push_back(static_cast<pid_t>(std::stol(line)));
  return pids;
}

struct StopCase {
  const char* name;
  int workers;
  // Without the SIG prefix, since it is put into a kill command of the shell; `shown` has the
  // prefix, as in the trace.
  const char* signal;  // as kill(1) names it
  const char* shown;   // in the record
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class GracefulStopTest : public CollectorEndToEndTest,
                         public ::testing::WithParamInterface<StopCase> {};

// As many scripts run as there are workers, each with a child; the last to
// start signals the collector. The first ignores SIGTERM (with more than
// one worker), so that only SIGKILL ends it. Two more requests wait.
TEST_P(GracefulStopTest, AnswersWhatRanReleasesWhatWaitedAndExitsZero) {
  const StopCase& c = GetParam();
  const std::string workers = std::to_string(c.workers);
  env_["GM_WORKERS"] = workers;
  env_["FAKE_ROWS"] = kEpochLine;
  // Each script leaves a start mark and two process ids. The one whose id equals the number of
  // workers waits until all marks are there and then signals $PPID, the collector. This guarantees
  // that every worker has a running script when the stop comes. The trap follows the background
  // sleep, so that child can still be ended by SIGTERM.
  env_["FAKE_EXTRA"] =
      std::string(": > \"$FAKE_LOG.at$2\"; echo $$ >> \"$FAKE_LOG.pids\"; ") +
      "sleep 60 & echo $! >> \"$FAKE_LOG.pids\"; " + "if [ $2 = 1 ] && [ " +
      workers + " -gt 1 ]; then trap '' TERM; fi; " + "if [ $2 = " + workers +
      " ]; then n=0; " + "while [ $(ls \"$FAKE_LOG\".at* | wc -l) -lt " +
      workers + " ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done; " +
      "kill -" + c.signal + " $PPID; fi; sleep 30";
  std::vector<std::string> scenario = {std::string("started Epoch FAMUUID=") +
                                       kFam};
  // With four workers, ids 1 to 4 run and must be answered; 5 and 6 wait behind them and are sent
  // with noreply, as they get no answer.
  for (int id = 1; id <= c.workers + 2; ++id)
    scenario.push_back("request Epoch id=" + std::to_string(id) +
                       (id <= c.workers ? " nowait" : " noreply"));
  scenario.push_back("expect close");
  auto start = std::chrono::steady_clock::now();
  Outcome o = run(scenario, {"-x", "0"});
  // Also below the 30 seconds of the final sleep, so scripts that simply ran out would fail this
  // check.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::seconds(25));  // a hang, not a timing test
  EXPECT_EQ(o.providerStatus(), 0) << readFile(dir_.file("agent.out"));
  // A script ended by the signal counts as a failed script: code 3.
  for (int id = 1; id <= c.workers; ++id)
    EXPECT_EQ(o.rc(std::to_string(id)), "3") << id;
  for (int id = c.workers + 1; id <= c.workers + 2; ++id) {
    EXPECT_EQ(o.rc(std::to_string(id)), "none") << id;
    // The argument line is the script's first output, so its absence means that the waiting
    // request was never started.
    EXPECT_THAT(o.scriptLog, Not(HasSubstr("][" + std::to_string(id) + "]")));
  }
  EXPECT_THAT(cacheEntries(cache_), ElementsAre());
  std::vector<pid_t> pids = pidsIn(dir_.file("script.log.pids"));
  // Two ids per script, the shell and its child. The count makes sure that the loop below really
  // looks at all of them.
  EXPECT_EQ(pids.size(), 2u * static_cast<size_t>(c.workers));
  for (pid_t pid : pids)
    EXPECT_TRUE(deadWithin(pid, std::chrono::seconds(5))) << pid;
  // Exactly one record, however many workers had to be stopped.
  EXPECT_EQ(countOf(o.trace, " state Stopped by "), 1u) << o.trace;
  // The stop ends the wait; it is no lost connection.
  EXPECT_THAT(o.trace, Not(HasSubstr("Peer shutdown")));
  EXPECT_THAT(o.trace, HasSubstr(std::string("Stopped by ") + c.shown));
  // The answers went out before the connection closed.
  EXPECT_LT(o.trace.rfind("Request " + workers + " (Epoch)"),
            o.trace.find("cp_CloseConnection"));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, GracefulStopTest,
    ::testing::Values(StopCase{"OneWorkerSigterm", 1, "TERM", "SIGTERM"},
                      StopCase{"FourWorkersSigterm", 4, "TERM", "SIGTERM"},
                      StopCase{"FourWorkersSigint", 4, "INT", "SIGINT"}),
    [](const ::testing::TestParamInfo<StopCase>& info) {
      return std::string(info.param.name);
    });

// By default SIGHUP ends a process, so the answer to request 2 shows that the collector survives
// the signal even when there is no trace file to reopen.
TEST_F(CollectorEndToEndTest, HangupWithoutTraceFileChangesNothing) {
  env_["CP_TRACE_FILE"] = std::nullopt;
  env_["CP_TRACE"] = "none";
  env_["FAKE_ROWS"] = kTwelveLine;
  env_["FAKE_EXTRA"] = "[ $2 = 1 ] && kill -HUP $PPID; sleep 0.2";
  for (const char* workers : {"1", "4"}) {
    env_["GM_WORKERS"] = workers;
    Outcome o = runClean({"request Epoch_All id=1", "request Epoch_All id=2"});
    EXPECT_EQ(o.rows("1"), std::vector<Row>{kTwelveRow}) << workers;
    EXPECT_EQ(o.rows("2"), std::vector<Row>{kTwelveRow}) << workers;
  }
}

// Whatever a script leaves in the place of its cache file that is not a
// regular file is answered as a missing cache file and left where it is.
TEST_F(CollectorEndToEndTest, CacheFileThatIsNotARegularFileCountsAsMissing) {
  std::string target = dir_.write("target", std::string(kTwelveLine) + "\n");
  // The link leads to a valid row. If the collector followed it, the answer would hold data
  // instead of code 1.
  dir_.write("rows", "a;b;c;d;e;f;g;h;i;j;k;l\n");
  struct {
    const char* name;
    std::string plant;  // shell command run by the script, "$out" its cache
    const char* group;
    const char* rc;
    std::vector<Row> rows;
    const char* why;
  } cases[] = {
      {"fifo", "mkfifo \"$out\"", "Epoch_All", "1", {}, "a FIFO"},
      {"fifo",
       "mkfifo \"$out\"",
       "Packet_References",
       "",
       {emptyThenTwo(12)},
       "a FIFO"},
      {"link",
       "ln -s " + dir_.file("rows") + " \"$out\"",
       "Epoch_All",
       "1",
       {},
       "a symbolic link"},
      {"directory", "mkdir \"$out\"", "Epoch_All", "1", {}, "a directory"},
  };
  for (const char* workers : {"1", "4"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + c.group + " workers " + workers);
      env_["GM_WORKERS"] = workers;
      // With FAKE_ROWS unset the script first removes its cache file, which frees the name for
      // what FAKE_EXTRA plants. For Packet_References this clears away the input file.
      env_["FAKE_ROWS"] = std::nullopt;
      env_["FAKE_EXTRA"] = c.plant;
      dir_.write("trace.log", "");
      // Opening a FIFO for reading waits until someone writes to it, and nobody does here, so a
      // collector that tried would hang instead of answering. run() is used because the entry is
      // meant to stay in the directory.
      Outcome o = run({"started Packet_References CONCAT=x",
                       std::string("request ") + c.group + " id=4"},
                      {"-t", "10"});
      EXPECT_EQ(o.agentStatus, 0) << readFile(dir_.file("agent.out"));
      EXPECT_EQ(o.rc("4"), c.rc);
      EXPECT_EQ(o.rows("4"), c.rows);
      std::string name =
          std::string(c.group) == "Epoch_All" ? "epoch4.log" : "pktref4.log";
      EXPECT_THAT(cacheEntries(cache_), ElementsAre(name));
      EXPECT_THAT(o.trace, HasSubstr("error Cache " + cache_ + "/" + name +
                                     " is " + c.why));
      std::string left = cache_ + "/" + name;
      // rmdir() takes the directory and fails on the others, which unlink() then removes; for a
      // link that is the link alone. The next round needs the name free again.
      if (rmdir(left.c_str()) != 0) unlink(left.c_str());
    }
  }
  // Shows that the file behind the link was neither written nor removed.
  EXPECT_EQ(readFile(dir_.file("rows")), "a;b;c;d;e;f;g;h;i;j;k;l\n");
}

TEST_F(CollectorEndToEndTest, CacheFileLeftFromBeforeIsNeverAnswered) {
  // The script exits with 0 and leaves the name untouched. Code 1 is then possible only if the
  // collector disposed of the old file itself.
  env_["FAKE_KEEP"] = "1";  // the script writes nothing
  struct {
    const char* group;
    const char* file;
    const char* rc;
  } cases[] = {{"Epoch", "epochdp6.log", "1"},
               {"Epoch_All", "epoch6.log", "1"}};
  for (const char* workers : {"1", "4"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.group) + " workers " + workers);
      env_["GM_WORKERS"] = workers;
      // A well-formed row, so nothing in its content could lead the collector to reject it.
      dir_.write(std::string("cache/") + c.file,
                 "stale;1;2;3;4;5;6;7;8;9;10;11\n");
      Outcome o = runClean({std::string("started Epoch FAMUUID=") + kFam,
                            std::string("request ") + c.group + " id=6"});
      EXPECT_EQ(o.rc("6"), c.rc);
      EXPECT_EQ(o.rows("6"), std::vector<Row>{});
    }
  }
}

TEST_F(CollectorEndToEndTest, LongCacheLineIsOneRow) {
  // Both lengths are meant to exceed fixed line buffers of common sizes. The larger one still fits
  // into one environment string, which Linux usually limits to 128 KiB.
  for (size_t length : {5000u, 100000u}) {
    const std::string field(length, 'b');
    env_["FAKE_ROWS"] =
        "a;" + field + ";c;d;e;f;g;h;i;j;k;l\\nm;n;o;p;q;r;s;t;u;v;w;x\\n";
    for (const char* workers : {"1", "4"}) {
      SCOPED_TRACE(std::to_string(length) + " workers " + workers);
      env_["GM_WORKERS"] = workers;
      Outcome o = runClean({"request Epoch_All id=1"});
      // Only the long value is cut, to 256 characters. The values after it must keep their places,
      // and the rest of the line must not turn into further rows.
      Row first = {"a", field.substr(0, 256),
                   "c", "d",
                   "e", "f",
                   "g", "h",
                   "i", "j",
                   "k", "l"};
      Row second = {"m", "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x"};
      EXPECT_EQ(o.rows("1"), (std::vector<Row>{first, second}));
    }
  }
}

TEST_F(CollectorEndToEndTest, ScriptStartsWithNoSignalIgnored) {
  // The collector's parent ignores these; its scripts must not.
  env_["FAKE_ROWS"] = "";
  // SigIgn in /proc is the set of signals the process ignores. The kill then tests the same in
  // practice: if SIGUSR1 were still ignored, the script would live on and exit with 0.
  env_["FAKE_EXTRA"] =
      "grep SigIgn /proc/$$/status >> \"$FAKE_LOG\"; kill -USR1 $$";
  // Ignored signals stay ignored in a spawned program, so setting this in the test process hands
  // it down through the agent to the collector.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction oldQuit, oldUsr1;
  sigaction(SIGQUIT, &ignore, &oldQuit);
  sigaction(SIGUSR1, &ignore, &oldUsr1);
  Outcome o = runClean(
      {"started Packet_References CONCAT=x", "request Packet_References id=1"});
  // Put back before any check that could leave the test early, as later tests share this process.
  sigaction(SIGQUIT, &oldQuit, nullptr);
  sigaction(SIGUSR1, &oldUsr1, nullptr);
  // Signals 1 to 31; the C library keeps its own (32 and up) to itself.
  size_t at = o.scriptLog.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << o.scriptLog;
  // The mask is hexadecimal, with signal n at bit n - 1: SIGQUIT, number 3, would show as 4. The
  // offset 8 skips "SigIgn:" and the tab.
  unsigned long long ignored =
      std::stoull(o.scriptLog.substr(at + 8), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << o.scriptLog;
  EXPECT_EQ(o.rc("1"), "4");  // ended by SIGUSR1
  // 128 + 10, the number of SIGUSR1 on common Linux platforms.
  EXPECT_THAT(o.trace, HasSubstr("\nCommand returned with status 138\n"));
}

// ---- What the trace tells an operator ----

TEST_F(CollectorEndToEndTest, StateAndErrorRecordsNameEachRequest) {
  env_["CP_TRACE"] = "error,state";
  env_["GM_SCRIPT_TIMEOUT"] = "1";
  env_["GM_WORKERS"] = "2";
  env_["FAKE_ROWS"] = kTwelveLine;
  // The id selects how the script ends: 1 normally, 2 with status 2, 3 by a signal, 4 by the time
  // limit. Each run also logs its process id, needed for the last check.
  env_["FAKE_EXTRA"] =
      "echo \"pid $$\" >> \"$FAKE_LOG\"; case $2 in 2) exit 2 ;; "
      "3) kill -USR2 $$ ;; 4) sleep 30 ;; esac";
  Outcome o =
      runClean({std::string("started Epoch FAMUUID=") + kFam,
                "request Epoch id=1", "request Epoch id=2",
                "request Epoch_All id=3", "started Packet_References CONCAT=c",
                "request Packet_References id=4", "request Epoch id=5"});
  // Returns the whole line around the first occurrence of `part`. On the first line of the trace
  // rfind() finds no newline, and npos + 1 wraps to 0, which is the right start.
  auto line = [&](const std::string& part) {
    size_t at = o.trace.find(part);
    if (at == std::string::npos) return std::string("<none>");
    size_t begin = o.trace.rfind('\n', at) + 1;
    return o.trace.substr(begin, o.trace.find('\n', at) - begin);
  };
  // The start: version, settings, classes, paths.
  std::string start = line(" state gm_omx_client ");
  EXPECT_THAT(start, HasSubstr(GM_OMX_CLIENT_VERSION));
  EXPECT_THAT(start, HasSubstr("GM_WORKERS=2"));
  EXPECT_THAT(start, HasSubstr("GM_SCRIPT_TIMEOUT=1"));
  EXPECT_THAT(start, HasSubstr("error,state"));
  EXPECT_THAT(start, HasSubstr(cache_ + "/"));
  EXPECT_THAT(start, HasSubstr(dir_.file("vh") + "/sol286/qv/bin/unix_wrap"));
  // One state record per request: id, group, command, end, time, answer.
  struct {
    const char* id;
    std::vector<std::string> parts;
  } requests[] = {
      {"1",
       {"(Epoch)", "get_one_epoch 1 " + std::string(kFam) + " unknown",
        "status 0", " ms", "1 row"}},
      {"2", {"(Epoch)", "status 2", "error code 3"}},
      {"3", {"(Epoch_All)", "get_epoch 3", "signal 12", "1 row"}},
      {"4",
       {"(Packet_References)", "list_one_pkt 4", "signal 9", "error code 4"}},
      {"5", {"(Epoch)", "not run", "error code 6"}},
  };
  for (const auto& r : requests) {
    // The blank after the id keeps request 1 from matching an id that merely begins with 1.
    std::string record = line(std::string(" state Request ") + r.id + " ");
    for (const std::string& part : r.parts)
      EXPECT_THAT(record, HasSubstr(part)) << r.id;
  }
  // Failed scripts: an error record each, the signal shown as such.
  EXPECT_THAT(line(" error Request 2 "), HasSubstr("status 2"));
  EXPECT_THAT(line(" error Request 3 "), HasSubstr("signal 12"));
  EXPECT_THAT(line(" error Request 4 "), HasSubstr("code 4"));
  // A request that went well leaves no error record.
  EXPECT_EQ(line(" error Request 1 "), "<none>");
  // The time limit names the request, the group and the script's process.
  std::string pid4;
  std::istringstream log(o.scriptLog);
  // Finds the "pid" line that follows the argument line of request 4. The two belong together
  // because the requests of this scenario are sent without nowait, so no other script writes in
  // between.
  for (std::string l, last; std::getline(log, l);) {
    if (l.rfind("[list_one_pkt][4]", 0) == 0) last = "4";
    if (last == "4" && l.rfind("pid ", 0) == 0) {
      pid4 = l.substr(4);
      break;
    }
  }
  std::string limit = line("Script still running after 1 seconds");
  EXPECT_THAT(limit, HasSubstr("request 4 (Packet_References)"));
  EXPECT_THAT(limit, HasSubstr("process " + pid4));
}

// ---- The command line ----

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  // Parts to look for, not the full text; an empty list leaves standard output unchecked.
  std::vector<std::string> out;  // each on standard output
  std::string err;               // on standard error
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class CommandLineTest : public CollectorEndToEndTest,
                        public ::testing::WithParamInterface<CommandLineCase> {
};

TEST_P(CommandLineTest, AnswersWithoutConnecting) {
  const CommandLineCase& c = GetParam();
  std::vector<std::string> argv = {GM_OMX_CLIENT_PATH};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  // With all classes on, any attempt to start service would leave a trace file, which makes its
  // absence below meaningful.
  env_["CP_TRACE"] = "all";
  int status =
      spawnAndWait(argv, environment(), dir_.file("out"), dir_.file("err"));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), c.status);
  std::string out = readFile(dir_.file("out"));
  for (const std::string& part : c.out) EXPECT_THAT(out, HasSubstr(part));
  // An empty expectation is strict: the options that succeed must write nothing at all to standard
  // error.
  if (c.err.empty())
    EXPECT_EQ(readFile(dir_.file("err")), "");
  else
    EXPECT_THAT(readFile(dir_.file("err")), HasSubstr(c.err));
  // Nothing was tried: no connection, no trace.
  EXPECT_EQ(readFile(dir_.file("trace.log")), "<missing>");
}

// The exit status separates the outcomes: 0 for an option that was carried out, 2 for a command
// line that was not understood. A failed --check gives 1, as the next test shows.
INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineTest,
    ::testing::Values(
        CommandLineCase{
            "Version",
            {"--version"},
            0,
            {std::string("gm_omx_client ") + GM_OMX_CLIENT_VERSION + "\n"},
            ""},
        CommandLineCase{
            "Help",
            {"--help"},
            0,
            {"Usage: gm_omx_client", "VORNEHOME", "GM_CACHE_HOME", "GM_WORKERS",
             "GM_SCRIPT_TIMEOUT", "CP_TRACE_FILE", "SIGTERM", "SIGHUP"},
            ""},
        CommandLineCase{"CheckPasses",
                        {"--check"},
                        0,
                        {"ok: VORNEHOME", "ok: script", "ok: cache directory"},
                        ""},
        CommandLineCase{"Unknown", {"--verbose"}, 2, {}, "Usage:"},
        CommandLineCase{"TooMany", {"--check", "x"}, 2, {}, "Usage:"}),
    [](const ::testing::TestParamInfo<CommandLineCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(CollectorEndToEndTest, CheckNamesEachFailure) {
  std::string script = dir_.file("vh/sol286/qv/bin/unix_wrap");
  struct {
    const char* name;
    // Each case spoils one thing, either an entry of env_ or the mode of the script, so the
    // finding can be traced to it.
    std::function<void()> breakIt;
    std::string finding;
  } cases[] = {
      {"no install root", [&] { env_["VORNEHOME"] = std::nullopt; },
       "error: VORNEHOME is not set"},
      {"no script", [&] { env_["VORNEHOME"] = dir_.file("nowhere"); },
       "error: script " + dir_.file("nowhere") + "/sol286/qv/bin/unix_wrap"},
      {"script not executable", [&] { chmod(script.c_str(), 0644); },
       "error: script " + script + " is not executable"},
      {"no cache directory",
       [&] { env_["GM_CACHE_HOME"] = dir_.file("nocache"); },
       "error: cache directory " + dir_.file("nocache") + "/"},
      {"bad workers", [&] { env_["GM_WORKERS"] = "99"; },
       "error: GM_WORKERS=99"},
  };
  const auto working = env_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings and script mode go back to working before each case; otherwise the faults would add
    // up and a later finding could stem from an earlier case.
    env_ = working;
    chmod(script.c_str(), 0755);
    c.breakIt();
    int status = spawnAndWait({GM_OMX_CLIENT_PATH, "--check"}, environment(),
                              dir_.file("out"), dir_.file("err"));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_THAT(readFile(dir_.file("out")), HasSubstr(c.finding));
  }
}

// While it still tries to reach the agent (nothing listens on port 1), a
// stop ends the collector at once, with status 0.
TEST_F(CollectorEndToEndTest, StopWhileStartingEndsAtOnce) {
  env_["CP_PORT"] = "1";
  env_["CP_TRACE"] = "error,state";
  std::vector<std::string> env = environment();
  // Spawned by hand because spawnAndWait() returns only when the process has ended, and this one
  // must get a signal while it runs. The pointers lead into `env`, which must stay unchanged until
  // the spawn.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  char path[] = GM_OMX_CLIENT_PATH;
  char* argv[] = {path, nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, path, nullptr, nullptr, argv, envp.data()), 0);
  // Gives the collector time to get past its first steps and into its attempts to connect before
  // the signal is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "still running 10 s after SIGTERM";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(readFile(dir_.file("trace.log")),
              HasSubstr("state Stopped by SIGTERM (signal 15) while starting"));
}

// Started with standard error closed, the collector must not let the agent
// connection take its number: records written to standard error would go
// to the agent.
TEST_F(CollectorEndToEndTest, ClosedStandardErrorKeepsRecordsOffTheWire) {
  // Without a trace file the records go to standard error, which is the descriptor this test
  // closes.
  env_["CP_TRACE_FILE"] = std::nullopt;
  env_["FAKE_ROWS"] = kTwelveLine;
  // The command is put together here because a shell has to stand between: it closes descriptor 2
  // and replaces itself with the collector, whose path it receives as $0. Through exec the agent's
  // child is still the collector itself, with no shell left in between.
  std::vector<std::string> argv = {
      CPCI_AGENT_PATH,          "--json", "-t",      "20", "-e",
      "request Epoch_All id=1", "--",     "/bin/sh", "-c", "exec 2>&- \"$0\"",
      GM_OMX_CLIENT_PATH};
  int status = spawnAndWait(argv, environment(), dir_.file("agent.out"),
                            dir_.file("agent.err"));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(dir_.file("agent.out"));
  // Trace text arriving on the connection would not parse as a message, and the agent's output
  // would report it as malformed.
  EXPECT_THAT(readFile(dir_.file("agent.out")),
              Not(HasSubstr("\"malformed\"")));
}

// The shipped logrotate stanza's postrotate script: it signals a collector
// whose trace file is the rotated one, and fails nowhere else.
TEST_F(CollectorEndToEndTest, LogrotateStanzaReopensOnlyItsCollectorsFile) {
  std::string stanza = readFile(LOGROTATE_STANZA);
  for (const char* setting : {"missingok", "notifempty"})
    EXPECT_THAT(stanza, HasSubstr(std::string("\n    ") + setting + "\n"));
  std::string trace = dir_.file("trace.log");
  std::string script;
  std::istringstream lines(stanza);
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    // The order of these tests keeps the postrotate and endscript lines themselves out of the
    // script: copying starts after the one and stops before the other.
    if (line.find("endscript") != std::string::npos) inside = false;
    if (inside) script += line + "\n";
    if (line.find("postrotate") != std::string::npos) inside = true;
  }
  // Replaces each mention of the installed trace file with the one of this test; 26 is the length
  // of the path searched for. The loop ends because the new path does not contain the old one.
  for (size_t at;
       (at = script.find("/var/log/gm_omx_client.log")) != std::string::npos;)
    script.replace(at, 26, trace);
  std::string postrotate = dir_.write("postrotate", script);
  // No collector writes the file: nothing to do, and no failure.
  EXPECT_EQ(spawnAndWait({"/bin/sh", postrotate}, environment(),
                         dir_.file("out"), dir_.file("err")),
            0);
  env_["FAKE_ROWS"] = kTwelveLine;
  env_["FAKE_POSTROTATE"] = postrotate;
  // Repeats a rotation during request 1: rename the file, then run the stanza's script, which has
  // to find the collector by the trace file it uses.
  env_["FAKE_EXTRA"] =
      "if [ $2 = 1 ]; then mv \"$CP_TRACE_FILE\" \"$CP_TRACE_FILE.1\"; "
      "sh \"$FAKE_POSTROTATE\"; sleep 0.2; fi";
  Outcome o = runClean({"request Epoch_All id=1", "request Epoch_All id=2"});
  // Request 1 was recorded before the rename and request 2 after the reopening, so each must be
  // found in its own file.
  EXPECT_THAT(readFile(trace + ".1"), HasSubstr("unix_wrap get_epoch 1\n"));
  EXPECT_THAT(o.trace, HasSubstr("unix_wrap get_epoch 2\n"));
}

}  // namespace
