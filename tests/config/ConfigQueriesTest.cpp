// Locked queries, clones, agent variables and the exported entry points, all
// on the global map.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "config/ConfigTestSupport.h"
#include "cpci/cpci.h"

namespace configtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The global map holds the POOL example.
class ConfigQueriesTest : public ConfigTest {
 protected:
  // The base SetUp must run first because it rebuilds the global map; an example loaded before it
  // would be lost. No lock is taken, as no other thread uses the map yet.
  void SetUp() override {
    ConfigTest::SetUp();
    loadPoolExample(configMap);
  }
};

// Takes a clone's contents and releases it.
Properties takeClone(HashMap* clone) {
  // A fatal ASSERT cannot be used in a function that returns a value. Going on after a null clone
  // is harmless, since contentsOf gives an empty result for null and freeConfigMapClone accepts
  // it.
  EXPECT_NE(clone, nullptr);
  Properties contents = contentsOf(clone);
  freeConfigMapClone(clone);
  return contents;
}

// Takes a copy's text ("<null>" for none) and releases it.
std::string takeCopy(char* copy) {
  // The marker keeps "no value" apart from an empty value, and free() accepts null.
  std::string text = copy != nullptr ? copy : "<null>";
  free(copy);
  return text;
}

// The caller owns both the array and each key in it. Every key is copied into a string before it
// is freed, and the array goes last because the loop still reads from it.
std::vector<std::string> takeKeys(char** keys, int count) {
  EXPECT_NE(keys, nullptr);
  std::vector<std::string> result;
  for (int i = 0; i < count; ++i) {
    result.push_back(keys[i]);
    free(keys[i]);
  }
  free(keys);
  return result;
}

TEST_F(ConfigQueriesTest, WholeCloneIsAnIndependentCopy) {
  HashMap* clone = cloneConfigMap();
  configMap.lock();
  // The change comes after the clone was taken: the map now has MODE_2 = slow, while the clone
  // must still show fast. The setters do not lock for themselves here, so the test holds the lock
  // around them.
  configMap.setSubnodeProperty("POOL", 2, "MODE", "slow", false);
  configMap.unlock();
  EXPECT_EQ(takeClone(clone), poolExampleProperties());
}

TEST_F(ConfigQueriesTest, SubnodeCloneOfAnInstanceWithoutSectionId) {
  TraceCapture trace("detail");
  // Instance 2 has its own RETRIES of 3, so the default of 5 is not used. The record therefore
  // counts three settings of the instance and no addition: "3+0".
  EXPECT_EQ(
      takeClone(cloneConfigMap("db-west", "POOL", false)),
      (Properties{{"IDLABEL", "db-west"}, {"RETRIES", "3"}, {"MODE", "fast"}}));
  EXPECT_THAT(trace.text(),
              HasSubstr("Found 3+0 variables for subnode zz:db-west:POOL"));
}

TEST_F(ConfigQueriesTest, SubnodeCloneTakesDefaultsForUnsetNames) {
  TraceCapture trace("detail");
  // The instance is found by its section ID, although its stored key is the shortened
  // db-east.1main. IDLABEL, SECTIONID and TIMEOUT are its own, and RETRIES comes from the default,
  // which gives "3+1".
  EXPECT_EQ(takeClone(cloneConfigMap("db-east.1 (main)", "POOL", false)),
            (Properties{{"IDLABEL", "db-east.1main"},
                        {"SECTIONID", "db-east.1 (main)"},
                        {"TIMEOUT", "30"},
                        {"RETRIES", "5"}}));
  EXPECT_THAT(trace.text(), HasSubstr("Found 3+1 variables for subnode "
                                      "zz:db-east.1 (main):POOL"));
}

