// Cache parsing into attribute rows, the in-place tail shift and the path
// composition of the collector. cp_SetAttributeValues is replaced at link
// time by a recorder that keeps every row and answers as the test says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TempDir.h"
#include "collector/gm_omx_client.h"
#include "cpci/cpci.h"
#include "platform/Trace.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Row = std::vector<std::string>;
using namespace std::string_literals;

namespace {

// What the replaced cp_SetAttributeValues saw and how it answers.
struct RowRecorder {
  std::vector<Row> rows;
  std::vector<std::string> ids;
  std::vector<int> answers;  // result of each call in turn; 0 past the end
};
RowRecorder* recorder = nullptr;

}  // namespace

extern "C" int cp_SetAttributeValues(const char** values, int count,
                                     const char* requestId) {
  if (recorder == nullptr) return -4;
  Row row;
  for (int i = 0; i < count; ++i)
    row.push_back(values[i] ? values[i] : "<NULL>");
  size_t call = recorder->rows.size();
  recorder->rows.push_back(row);
  recorder->ids.push_back(requestId);
  return call < recorder->answers.size() ? recorder->answers[call] : 0;
}

namespace {

const int* widthsOf(gm_omx_attr_group_e group) {
  switch (group) {
    case GM_EPOCH:
      return gm_epoch_widths;
    case GM_EPOCH_ALL:
      return gm_epoch_all_widths;
    default:
      return gm_pkt_refs_widths;
  }
}

int fieldCountOf(gm_omx_attr_group_e group) {
  return group == GM_EPOCH ? GM_EPOCH_FIELDS : GM_EPOCH_ALL_FIELDS;
}

Row repeat(int count, const std::string& value) {
  return Row(static_cast<size_t>(count), value);
}

Row concat(Row a, const Row& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class CacheRowsTest : public ::testing::Test {
 protected:
  void SetUp() override { recorder = &recorder_; }
  void TearDown() override { recorder = nullptr; }

  // Runs setValsFromCache on a cache file holding `content` (or on a
  // missing file when `content` is null).
  int parse(gm_omx_attr_group_e group, const std::string* content,
            bool defaultRow = false) {
    std::string name = dir_.file("cache.log");
    if (content != nullptr) dir_.write("cache.log", *content);
    return setValsFromCache("17", name.c_str(), widthsOf(group),
                            fieldCountOf(group), group, defaultRow, &seen_);
  }

  RowRecorder recorder_;
  TempDir dir_;
  bool seen_ = false;
};

struct LineCase {
  const char* name;
  gm_omx_attr_group_e group;
  std::string content;
  std::vector<Row> rows;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class CacheLinesTest : public CacheRowsTest,
                       public ::testing::WithParamInterface<LineCase> {};

TEST_P(CacheLinesTest, GivesTheRowsOfTheLines) {
  const LineCase& c = GetParam();
  EXPECT_EQ(parse(c.group, &c.content), 0);
  EXPECT_TRUE(seen_);
  EXPECT_EQ(recorder_.rows, c.rows);
  for (const std::string& id : recorder_.ids) EXPECT_EQ(id, "17");
}

const Row kOneToNine = {"1", "2", "3", "4", "5", "6", "7", "8", "9"};

INSTANTIATE_TEST_SUITE_P(
    Lines, CacheLinesTest,
    ::testing::Values(
        LineCase{
            "EpochAllLastFieldCutToOneLetter",
            GM_EPOCH_ALL,
            "a;b;c;d;e;f;g;h;i;j;k;YES\r\n",
            {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "Y"}}},
        LineCase{
            "DroppedCharactersDoNotCountTowardsTheWidth",
            GM_EPOCH_ALL,
            "a;b;c;d;e;f;g;h;i;j;k;\r\0NO\n"s,
            {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "N"}}},
        LineCase{"ExtraSeparatorsStayInTheLastField",
                 GM_EPOCH,
                 "1;2;3;4;5;6;7;8;9;10\n",
                 {{"1", "2", "3", "4", "5", "6", "7", "8", "9;10"}}},
        LineCase{"LongFieldIsCutAndStillConsumed",
                 GM_EPOCH,
                 "1;2;3;123456789;5;6;7;8;9\n",
                 {{"1", "2", "3", "12345", "5", "6", "7", "8", "9"}}},
        LineCase{"LongLastFieldIsCut",
                 GM_EPOCH,
                 "1;2;3;4;5;6;7;8;" + std::string(60, 'z') + "\n",
                 {concat(Row(kOneToNine.begin(), kOneToNine.end() - 1),
                         {std::string(50, 'z')})}},
        LineCase{
            "TwoSeparatorsGiveEmptyFields", GM_EPOCH, ";;\n", {repeat(9, "")}},
        LineCase{"MissingSeparatorsLeaveEmptyFields",
                 GM_EPOCH,
                 "a;b\n",
                 {concat(concat({"a"}, repeat(7, "")), {"b"})}},
        LineCase{"EmptyFileGivesNoRows", GM_EPOCH, "", {}},
        LineCase{"LinesWithoutSeparatorAreSkipped",
                 GM_EPOCH,
                 "no separator\n\n1;2;3;4;5;6;7;8;9\n\n",
                 {kOneToNine}},
        LineCase{
            "CarriageReturnStaysInEarlierFields",
            GM_EPOCH,
            "1\r;2;3;4;5;6;7;8;9\r\n",
            {concat({"1\r"}, Row(kOneToNine.begin() + 1, kOneToNine.end()))}},
        LineCase{
            "NulInTheLastFieldIsDropped",
            GM_EPOCH,
            "1;2;3;4;5;6;7;8;9\0x\r\n"s,
            {concat(Row(kOneToNine.begin(), kOneToNine.end() - 1), {"9x"})}},
        LineCase{"LastLineWithoutNewline",
                 GM_EPOCH,
                 "1;2;3;4;5;6;7;8;9\n1;2;3;4;5;6;7;8;9",
                 {kOneToNine, kOneToNine}},
        LineCase{"PacketReferencesRowsEndWithOne",
                 GM_PKT_REFS,
                 "a;b;c;d;e;f;g;h;i;j;k;l\n",
                 {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l",
                   "1"}}},
        // A physical line past 4095 bytes is read in pieces: the first
        // holds no separator, the second is a line of its own.
        LineCase{
            "LongLineIsParsedInPieces",
            GM_EPOCH,
            std::string(5000, 'a') + ";x\n",
            {concat(concat({std::string(256, 'a')}, repeat(7, "")), {"x"})}}),
    [](const ::testing::TestParamInfo<LineCase>& info) {
      return std::string(info.param.name);
    });

