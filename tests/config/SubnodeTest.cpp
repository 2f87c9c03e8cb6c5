// Subnode sections, keys and settings under their generated names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "config/ConfigTestSupport.h"

namespace configtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A map of its own with product code zz; the global map is untouched.
class SubnodeTest : public ConfigTest {
 protected:
  // A new fixture object, and so a new map_, is built for each test, which is why every test can
  // expect its first section to get number 1.
  void SetUp() override {
    ConfigTest::SetUp();
    // addSection and setSubnodeProperty take no product code, so the "zz" in the names they build
    // comes from this property, while lookups such as getSubnodeIndex are handed "zz" by the
    // caller. The last flag masks the value. It is false here, so no VXR_TRACE companion shows up
    // in the exact map comparisons below.
    map_.setEnvProperty(map_.productCodeVariable, "zz", true, false);
  }
  // The instance number as ConfigMap::getSubnodeIndex gives it.
  std::string indexOf(const char* key, const char* type = "POOL") {
    // The returned text is on the heap and belongs to the caller. It is NULL when no instance
    // matches, and since a std::string cannot be built from NULL, the marker "<null>" stands for
    // that result. free accepts NULL, so both outcomes share one path.
    char* index = map_.getSubnodeIndex("zz", key, type);
    std::string result = index != nullptr ? index : "<null>";
    free(index);
    return result;
  }
  ConfigMap map_;
};

struct FilterCase {
  const char* input;
  const char* expected;  // NULL: no text at all
};

class ValidCharFilterTest : public ::testing::TestWithParam<FilterCase> {};

// The filter returns a new string that the caller frees. NULL comes back only for NULL input in
// these cases; text that loses all its characters comes back as an empty string, so callers have
// to test for both.
TEST_P(ValidCharFilterTest, KeepsOnlyAsciiKeyCharacters) {
  char* key = validCharFilter(GetParam().input);
  if (GetParam().expected == nullptr) {
    EXPECT_EQ(key, nullptr);
  } else {
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(key, GetParam().expected);
  }
  free(key);
}

// ASCII letters, digits, underscore, hyphen and dot stay, and the rest is dropped without a
// replacement: "db-east.1 (main)" loses the blank and both parentheses and becomes
// "db-east.1main". Bytes from 0x80 up are dropped one by one, so the two-byte UTF-8 letter after
// "caf" disappears completely.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidCharFilterTest,
    ::testing::Values(FilterCase{nullptr, nullptr}, FilterCase{"", ""},
                      FilterCase{"db-east.1 (main)", "db-east.1main"},
                      FilterCase{"Az_09-.", "Az_09-."},
                      FilterCase{"a b\tc/d\\e=f", "abcdef"},
                      FilterCase{"caf\xc3\xa9", "caf"},
                      FilterCase{"\x80x\xff", "x"}, FilterCase{"()!", ""}));