TEST_F(ConfigQueriesTest, SubnodeCloneWithEverythingElse) {
  TraceCapture trace("detail");
  // The last argument adds every other entry under its friendly name unless that name is already
  // filled. To the three own settings come the default RETRIES, VXR_PRODUCT_CODE, COUNT and MODE,
  // hence "3+4". MODE is set only for instance 2, yet it appears in the clone of instance 1.
  EXPECT_EQ(takeClone(cloneConfigMap("db-east.1 (main)", "POOL", true)),
            (Properties{{"IDLABEL", "db-east.1main"},
                        {"SECTIONID", "db-east.1 (main)"},
                        {"TIMEOUT", "30"},
                        {"RETRIES", "5"},
                        {"VXR_PRODUCT_CODE", "zz"},
                        {"COUNT", "2"},
                        {"MODE", "fast"}}));
  std::string records = trace.text();
  EXPECT_THAT(records, HasSubstr("Found 3+4 variables for subnode "
                                 "zz:db-east.1 (main):POOL"));
  EXPECT_THAT(records, HasSubstr("Checking Key zz_POOL_MODE_2"));
  // RETRIES_2 = 3 is passed over because the default has already filled RETRIES with 5.
  EXPECT_THAT(records, HasSubstr("Not adding zz_POOL_RETRIES_2 to the entry "
                                 "because its already be there"));
  EXPECT_THAT(records, HasSubstr("Not adding zz_POOL_TIMEOUT_1 to the entry "
                                 "because its friendly name should already "
                                 "be there"));
}

// A friendly name that neither the instance nor the defaults set takes the
// value of the first name met; a name stored again is met before the names
// of its chain stored in between. zz_POOL_MODE_2 and zz_POOL_MODE_99 share
// one of the 64 chains.
using SubnodeCloneOrderTest = ConfigTest;

TEST_F(SubnodeCloneOrderTest, FriendlyNameTakesTheValueOfTheNameStoredLast) {
  configMap.lock();
  configMap.setEnvProperty(configMap.productCodeVariable, "zz", true, false);
  // Section "a" must be instance 1, so that the MODE settings of 2 and 99 below belong to other
  // instances and reach its clone only as "everything else".
  ASSERT_EQ(configMap.addSection("POOL", "a"), 1);
  configMap.setSubnodeProperty("POOL", 2, "MODE", "first-i", false);
  configMap.setSubnodeProperty("POOL", 99, "MODE", "j", false);
  configMap.setSubnodeProperty("POOL", 2, "MODE", "second-i", false);
  configMap.unlock();
  Properties clone = takeClone(cloneConfigMap("a", "POOL", true));
  // MODE_99 went in ahead of MODE_2, then the second store put MODE_2 ahead again, so its value is
  // met first. If storing again kept the old place, the result would be "j".
  EXPECT_EQ(clone["MODE"], "second-i");
}

TEST_F(ConfigQueriesTest, SubnodeCloneOfAnUnknownKeyHoldsOnlyDefaults) {
  EXPECT_EQ(takeClone(cloneConfigMap("nobody", "POOL", false)),
            (Properties{{"RETRIES", "5"}}));
  // A null key is treated like an unknown one: no instance matches and the defaults remain.
  EXPECT_EQ(takeClone(cloneConfigMap(nullptr, "POOL", false)),
            (Properties{{"RETRIES", "5"}}));
  // A type without instances or defaults still gives a clone, only an empty one; takeClone would
  // report a null.
  EXPECT_THAT(takeClone(cloneConfigMap("db-west", "NOTYPE", false)), IsEmpty());
}

TEST_F(ConfigQueriesTest, PlainPropertyOfTheSameNameReplacesTheCloneEntry) {
  configMap.lock();
  configMap.setEnvProperty("RETRIES", "9", true, false);
  configMap.unlock();
  Properties clone = takeClone(cloneConfigMap("db-west", "POOL", true));
  // The instance first fills RETRIES with 3. The entry named plainly RETRIES then replaces it,
  // unlike the prefixed names of other instances, which never displace a filled name.
  EXPECT_EQ(clone["RETRIES"], "9");
  EXPECT_EQ(clone["IDLABEL"], "db-west");
  EXPECT_EQ(clone["TIMEOUT"], "30");
  // Settings of the type appear under friendly names only. count() is used because operator[]
  // would insert the missing name.
  EXPECT_EQ(clone.count("zz_POOL_RETRIES_2"), 0u);
}

