// The global map shared by threads that query and store at the same time;
// run under ThreadSanitizer it must report nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "config/ConfigTestSupport.h"
#include "cpci/cpci.h"

namespace configtest {
namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 40;

// Values that the first round of each thread masks for good.
std::string secretOf(int id, int round) {
  return "S3CRET-" + std::to_string(id) + "-" + std::to_string(round);
}

// One thread's work: it alone writes the setting W<id> of instance db-west
// and registers QUEUE sections; everything else it only reads.
void worker(int id) {
  std::string variable = "W" + std::to_string(id);
  for (int round = 0; round < kRounds; ++round) {
    std::string value = secretOf(id, round);
    configMap.lock();
    configMap.setSubnodeProperty("POOL", 2, variable.c_str(), value.c_str(),
                                 round % 2 == 0);
    int number = configMap.addSection(
        "QUEUE",
        ("q" + std::to_string(id) + "." + std::to_string(round)).c_str());
    configMap.unlock();
    EXPECT_GE(number, 1);

    char* mine =
        getSubnodeConfigurationProperty(variable.c_str(), "POOL", "db-west");
    EXPECT_STREQ(mine, value.c_str());
    free(mine);

    char* retries = getConfigurationProperty("zz_POOL_RETRIES_DEFAULT");
    EXPECT_STREQ(retries, "5");
    free(retries);
    // Nobody stores the product code again, so its stored text stays.
    EXPECT_STREQ(cp_GetConfigurationProperty("VXR_PRODUCT_CODE"), "zz");
    EXPECT_STREQ(
        cp_GetSubnodeConfigurationProperty("RETRIES", "POOL", "db-west"), "3");

    HashMap* clone = cloneConfigMap("db-west", "POOL", round % 3 == 0);
    Properties view = contentsOf(clone);
    freeConfigMapClone(clone);
    EXPECT_EQ(view["RETRIES"], "3");
    EXPECT_EQ(view[variable], value);

    freeConfigMapClone(cloneConfigMap());

    if (round % 10 == 9) {
      int count = 0;
      char** keys = getSubnodeKeys("QUEUE", &count);
      EXPECT_GE(count, round + 1);
      for (int i = 0; i < count; ++i) free(keys[i]);
      free(keys);
    }

    free(getSubnodeKey("zz", "POOL", 1));
    free(getSubnodeIndex("zz", "db-west", "POOL"));
    loadAgentEnvironmentVariable("CFGT_SHARED_AGENT_VAR");
  }
}

using ConfigThreadsTest = ConfigTest;

TEST_F(ConfigThreadsTest, ConcurrentQueriesAndStoresStayConsistent) {
  loadPoolExample(configMap);
  putAgentVariable("CFGT_SHARED_AGENT_VAR=shared");
  TraceCapture trace("all");
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) threads.emplace_back(worker, id);
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(configMap.getHighestSubnodeIndex("QUEUE"), kThreads * kRounds);
  int count = 0;
  char** keys = getSubnodeKeys("QUEUE", &count);
  EXPECT_EQ(count, kThreads * kRounds);
  for (int i = 0; i < count; ++i) free(keys[i]);
  free(keys);
  for (int id = 0; id < kThreads; ++id) {
    std::string name = "zz_POOL_W" + std::to_string(id) + "_2";
    EXPECT_STREQ(configMap.get(name.c_str()),
                 secretOf(id, kRounds - 1).c_str());
  }
  // Searched rather than matched: the records are too many to print.
  std::string records = trace.text();
  EXPECT_NE(records.find("found property zz_POOL_W0_2=xxx"), std::string::npos);
  EXPECT_EQ(records.find("S3CRET"), std::string::npos);
}

}  // namespace
}  // namespace configtest