TEST_F(SubnodeTest, WorkedExample) {
  EXPECT_EQ(map_.addSection("POOL", "db-east.1 (main)"), 1);
  EXPECT_EQ(map_.addSection("POOL", "db-west"), 2);
  EXPECT_EQ(map_.addSection("POOL", ""), 0);
  // Index 2 names one instance and gives RETRIES_2; index 0 names none and gives RETRIES_DEFAULT.
  map_.setSubnodeProperty("POOL", 2, "RETRIES", "3", false);
  map_.setSubnodeProperty("POOL", 0, "RETRIES", "5", false);

  // The whole map is compared, so an extra property would fail too. Instance 1 has a SECTIONID
  // because filtering changed its id; "db-west" equals its key and gets only an IDLABEL. The
  // section without an id left COUNT at 2.
  EXPECT_EQ(localProperties(map_),
            (Properties{{"VXR_PRODUCT_CODE", "zz"},
                        {"zz_POOL_IDLABEL_1", "db-east.1main"},
                        {"zz_POOL_SECTIONID_1", "db-east.1 (main)"},
                        {"zz_POOL_IDLABEL_2", "db-west"},
                        {"zz_POOL_COUNT", "2"},
                        {"zz_POOL_RETRIES_2", "3"},
                        {"zz_POOL_RETRIES_DEFAULT", "5"}}));
  // The properties are also handed on to the agent environment, under the same names.
  EXPECT_EQ(agentValue("zz_POOL_SECTIONID_1"), "db-east.1 (main)");
  EXPECT_EQ(agentValue("zz_POOL_RETRIES_DEFAULT"), "5");

  EXPECT_EQ(indexOf("db-east.1 (main)"), "1");
  EXPECT_STREQ(map_.getSectionID("POOL", 1), "db-east.1 (main)");
  EXPECT_STREQ(map_.getSectionID("POOL", 2), "db-west");
  EXPECT_EQ(map_.getSectionID("POOL", 3), nullptr);
  // Instance 1 has no RETRIES of its own and gets the default 5, while instance 2 finds its own 3.
  EXPECT_STREQ(
      map_.getSubnodeConfigurationVariable("zz", "POOL", "RETRIES", "1"), "5");
  EXPECT_STREQ(
      map_.getSubnodeConfigurationVariable("zz", "POOL", "RETRIES", "2"), "3");
  EXPECT_EQ(map_.getHighestSubnodeIndex("POOL"), 2);
  // A type without a COUNT property gives -1, which keeps it apart from a COUNT that reads as 0.
  EXPECT_EQ(map_.getHighestSubnodeIndex("QUEUE"), -1);
}

TEST_F(SubnodeTest, SectionWithoutIdCountsOnlyOnceTheTypeHasInstances) {
  Properties before = localProperties(map_);
  // With no COUNT for the type, a missing id gives -1 and must not create one. Once "p1" has set
  // COUNT to 1, the same call gives 0 and the count stays at 1.
  EXPECT_EQ(map_.addSection("POOL", nullptr), -1);
  EXPECT_EQ(map_.addSection("POOL", ""), -1);
  EXPECT_EQ(localProperties(map_), before);
  EXPECT_EQ(map_.addSection("POOL", "p1"), 1);
  EXPECT_EQ(map_.addSection("POOL", nullptr), 0);
  EXPECT_EQ(map_.getHighestSubnodeIndex("POOL"), 1);
}

TEST_F(SubnodeTest, IdWithoutKeyCharactersIsRefusedAndReported) {
  ASSERT_EQ(map_.addSection("POOL", "p1"), 1);
  Properties before = localProperties(map_);
  // Even with the trace classes set to "none" the refusal must be recorded, since the section is
  // otherwise dropped without a sign in the map.
  TraceCapture trace("none");
  EXPECT_EQ(map_.addSection("POOL", "(!)"), -3);
  EXPECT_EQ(localProperties(map_), before);
  EXPECT_THAT(trace.text(), HasSubstr("Invalid subnode id (!), ignoring"));
  // The refused id used up no number: COUNT was still 1, so "p2" becomes 2.
  EXPECT_EQ(map_.addSection("POOL", "p2"), 2);
}

TEST_F(SubnodeTest, SectionIdAndKeyFindTheSameInstance) {
  ASSERT_EQ(map_.addSection("POOL", "db-east.1 (main)"), 1);
  ASSERT_EQ(map_.addSection("POOL", "already.valid"), 2);
  // An id that is already a valid key is stored once, as the IDLABEL. getSectionID therefore has
  // to fall back to the key when SECTIONID is absent.
  EXPECT_EQ(map_.get("zz_POOL_SECTIONID_2"), nullptr);
  // The original id and its filtered form both lead to instance 1, so callers may pass either. An
  // unknown id, a NULL id and a type without instances all give NULL.
  EXPECT_EQ(indexOf("db-east.1 (main)"), "1");
  EXPECT_EQ(indexOf("db-east.1main"), "1");
  EXPECT_EQ(indexOf("already.valid"), "2");
  EXPECT_EQ(indexOf("unknown"), "<null>");
  EXPECT_EQ(indexOf(nullptr), "<null>");
  EXPECT_EQ(indexOf("db-west", "NOTYPE"), "<null>");
}