TEST_F(ConfigQueriesTest, SubnodePropertyQueriesFallBackLikeTheSettings) {
  // The search goes from the instance's own setting to the default of the type and then to the
  // plain name. Instance 1 has no RETRIES, so it gets 5, while db-west below gets its own 3.
  EXPECT_EQ(takeCopy(getSubnodeConfigurationProperty("RETRIES", "POOL",
                                                     "db-east.1 (main)")),
            "5");
  EXPECT_EQ(
      takeCopy(getSubnodeConfigurationProperty("RETRIES", "POOL", "db-west")),
      "3");
  EXPECT_EQ(
      takeCopy(getSubnodeConfigurationProperty("RETRIES", "POOL", "unknown")),
      "5");
  // No POOL setting has this name, so the answer comes from the plain entry VXR_PRODUCT_CODE.
  EXPECT_EQ(takeCopy(getSubnodeConfigurationProperty("VXR_PRODUCT_CODE", "POOL",
                                                     "db-west")),
            "zz");
  EXPECT_EQ(
      takeCopy(getSubnodeConfigurationProperty("NOTHING", "POOL", "db-west")),
      "<null>");

  // The unlocked forms hand out the stored text itself.
  const char* stored = configMap.get("zz_POOL_RETRIES_2");
  // EXPECT_EQ on char pointers compares addresses, which is intended: the same stored text must
  // come back, not an equal copy. Such a result must not be freed.
  EXPECT_EQ(cp_GetSubnodeConfigurationProperty("RETRIES", "POOL", "db-west"),
            stored);
  EXPECT_EQ(
      getSubnodeConfigurationPropertyInternal("RETRIES", "POOL", "db-west"),
      stored);
  EXPECT_EQ(cp_GetSubnodeConfigurationProperty("NOTHING", "POOL", "db-west"),
            nullptr);
}

TEST_F(ConfigQueriesTest, ConfigurationPropertyCopiesOutliveTheStore) {
  char* copy = getConfigurationProperty("zz_POOL_MODE_2");
  const char* stored = cp_GetConfigurationProperty("zz_POOL_MODE_2");
  // The addresses have to be compared before the next store, which replaces the entry and ends the
  // life of the text that stored points to.
  EXPECT_EQ(stored, configMap.get("zz_POOL_MODE_2"));
  EXPECT_EQ(getConfigurationPropertyInternal("zz_POOL_MODE_2"), stored);
  configMap.lock();
  configMap.setEnvProperty("zz_POOL_MODE_2", "slow", true, false);
  configMap.unlock();
  // Only the copy may still be read after the store, and it keeps the old value.
  EXPECT_EQ(takeCopy(copy), "fast");
  EXPECT_STREQ(cp_GetConfigurationProperty("zz_POOL_MODE_2"), "slow");

  // The not-found record is captured with the error class switched on.
  TraceCapture trace("error");
  EXPECT_EQ(getConfigurationProperty("CFGT_MISSING"), nullptr);
  EXPECT_EQ(cp_GetConfigurationProperty("CFGT_MISSING"), nullptr);
  EXPECT_EQ(cp_GetConfigurationProperty(nullptr), nullptr);
  EXPECT_THAT(trace.text(),
              HasSubstr("Configuration property CFGT_MISSING not found"));
}

