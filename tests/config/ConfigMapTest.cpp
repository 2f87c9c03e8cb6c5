// Storage, lookup, writing and masking of ConfigMap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "config/ConfigTestSupport.h"

namespace configtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using ConfigMapTest = ConfigTest;

// Covers both lookup modes. Until the first local store, get() answers from the process
// environment; afterwards it looks only in the local map, so a process variable that is still set
// is no longer found.
TEST_F(ConfigMapTest, EnvironmentModeEndsWithFirstLocalStore) {
  setenv("CFGT_ONLY_IN_PROCESS_ENV", "from-env", 1);
  ConfigMap map;
  EXPECT_FALSE(map.usingLocalMap());
  EXPECT_STREQ(map.get("CFGT_ONLY_IN_PROCESS_ENV"), "from-env");
  EXPECT_EQ(map.get("CFGT_NOT_SET_ANYWHERE"), nullptr);

  // In environment mode the local map is neither written nor listed.
  map.put("CFGT_A", "1");
  // Neither put() nor remove() leaves environment mode, so the process variable is still found
  // after both calls.
  map.remove("CFGT_ONLY_IN_PROCESS_ENV");
  EXPECT_FALSE(map.usingLocalMap());
  EXPECT_STREQ(map.get("CFGT_ONLY_IN_PROCESS_ENV"), "from-env");

  // This call is the one that switches modes. The variable is unset only at the end of the test,
  // so the nullptr expected for it below comes from the switch and not from a missing variable.
  map.setConfigurationProperty("CFGT_A", "1");
  EXPECT_TRUE(map.usingLocalMap());
  EXPECT_STREQ(map.get("CFGT_A"), "1");
  EXPECT_EQ(map.get("CFGT_ONLY_IN_PROCESS_ENV"), nullptr);
  // The fixture resets the map but not the process environment, so the test has to take its own
  // variable out again.
  unsetenv("CFGT_ONLY_IN_PROCESS_ENV");
}

TEST_F(ConfigMapTest, StoringTwiceKeepsOneEntryWithTheSecondValue) {
  ConfigMap map;
  map.setConfigurationProperty("CFGT_A", "first");
  map.setConfigurationProperty("CFGT_A", "second");
  // An empty value is a real entry: get() returns "" for it, which callers can tell from the
  // nullptr of a name never stored.
  map.setConfigurationProperty("CFGT_EMPTY", "");
  EXPECT_EQ(localProperties(map),
            (Properties{{"CFGT_A", "second"}, {"CFGT_EMPTY", ""}}));
  ASSERT_NE(map.get("CFGT_EMPTY"), nullptr);
  EXPECT_STREQ(map.get("CFGT_EMPTY"), "");
}

// Storing a name again takes its entry out and inserts a new one, which
// then comes first in its chain, as a name stored for the first time does.
// MODE_2 and MODE_99 share one of the 64 chains.
TEST_F(ConfigMapTest, StoringANameAgainMovesItAheadOfItsChain) {
  ConfigMap map;
  map.setConfigurationProperty("MODE_2", "first-i");
  map.setConfigurationProperty("MODE_99", "j");
  // The order after each store is MODE_2, then MODE_99 MODE_2, then MODE_2 MODE_99. Overwriting
  // the value in place would leave MODE_99 in front and fail the comparison below.
  map.setConfigurationProperty("MODE_2", "second-i");
  TraceCapture trace("none");
  map.trace();
  std::string records = trace.text();
  size_t renewed = records.find("MODE_2=second-i\n");
  size_t other = records.find("MODE_99=j\n");
  // npos is the largest size_t, so without these two checks a missing MODE_99 record would pass as
  // "comes later".
  ASSERT_NE(renewed, std::string::npos) << records;
  ASSERT_NE(other, std::string::npos) << records;
  EXPECT_LT(renewed, other) << records;
  EXPECT_EQ(localProperties(map),
            (Properties{{"MODE_2", "second-i"}, {"MODE_99", "j"}}));
}