TEST_F(SubnodeTest, DuplicateKeysBecomeInstancesAndTheLowestWins) {
  // addSection does not look for an existing key. Both calls take a number, and a lookup can only
  // reach the lower one.
  ASSERT_EQ(map_.addSection("POOL", "twin"), 1);
  ASSERT_EQ(map_.addSection("POOL", "twin"), 2);
  EXPECT_EQ(indexOf("twin"), "1");
}

TEST_F(SubnodeTest, RemovedSectionNumberIsNeverReused) {
  ASSERT_EQ(map_.addSection("POOL", "a"), 1);
  ASSERT_EQ(map_.addSection("POOL", "b (2)"), 2);
  ASSERT_EQ(map_.addSection("POOL", "c"), 3);
  map_.setSubnodeProperty("POOL", 2, "RETRIES", "7", false);

  // Only the key and the section id of instance 2 go. Its RETRIES setting and COUNT stay, and the
  // agent environment still holds "b2", so a removal cannot be checked there.
  map_.removeSection("POOL", "b (2)");
  EXPECT_EQ(map_.get("zz_POOL_IDLABEL_2"), nullptr);
  EXPECT_EQ(map_.get("zz_POOL_SECTIONID_2"), nullptr);
  EXPECT_EQ(map_.getSubnodeKey("zz", "POOL", 2), nullptr);
  EXPECT_EQ(indexOf("b2"), "<null>");
  EXPECT_STREQ(map_.get("zz_POOL_RETRIES_2"), "7");
  EXPECT_EQ(map_.getHighestSubnodeIndex("POOL"), 3);
  EXPECT_EQ(agentValue("zz_POOL_IDLABEL_2"), "b2");

  // The next number is COUNT plus one, 3 + 1 = 4, and not the gap at 2. Reusing 2 would give the
  // new section the RETRIES value 7 left by the removed one.
  EXPECT_EQ(map_.addSection("POOL", "d"), 4);
  EXPECT_EQ(indexOf("c"), "3");

  Properties before = localProperties(map_);
  map_.removeSection("POOL", "not-registered");
  EXPECT_EQ(localProperties(map_), before);
}

TEST_F(SubnodeTest, IndexBelowOneWritesTheDefault) {
  map_.setSubnodeProperty("POOL", 0, "A", "zero", false);
  map_.setSubnodeProperty("POOL", -5, "B", "minus", false);
  map_.setSubnodeProperty("POOL", 12, "C", "twelve", false);
  EXPECT_STREQ(map_.get("zz_POOL_A_DEFAULT"), "zero");
  EXPECT_STREQ(map_.get("zz_POOL_B_DEFAULT"), "minus");
  EXPECT_STREQ(map_.get("zz_POOL_C_12"), "twelve");
}