TEST_F(ConfigQueriesTest, KeyAndIndexQueriesReturnCopies) {
  TraceCapture trace("detail,error");
  EXPECT_EQ(takeCopy(getSubnodeKey("zz", "POOL", 1)), "db-east.1main");
  // The section with the empty ID in the example created no instance, so there are two and number
  // 3 has no key.
  EXPECT_EQ(takeCopy(getSubnodeKey("zz", "POOL", 3)), "<null>");
  // The index comes back as text for the caller to free, not as a number.
  EXPECT_EQ(takeCopy(getSubnodeIndex("zz", "db-west", "POOL")), "2");
  EXPECT_EQ(takeCopy(getSubnodeIndex("zz", "db-east.1main", "POOL")), "1");
  EXPECT_EQ(takeCopy(getSubnodeIndex("zz", "gone", "POOL")), "<null>");
  // RETRIES_1 is not set, so this query also falls back to RETRIES_DEFAULT.
  EXPECT_EQ(
      takeCopy(getSubnodeConfigurationVariable("zz", "POOL", "RETRIES", "1")),
      "5");
  EXPECT_EQ(
      takeCopy(getSubnodeConfigurationVariable("zz", "POOL", "NOTHING", "1")),
      "<null>");
  std::string records = trace.text();
  EXPECT_THAT(records,
              HasSubstr("Found subnode key db-east.1main for type POOL, "
                        "index = 1"));
  EXPECT_THAT(records, HasSubstr("Lookup of pc=zz subnodeTYpe=POOL index=3"));
  EXPECT_THAT(records,
              HasSubstr("subnode key for subnode type POOL not found"));
  EXPECT_THAT(records,
              HasSubstr("Returning index = 2 for subnode key db-west"));
}

TEST_F(ConfigQueriesTest, SubnodeKeysArePackedInNumberOrder) {
  // Starting at -1 shows that the function sets the count itself, even when it finds nothing.
  int count = -1;
  char** keys = getSubnodeKeys("POOL", &count);
  EXPECT_THAT(takeKeys(keys, count), ElementsAre("db-east.1main", "db-west"));

  configMap.lock();
  // With the first instance gone, db-west must move to the front of the result; a gap in the array
  // would hand callers a null key.
  configMap.removeSection("POOL", "db-east.1 (main)");
  configMap.unlock();
  keys = getSubnodeKeys("POOL", &count);
  // Fatal on purpose, because takeKeys reads as many elements as count says.
  ASSERT_EQ(count, 1);
  EXPECT_THAT(takeKeys(keys, count), ElementsAre("db-west"));

  keys = getSubnodeKeys("NOTYPE", &count);
  EXPECT_EQ(count, 0);
  // Even without keys the caller receives an array that it has to free.
  EXPECT_NE(keys, nullptr);
  free(keys);
}

TEST_F(ConfigQueriesTest, RemovingOneInstanceEmptiesItsClone) {
  configMap.lock();
  // This removes the key of instance 2 along with its settings, so db-west becomes an unknown
  // name: its clone holds only the default, and the key list only instance 1.
  configMap.removeSubnodeProperties("POOL", 2);
  configMap.unlock();
  EXPECT_EQ(takeClone(cloneConfigMap("db-west", "POOL", false)),
            (Properties{{"RETRIES", "5"}}));
  int count = -1;
  char** keys = getSubnodeKeys("POOL", &count);
  EXPECT_THAT(takeKeys(keys, count), ElementsAre("db-east.1main"));
}

TEST_F(ConfigQueriesTest, LoadingAnAgentVariableStoresItInBothPlaces) {
  putAgentVariable("CFGT_AGENT_VAR=agent-value");
  // Copies the value from the agent environment into the local map under the same name.
  loadAgentEnvironmentVariable("CFGT_AGENT_VAR");
  EXPECT_STREQ(configMap.get("CFGT_AGENT_VAR"), "agent-value");
  EXPECT_EQ(agentValue("CFGT_AGENT_VAR"), "agent-value");

  Properties before = localProperties(configMap);
  TraceCapture trace("error");
  loadAgentEnvironmentVariable("CFGT_AGENT_VAR_UNSET");
  loadAgentEnvironmentVariable(nullptr);
  // An unset variable and a null name both leave the map as it was; for the unset one an error
  // record is written.
  EXPECT_EQ(localProperties(configMap), before);
  EXPECT_THAT(trace.text(), HasSubstr("Could not find any value for the "
                                      "variable CFGT_AGENT_VAR_UNSET\n"));
}

TEST_F(ConfigQueriesTest, FreeingANullCloneDoesNothing) {
  freeConfigMapClone(nullptr);
  EXPECT_TRUE(configMapUnlocked());
}