// A caller may pass texts that the map itself holds; storing must not read
// them after releasing them (ASan reports it if it does).
TEST_F(ConfigMapTest, StoresTextsTakenFromTheMapItself) {
  ConfigMap map;
  map.setEnvProperty("CFGT_SELF", "self-value", true, false);
  // The value argument points into the very entry that this store replaces.
  map.setEnvProperty("CFGT_SELF", map.get("CFGT_SELF"), true, false);
  EXPECT_STREQ(map.get("CFGT_SELF"), "self-value");
  EXPECT_EQ(agentValue("CFGT_SELF"), "self-value");

  HashMapIterator it = map.iterator();
  ASSERT_TRUE(it.hasNext());
  it.next();
  // Here the name is the stored key. With masking on it is also needed to form
  // CFGT_SELF_VXR_TRACE, so it must still be readable for the second entry.
  map.setEnvProperty(it.getKey(), "renewed", true, true);
  EXPECT_STREQ(map.get("CFGT_SELF"), "renewed");
  EXPECT_STREQ(map.get("CFGT_SELF_VXR_TRACE"), "xxx");
}

TEST_F(ConfigMapTest, RemoveReleasesOneEntryAndLeavesTheAgentEnvironment) {
  ConfigMap map;
  map.setEnvProperty("CFGT_GONE", "v", true, false);
  map.setEnvProperty("CFGT_KEPT", "k", true, false);
  map.remove("CFGT_GONE");
  // Removing a name that has no entry changes nothing.
  map.remove("CFGT_NEVER_STORED");
  EXPECT_EQ(localProperties(map), (Properties{{"CFGT_KEPT", "k"}}));
  // remove() works on the local map alone; the copy that setEnvProperty wrote to the agent
  // environment stays.
  EXPECT_EQ(agentValue("CFGT_GONE"), "v");
}

TEST_F(ConfigMapTest, SetEnvPropertyWritesTheAgentEnvironment) {
  ConfigMap map;
  // The third argument decides whether the local map gets the value too, the fourth whether a mask
  // is stored. With both false only the agent environment changes, and the map stays in
  // environment mode.
  map.setEnvProperty("CFGT_AGENT_ONLY", "a1", false, false);
  EXPECT_EQ(agentValue("CFGT_AGENT_ONLY"), "a1");
  EXPECT_FALSE(map.usingLocalMap());

  map.setEnvProperty("CFGT_BOTH", "b1", true, false);
  EXPECT_EQ(agentValue("CFGT_BOTH"), "b1");
  EXPECT_EQ(localProperties(map), (Properties{{"CFGT_BOTH", "b1"}}));
}

TEST_F(ConfigMapTest, NullValueStoresNothingButStillWritesTheMask) {
  ConfigMap map;
  TraceCapture trace("none");
  map.setEnvProperty("CFGT_NULL", nullptr, true, true);
  EXPECT_EQ(localProperties(map), (Properties{{"CFGT_NULL_VXR_TRACE", "xxx"}}));
  // Agent variables are not cleared between tests, so this check relies on a name that no other
  // test here sets.
  EXPECT_EQ(agentValue("CFGT_NULL"), "<unset>");
  EXPECT_THAT(trace.text(),
              HasSubstr("Eventually remove CFGT_NULL, but for now leave it "
                        "alone"));
}