TEST_F(SubnodeTest, RemovingOneInstanceKeepsEveryOtherSetting) {
  // These names differ from the ones to be removed only in product code or in type, so a match on
  // the ending _1 alone would delete them.
  map_.setEnvProperty("yy_POOL_RETRIES_1", "other-product", true, true);
  map_.setEnvProperty("zz_QUEUE_RETRIES_1", "other-type", true, true);
  ASSERT_EQ(map_.addSection("POOL", "first one"), 1);
  map_.setSubnodeProperty("POOL", 1, "RETRIES", "1", false);
  map_.setSubnodeProperty("POOL", 1, "PASSWORD", "pw1", true);
  // Instance 11 ends in the digit 1 as well, so the number must be matched as a whole. Setting a
  // property for it does not raise COUNT, which stays at 1.
  map_.setSubnodeProperty("POOL", 11, "RETRIES", "11", true);
  map_.setSubnodeProperty("POOL", 0, "RETRIES", "d", true);

  // This takes everything numbered 1 under zz_POOL: key, section id, RETRIES and PASSWORD,
  // together with the VXR_TRACE companion of the masked password. COUNT is kept, and so is the
  // value in the agent environment.
  map_.removeSubnodeProperties("POOL", 1);
  EXPECT_EQ(localProperties(map_),
            (Properties{{"VXR_PRODUCT_CODE", "zz"},
                        {"yy_POOL_RETRIES_1", "other-product"},
                        {"yy_POOL_RETRIES_1_VXR_TRACE", "xxx"},
                        {"zz_QUEUE_RETRIES_1", "other-type"},
                        {"zz_QUEUE_RETRIES_1_VXR_TRACE", "xxx"},
                        {"zz_POOL_COUNT", "1"},
                        {"zz_POOL_RETRIES_11", "11"},
                        {"zz_POOL_RETRIES_11_VXR_TRACE", "xxx"},
                        {"zz_POOL_RETRIES_DEFAULT", "d"},
                        {"zz_POOL_RETRIES_DEFAULT_VXR_TRACE", "xxx"}}));
  EXPECT_EQ(agentValue("zz_POOL_PASSWORD_1"), "pw1");

  // As when setting, an index below one means the default, and its masking companion must go with
  // it.
  map_.removeSubnodeProperties("POOL", -1);
  EXPECT_EQ(map_.get("zz_POOL_RETRIES_DEFAULT"), nullptr);
  EXPECT_EQ(map_.get("zz_POOL_RETRIES_DEFAULT_VXR_TRACE"), nullptr);
  EXPECT_STREQ(map_.get("zz_POOL_RETRIES_11"), "11");
}

TEST_F(SubnodeTest, SettingFallsBackToDefaultThenPlainProperty) {
  // The lookup goes from the instance to the default to the plain name. Index 2 has no A of its
  // own and gets "default"; a NULL index skips the instance step. Once the default is removed,
  // index 2 reaches "plain".
  map_.setConfigurationProperty("zz_POOL_A_1", "instance");
  map_.setConfigurationProperty("zz_POOL_A_DEFAULT", "default");
  map_.setConfigurationProperty("A", "plain");
  map_.setConfigurationProperty("zz_POOL_B_1", "");
  map_.setConfigurationProperty("zz_POOL_B_DEFAULT", "");
  map_.setConfigurationProperty("B", "");

  struct Case {
    const char* variable;
    const char* index;
    const char* expected;  // NULL: not found
  } cases[] = {
      {"A", "1", "instance"}, {"A", "2", "default"}, {"A", nullptr, "default"},
      {"B", "1", ""},  // every level empty: the plain empty value
      {"C", "1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    const char* value =
        map_.getSubnodeConfigurationVariable("zz", "POOL", c.variable, c.index);
    if (c.expected == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, c.expected);
    }
  }
  map_.remove("zz_POOL_A_DEFAULT");
  EXPECT_STREQ(map_.getSubnodeConfigurationVariable("zz", "POOL", "A", "2"),
               "plain");
}