// Every locked function, on its found and its not-found paths, returns with
// the lock free.
TEST_F(ConfigQueriesTest, NoPathReturnsWithTheLockHeld) {
  int count = 0;
  // The calls mix names that exist with names that do not, so both kinds of return are taken.
  // Results are freed without a check, since free() accepts null.
  std::vector<std::function<void()>> calls = {
      [] { free(getConfigurationProperty("zz_POOL_COUNT")); },
      [] { free(getConfigurationProperty("CFGT_NONE")); },
      [] { free(getSubnodeKey("zz", "POOL", 1)); },
      [] { free(getSubnodeKey("zz", "POOL", 9)); },
      [] { free(getSubnodeIndex("zz", "db-west", "POOL")); },
      [] { free(getSubnodeIndex("zz", "db-west", "NOTYPE")); },
      [] { free(getSubnodeConfigurationVariable("zz", "POOL", "X", "1")); },
      [] { free(getSubnodeConfigurationProperty("RETRIES", "POOL", "x")); },
      [] { freeConfigMapClone(cloneConfigMap()); },
      [] { freeConfigMapClone(cloneConfigMap("db-west", "POOL", true)); },
      [] { freeConfigMapClone(cloneConfigMap("none", "NOTYPE", false)); },
      [] { loadAgentEnvironmentVariable("CFGT_NOT_IN_AGENT_ENV"); },
      [] { loadAgentEnvironmentVariable("PATH"); },
      [&count] {
        char** keys = getSubnodeKeys("POOL", &count);
        for (int i = 0; i < count; ++i) free(keys[i]);
        free(keys);
      },
      [&count] { free(getSubnodeKeys("NOTYPE", &count)); },
      [] { cp_GetConfigurationProperty("zz_POOL_COUNT"); },
      [] { cp_GetSubnodeConfigurationProperty("RETRIES", "POOL", "db-west"); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    calls[i]();
    // Checked after each call so that the message can name the one at fault. Stopping there
    // matters, because a lock left held would spoil every later check.
    ASSERT_TRUE(configMapUnlocked()) << "call " << i << " kept the lock";
  }
}

// Every setting stored masked shows as the mask wherever a record is
// written, whatever the query.
TEST_F(ConfigQueriesTest, MaskedValuesNeverReachTheTraceFile) {
  // Capturing starts before the stores, so the records written while storing are searched too.
  // Each secret contains S3CRET, which lets one search at the end cover them all.
  TraceCapture trace("all");
  configMap.lock();
  configMap.setSubnodeProperty("POOL", 2, "PASSWORD", "instS3CRET", true);
  configMap.setSubnodeProperty("POOL", 0, "PASSWORD", "dfltS3CRET", true);
  configMap.setEnvProperty("TOKEN", "plainS3CRET", true, true);
  configMap.unlock();
  putAgentVariable("CFGT_AGENT_SECRET=agentS3CRET");
  configMap.lock();
  // The mask has to be in the map before the value is loaded; otherwise the records of the load
  // would show the value in clear. The lock is released first because loadAgentEnvironmentVariable
  // takes it itself.
  configMap.setTraceableValue("CFGT_AGENT_SECRET", true);
  configMap.unlock();
  loadAgentEnvironmentVariable("CFGT_AGENT_SECRET");

  EXPECT_EQ(
      takeCopy(getSubnodeConfigurationProperty("PASSWORD", "POOL", "db-west")),
      "instS3CRET");
  // Instance 1 has no password of its own, so the answer comes from zz_POOL_PASSWORD_DEFAULT,
  // whose mask must apply as well.
  EXPECT_EQ(takeCopy(getSubnodeConfigurationProperty("PASSWORD", "POOL",
                                                     "db-east.1 (main)")),
            "dfltS3CRET");
  EXPECT_STREQ(cp_GetSubnodeConfigurationProperty("TOKEN", "POOL", "db-west"),
               "plainS3CRET");
  EXPECT_STREQ(cp_GetConfigurationProperty("CFGT_AGENT_SECRET"), "agentS3CRET");
  EXPECT_EQ(takeCopy(getConfigurationProperty("TOKEN")), "plainS3CRET");
  EXPECT_EQ(
      takeCopy(getSubnodeConfigurationVariable("zz", "POOL", "PASSWORD", "2")),
      "instS3CRET");
  // From here on the results do not matter; the calls are made for the records they write.
  freeConfigMapClone(cloneConfigMap("db-west", "POOL", true));
  freeConfigMapClone(cloneConfigMap());
  int count = 0;
  char** keys = getSubnodeKeys("POOL", &count);
  takeKeys(keys, count);
  configMap.lock();
  configMap.trace();
  configMap.unlock();

  std::string records = trace.text();
  EXPECT_THAT(records, HasSubstr("zz_POOL_PASSWORD_2=xxx"));
  EXPECT_THAT(records, HasSubstr("TOKEN=xxx"));
  EXPECT_THAT(records, HasSubstr("CFGT_AGENT_SECRET=xxx"));
  EXPECT_THAT(records, Not(HasSubstr("S3CRET")));
}

// Before anything is stored the map answers from the process environment.
class EnvironmentModeTest : public ConfigTest {};

TEST_F(EnvironmentModeTest, QueriesReadTheProcessEnvironment) {
  setenv("CFGT_FROM_PROCESS", "process-value", 1);
  EXPECT_EQ(takeCopy(getConfigurationProperty("CFGT_FROM_PROCESS")),
            "process-value");
  EXPECT_STREQ(cp_GetConfigurationProperty("CFGT_FROM_PROCESS"),
               "process-value");
  // Environment mode answers single names but lists nothing, so both kinds of clone are empty.
  EXPECT_THAT(takeClone(cloneConfigMap()), IsEmpty());
  EXPECT_THAT(takeClone(cloneConfigMap("k", "POOL", true)), IsEmpty());
  int count = -1;
  free(getSubnodeKeys("POOL", &count));
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(configMap.usingLocalMap());

  // Unset in the agent environment: nothing changes.
  loadAgentEnvironmentVariable("CFGT_NOT_IN_AGENT_ENV");
  // A load that finds no value must not create the local map, since that would hide the whole
  // process environment from later queries.
  EXPECT_FALSE(configMap.usingLocalMap());

  putAgentVariable("CFGT_LOADED=loaded-value");
  loadAgentEnvironmentVariable("CFGT_LOADED");
  EXPECT_TRUE(configMap.usingLocalMap());
  EXPECT_EQ(takeClone(cloneConfigMap()),
            (Properties{{"CFGT_LOADED", "loaded-value"}}));
  // The process variable is still set, but the successful load has ended environment mode.
  EXPECT_EQ(cp_GetConfigurationProperty("CFGT_FROM_PROCESS"), nullptr);
  unsetenv("CFGT_FROM_PROCESS");
}

TEST_F(EnvironmentModeTest, SubnodeQueriesReadProcessVariables) {
  // The query is resolved step by step from process variables: product code ee gives the prefix,
  // IDLABEL_1 matches envkey to number 1, and ee_POOL_LIMIT_1 then yields 42.
  setenv("VXR_PRODUCT_CODE", "ee", 1);
  setenv("ee_POOL_COUNT", "1", 1);
  setenv("ee_POOL_IDLABEL_1", "envkey", 1);
  setenv("ee_POOL_LIMIT_1", "42", 1);
  EXPECT_STREQ(cp_GetSubnodeConfigurationProperty("LIMIT", "POOL", "envkey"),
               "42");
  int count = 0;
  char** keys = getSubnodeKeys("POOL", &count);
  EXPECT_THAT(takeKeys(keys, count), ElementsAre("envkey"));
  EXPECT_FALSE(configMap.usingLocalMap());
  // Left in place, these variables would give later tests in environment mode a POOL instance, and
  // QueriesReadTheProcessEnvironment expects none.
  for (const char* name : {"VXR_PRODUCT_CODE", "ee_POOL_COUNT",
                           "ee_POOL_IDLABEL_1", "ee_POOL_LIMIT_1"}) {
    unsetenv(name);
  }
}

}  // namespace
}  // namespace configtest