TEST_F(ConfigMapTest, MaskedValueIsShownAsTheMaskInEveryRecord) {
  const char* secret = "s3cr3t-Value";
  ConfigMap map;
  TraceCapture trace("all");
  map.setEnvProperty("CFGT_PASSWORD", secret, true, true);
  map.setEnvProperty("CFGT_PLAIN", "visible", true, false);
  EXPECT_EQ(localProperties(map),
            (Properties{{"CFGT_PASSWORD", secret},
                        {"CFGT_PASSWORD_VXR_TRACE", "xxx"},
                        {"CFGT_PLAIN", "visible"}}));
  EXPECT_EQ(agentValue("CFGT_PASSWORD_VXR_TRACE"), "xxx");
  EXPECT_EQ(agentValue("CFGT_PASSWORD"), secret);

  EXPECT_STREQ(map.get("CFGT_PASSWORD"), secret);
  // The mask is chosen by name: a name with a _VXR_TRACE companion gives the companion's value,
  // any other name gives back the text passed in.
  EXPECT_STREQ(map.getTraceableValue("CFGT_PASSWORD", secret), "xxx");
  EXPECT_STREQ(map.getTraceableValue("CFGT_PLAIN", "visible"), "visible");
  map.trace();

  std::string records = trace.text();
  EXPECT_THAT(records, HasSubstr("Setting config value for property: "
                                 "CFGT_PASSWORD\n"));
  EXPECT_THAT(records, HasSubstr("found property CFGT_PASSWORD_VXR_TRACE=xxx "
                                 "in the configuration property map"));
  EXPECT_THAT(records, HasSubstr("found property CFGT_PASSWORD=xxx in the "
                                 "configuration property map"));
  EXPECT_THAT(records, HasSubstr("CFGT_PASSWORD=xxx\n"));
  EXPECT_THAT(records, HasSubstr("CFGT_PLAIN=visible\n"));
  // The capture began before the first store, so this covers the records of storing, of lookup and
  // of the full listing.
  EXPECT_THAT(records, Not(HasSubstr(secret)));
}

TEST_F(ConfigMapTest, WriteRecordsAreWrittenWhateverTheClasses) {
  ConfigMap map;
  TraceCapture trace("none");
  map.setEnvProperty("CFGT_QUIET", "hidden-value", true, false);
  // With the classes enabled, a lookup record would show this unmasked value. The missing value
  // below shows that lookup records, unlike the "Setting" record, depend on the classes.
  map.get("CFGT_QUIET");
  std::string records = trace.text();
  EXPECT_THAT(records,
              HasSubstr("Setting config value for property: CFGT_QUIET\n"));
  EXPECT_THAT(records, Not(HasSubstr("hidden-value")));
}

TEST_F(ConfigMapTest, RemovingAMaskedPropertyKeepsItsMask) {
  ConfigMap map;
  map.setEnvProperty("CFGT_M", "v", true, true);
  map.remove("CFGT_M");
  // The mask is an entry of its own, so a value stored later under CFGT_M is still shown masked.
  EXPECT_EQ(localProperties(map), (Properties{{"CFGT_M_VXR_TRACE", "xxx"}}));
}

TEST_F(ConfigMapTest, TraceListsNothingWithoutALocalMap) {
  // Gives the process environment at least one variable, so that listing it by mistake would
  // produce output.
  setenv("CFGT_ENV_LISTED", "no", 1);
  ConfigMap map;
  TraceCapture trace("none");
  map.trace();
  EXPECT_EQ(trace.text(), "");
  unsetenv("CFGT_ENV_LISTED");
}

TEST_F(ConfigMapTest, IteratorInEnvironmentModeIsEmpty) {
  ConfigMap map;
  EXPECT_FALSE(map.iterator().hasNext());
}

// The map's own copy stays valid whatever later happens to the variable.
TEST_F(ConfigMapTest, AgentBinDirIsReadOnceAtConstruction) {
  // An AGENT_BIN_DIR set earlier, by the surroundings or by a previous run of this test in the
  // same process, outlives the fixture; the unset case is checked only when it really applies.
  if (SVC_GetEnv("AGENT_BIN_DIR", nullptr) == nullptr) {
    ConfigMap unset;
    EXPECT_EQ(unset.getAgentBinDir(), nullptr);
  }
  putAgentVariable("AGENT_BIN_DIR=/opt/agent/bin");
  ConfigMap map;
  // The variable is changed in two ways after construction, directly and through the map, and
  // neither may alter the path already read.
  putAgentVariable("AGENT_BIN_DIR=/elsewhere");
  map.setEnvProperty("AGENT_BIN_DIR", "/third", false, false);
  ASSERT_NE(map.getAgentBinDir(), nullptr);
  EXPECT_STREQ(map.getAgentBinDir(), "/opt/agent/bin");
}

}  // namespace
}  // namespace configtest