TEST_F(SubnodeTest, MaskedSettingNeverReachesTheRecords) {
  TraceCapture trace("all");
  ASSERT_EQ(map_.addSection("POOL", "p1"), 1);
  // One masked value is placed at each lookup level: instance, default and plain property. All
  // three contain "s3cret", so the single negative check at the end covers them all.
  map_.setSubnodeProperty("POOL", 1, "PASSWORD", "inst-s3cret", true);
  map_.setSubnodeProperty("POOL", 0, "TOKEN", "dflt-s3cret", true);
  map_.setEnvProperty("KEY", "plain-s3cret", true, true);
  EXPECT_STREQ(
      map_.getSubnodeConfigurationVariable("zz", "POOL", "PASSWORD", "1"),
      "inst-s3cret");
  EXPECT_STREQ(map_.getSubnodeConfigurationVariable("zz", "POOL", "TOKEN", "1"),
               "dflt-s3cret");
  EXPECT_STREQ(map_.getSubnodeConfigurationVariable("zz", "POOL", "KEY", "1"),
               "plain-s3cret");
  // Called before the text is taken, so that what trace() writes is searched for the values too.
  map_.trace();
  std::string records = trace.text();
  EXPECT_THAT(records, HasSubstr("found variable PASSWORD from property "
                                 "zz_POOL_PASSWORD_1=xxx"));
  EXPECT_THAT(records, HasSubstr("found variable TOKEN from property "
                                 "zz_POOL_TOKEN_DEFAULT=xxx"));
  EXPECT_THAT(records, HasSubstr("found variable KEY from property KEY=xxx"));
  EXPECT_THAT(records, Not(HasSubstr("s3cret")));
}

TEST_F(SubnodeTest, MissingProductCodeStartsEveryNameWithASeparator) {
  ConfigMap bare;
  ASSERT_EQ(bare.addSection("POOL", "k"), 1);
  bare.setSubnodeProperty("POOL", 1, "A", "v", false);
  EXPECT_EQ(localProperties(bare), (Properties{{"_POOL_IDLABEL_1", "k"},
                                               {"_POOL_COUNT", "1"},
                                               {"_POOL_A_1", "v"}}));
  // A NULL product code is formatted like a missing one: nothing before the first underscore.
  char* name = bare.mallocSectionIDVarName(nullptr, "POOL", 7);
  EXPECT_STREQ(name, "_POOL_SECTIONID_7");
  free(name);
  EXPECT_STREQ(bare.getSubnodeConfigurationVariable(nullptr, "POOL", "A", "1"),
               "v");
}

TEST_F(SubnodeTest, NameBuildersFormatTheInstanceNumber) {
  // The extremes of int give the longest numbers, up to eleven characters with the sign, which the
  // allocated names must have room for. The smallest int is written as a subtraction because
  // 2147483648 does not fit an int literal.
  char* names[] = {map_.mallocSubnodeKeyVarName("zz", "POOL", 12),
                   map_.mallocSectionIDVarName("zz", "POOL", -2147483647 - 1),
                   map_.mallocSubnodeKeyVarName("", "", 2147483647)};
  EXPECT_STREQ(names[0], "zz_POOL_IDLABEL_12");
  EXPECT_STREQ(names[1], "zz_POOL_SECTIONID_-2147483648");
  EXPECT_STREQ(names[2], "__IDLABEL_2147483647");
  for (char* name : names) free(name);
}

// A COUNT read from outside may be anything; reading and continuing it must
// stay defined (UBSan reports an overflow).
TEST_F(SubnodeTest, CountAtTheEndOfTheRangeAssignsNoNumber) {
  // The value is beyond int and is read as 2147483647. One more would overflow, so addSection
  // gives -3 and leaves the COUNT text as it was.
  map_.setConfigurationProperty("zz_POOL_COUNT", "99999999999");
  EXPECT_EQ(map_.getHighestSubnodeIndex("POOL"), 2147483647);
  EXPECT_EQ(map_.addSection("POOL", "one-more"), -3);
  EXPECT_STREQ(map_.get("zz_POOL_COUNT"), "99999999999");

  // Leading digits count and the rest is ignored, so "12abc" is 12. Text without digits is 0, and
  // numbering then starts at 1.
  map_.setConfigurationProperty("zz_POOL_COUNT", "12abc");
  EXPECT_EQ(map_.getHighestSubnodeIndex("POOL"), 12);
  map_.setConfigurationProperty("zz_POOL_COUNT", "none");
  EXPECT_EQ(map_.getHighestSubnodeIndex("POOL"), 0);
  EXPECT_EQ(map_.addSection("POOL", "first"), 1);
}

}  // namespace
}  // namespace configtest