struct OutcomeCase {
  const char* name;
  gm_omx_attr_group_e group;
  const char* content;  // null: no cache file
  bool defaultRow;
  std::vector<int> answers;
  int result;
  std::vector<Row> rows;
  bool seen;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class CacheOutcomeTest : public CacheRowsTest,
                         public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(CacheOutcomeTest, GivesTheResultAndRows) {
  const OutcomeCase& c = GetParam();
  recorder_.answers = c.answers;
  std::string content = c.content ? c.content : "";
  EXPECT_EQ(parse(c.group, c.content ? &content : nullptr, c.defaultRow),
            c.result);
  EXPECT_EQ(recorder_.rows, c.rows);
  EXPECT_EQ(seen_, c.seen);
}

const char kTwoEpochLines[] = "1;2;3;4;5;6;7;8;9\n1;2;3;4;5;6;7;8;9\n";
const char kEpochAllLine[] = "a;b;c;d;e;f;g;h;i;j;k;l\n";
const Row kEpochAllRow = {"a", "b", "c", "d", "e", "f",
                          "g", "h", "i", "j", "k", "l"};

INSTANTIATE_TEST_SUITE_P(
    Outcomes, CacheOutcomeTest,
    ::testing::Values(
        OutcomeCase{"EpochAllDefaultRowLeavesTheFileUnopened",
                    GM_EPOCH_ALL,
                    kEpochAllLine,
                    true,
                    {},
                    0,
                    {concat(repeat(11, ""), {"2"})},
                    false},
        OutcomeCase{"EpochAllDefaultRowRefused",
                    GM_EPOCH_ALL,
                    nullptr,
                    true,
                    {-9},
                    2,
                    {concat(repeat(11, ""), {"2"})},
                    false},
        OutcomeCase{"DefaultRowForEpochSendsNothing",
                    GM_EPOCH,
                    kTwoEpochLines,
                    true,
                    {},
                    5,
                    {},
                    false},
        OutcomeCase{"DefaultRowForPacketReferencesSendsNothing",
                    GM_PKT_REFS,
                    nullptr,
                    true,
                    {},
                    5,
                    {},
                    false},
        OutcomeCase{
            "MissingEpochCache", GM_EPOCH, nullptr, false, {}, 1, {}, false},
        OutcomeCase{"MissingEpochAllCache",
                    GM_EPOCH_ALL,
                    nullptr,
                    false,
                    {},
                    1,
                    {},
                    false},
        OutcomeCase{"MissingPacketReferencesCacheGivesNotFoundRow",
                    GM_PKT_REFS,
                    nullptr,
                    false,
                    {},
                    0,
                    {concat(repeat(12, ""), {"2"})},
                    false},
        OutcomeCase{"NotFoundRowRefused",
                    GM_PKT_REFS,
                    nullptr,
                    false,
                    {-9},
                    4,
                    {concat(repeat(12, ""), {"2"})},
                    false},
        OutcomeCase{"RefusedRowThenAcceptedRowSucceeds",
                    GM_EPOCH,
                    kTwoEpochLines,
                    false,
                    {-9, 0},
                    0,
                    {kOneToNine, kOneToNine},
                    true},
        OutcomeCase{"AcceptedRowThenRefusedRowFails",
                    GM_EPOCH,
                    kTwoEpochLines,
                    false,
                    {0, -9},
                    3,
                    {kOneToNine, kOneToNine},
                    true},
        OutcomeCase{"RefusedEpochAllRow",
                    GM_EPOCH_ALL,
                    kEpochAllLine,
                    false,
                    {-10},
                    2,
                    {kEpochAllRow},
                    true},
        OutcomeCase{"RefusedPacketReferencesRow",
                    GM_PKT_REFS,
                    kEpochAllLine,
                    false,
                    {-5},
                    4,
                    {concat(kEpochAllRow, {"1"})},
                    true},
        OutcomeCase{
            "EmptyCacheIsSeen", GM_EPOCH_ALL, "", false, {}, 0, {}, true}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) {
      return std::string(info.param.name);
    });

// Captures the trace records written while it lives.
class TraceCapture {
 public:
  explicit TraceCapture(const TempDir& dir) : path_(dir.file("trace.log")) {
    TRC_SetFile(path_.c_str());
    TRC_SetClasses("all");
  }
  ~TraceCapture() {
    TRC_SetClasses("error");
    TRC_SetFile(nullptr);
  }
  std::string text() const { return readFile(path_); }

 private:
  std::string path_;
};

TEST_F(CacheRowsTest, ReadErrorIsRecordedAndKeepsTheResult) {
  TempDir traceDir;
  TraceCapture trace(traceDir);
  // A regular file whose first read fails (EIO: nothing is mapped at
  // address 0).
  std::string name = "/proc/self/mem";
  EXPECT_EQ(setValsFromCache("5", name.c_str(), gm_epoch_widths,
                             GM_EPOCH_FIELDS, GM_EPOCH, false, &seen_),
            0);
  EXPECT_TRUE(seen_);
  EXPECT_TRUE(recorder_.rows.empty());
  EXPECT_THAT(trace.text(), HasSubstr("I/O error while feof(" + name + ")"));
}

TEST_F(CacheRowsTest, RecordsTheMissingCacheAndEachLine) {
  TempDir traceDir;
  TraceCapture trace(traceDir);
  EXPECT_EQ(parse(GM_EPOCH, nullptr), 1);
  std::string line = "1;2;3;4;5;6;7;8;9\n";
  recorder_.answers = {-9};
  EXPECT_EQ(parse(GM_EPOCH, &line), 3);
  std::string text = trace.text();
  EXPECT_THAT(
      text, HasSubstr("error Cache " + dir_.file("cache.log") + " not found"));
  EXPECT_THAT(text, HasSubstr("Parsing line 1;2;3;4;5;6;7;8;9\n"));
  EXPECT_THAT(text, HasSubstr("Error setting Epoch attribute values"));
  EXPECT_THAT(text, HasSubstr("Cache file was read successfully"));
  EXPECT_THAT(text, HasSubstr("setValsFromCache:"));
}

struct SlideCase {
  const char* text;
  long position;
  long shift;
  const char* expected;
};

TEST(SlideTailTest, MovesTheTailWithItsTerminator) {
  const SlideCase cases[] = {
      {"abcdef", 2, -2, "cdef"},   // drops the first two characters
      {"abc;def", 4, -4, "def"},   // drops a field and its separator
      {"abcdef", 3, -1, "abdef"},  // overwrites the character before
      {"abcdef", 6, -1, "abcde"},  // the tail is the terminator alone
      {"abcdef", 2, 0, "abcdef"},  // no shift
      {"abc", 1, 2, "abcbc"},      // right: the gap keeps old bytes
      {"", 0, 0, ""},
  };
  for (const SlideCase& c : cases) {
    char buffer[32] = {};
    strcpy(buffer, c.text);
    gm_slide_tail(buffer, c.position, c.shift);
    EXPECT_STREQ(buffer, c.expected)
        << c.text << " at " << c.position << " by " << c.shift;
  }
}

TEST(CachePathTest, CacheHomeEndsWithOneSlash) {
  struct {
    const char* setting;
    const char* expected;
  } cases[] = {
      {nullptr, "/var/adm/ostra/cache/global_monitor/"},
      {"", "/var/adm/ostra/cache/global_monitor/"},
      {"/tmp/c", "/tmp/c/"},
      {"/tmp/c/", "/tmp/c/"},
      {"relative", "relative/"},
  };
  for (const auto& c : cases) {
    char out[GM_TEXT_SIZE];
    ASSERT_TRUE(gm_compose_cache_home(c.setting, out));
    EXPECT_STREQ(out, c.expected);
  }
  char out[GM_TEXT_SIZE];
  EXPECT_TRUE(gm_compose_cache_home(std::string(1022, 'd').c_str(), out));
  EXPECT_EQ(strlen(out), 1023u);
  EXPECT_FALSE(gm_compose_cache_home(std::string(1023, 'd').c_str(), out));
}

TEST(CachePathTest, CacheNameIsComposedOnlyWithinTheDirectory) {
  char out[GM_TEXT_SIZE];
  ASSERT_TRUE(gm_compose_cache_name("/c/", "epochdp", "17", out));
  EXPECT_STREQ(out, "/c/epochdp17.log");
  ASSERT_TRUE(gm_compose_cache_name("/c/", "pktref", "..", out));
  EXPECT_STREQ(out, "/c/pktref...log");
  EXPECT_FALSE(gm_compose_cache_name("/c/", "epoch", "../../etc/x", out));
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(gm_compose_cache_name("/c/", "epoch", "a/b", out));
  std::string id(1023 - strlen("/c/epoch.log"), '7');
  EXPECT_TRUE(gm_compose_cache_name("/c/", "epoch", id.c_str(), out));
  id += '7';
  EXPECT_FALSE(gm_compose_cache_name("/c/", "epoch", id.c_str(), out));
  EXPECT_STREQ(out, "");
}

TEST(ScriptTimeoutSettingTest, AcceptsWholeSecondsOnly) {
  struct {
    const char* setting;
    int expected;
  } cases[] = {{nullptr, 0}, {"", 0},     {"0", 0},           {"3", 3},
               {"120", 120}, {"-1", -1},  {"2s", -1},         {"1.5", -1},
               {" 3", -1},   {"abc", -1}, {"99999999999", -1}};
  for (const auto& c : cases)
    EXPECT_EQ(gm_parse_script_timeout(c.setting), c.expected)
        << (c.setting ? c.setting : "NULL");
}

}  // namespace
