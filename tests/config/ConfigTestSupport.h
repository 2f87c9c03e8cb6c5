// Fixtures shared by the configuration tests: a fresh global map per test,
// trace capture into a file, and the POOL configuration most tests use.
#ifndef CPCI_TESTS_CONFIG_CONFIGTESTSUPPORT_H_
#define CPCI_TESTS_CONFIG_CONFIGTESTSUPPORT_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <string>

#include "config/ConfigData.h"
#include "platform/BaseServices.h"
#include "platform/Trace.h"
#include "util/HashMap.h"

namespace configtest {

using Properties = std::map<std::string, std::string>;

// Puts the global map back into the state it has when the program starts:
// environment mode, nothing stored. Only while no other thread uses it.
inline void resetConfigMap() {
  configMap.~ConfigMap();
  new (&configMap) ConfigMap();
}

// Every name and value of a map of texts, ordered for comparison.
inline Properties contentsOf(const HashMap* map) {
  Properties contents;
  if (map == nullptr) return contents;
  for (HashMapIterator it = map->iterator(); it.hasNext();) {
    it.next();
    contents[it.getKey()] = static_cast<const char*>(it.getData());
  }
  return contents;
}

inline Properties localProperties(const ConfigMap& map) {
  return contentsOf(map.localMap);
}

// A value of the agent environment, or "<unset>".
inline std::string agentValue(const char* name) {
  const char* value = SVC_GetEnv(name, nullptr);
  return value != nullptr ? value : "<unset>";
}

inline void putAgentVariable(const std::string& assignment) {
  SVC_PutEnv(strdup(assignment.c_str()));
}

// Sends trace records to a file of its own for its lifetime, with the
// classes given; afterwards tracing is off and goes nowhere.
class TraceCapture {
 public:
  explicit TraceCapture(const char* classes = "all") {
    path_ = ::testing::TempDir() + "config_trace_XXXXXX";
    int fd = mkostemp(&path_[0], O_CLOEXEC);
    if (fd >= 0) close(fd);
    EXPECT_GE(fd, 0) << "cannot create " << path_;
    EXPECT_TRUE(TRC_SetFile(path_.c_str()));
    EXPECT_TRUE(TRC_SetClasses(classes));
  }
  ~TraceCapture() {
    TRC_SetClasses("none");
    TRC_SetFile("/dev/null");
    unlink(path_.c_str());
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::string text() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  std::string path_;
};

// Whether the global map's lock is free, i.e. no call left it held.
inline bool configMapUnlocked() {
  if (pthread_mutex_trylock(&configMap.mutex) != 0) return false;
  pthread_mutex_unlock(&configMap.mutex);
  return true;
}

// Product code zz, type POOL: instance 1 with ID "db-east.1 (main)",
// instance 2 with key db-west, an ignored defaults section, and
// RETRIES_2 = 3, RETRIES_DEFAULT = 5, TIMEOUT_1 = 30, MODE_2 = fast.
inline void loadPoolExample(ConfigMap& map) {
  map.setEnvProperty(map.productCodeVariable, "zz", true, false);
  map.addSection("POOL", "db-east.1 (main)");
  map.addSection("POOL", "db-west");
  map.addSection("POOL", "");
  map.setSubnodeProperty("POOL", 2, "RETRIES", "3", false);
  map.setSubnodeProperty("POOL", 0, "RETRIES", "5", false);
  map.setSubnodeProperty("POOL", 1, "TIMEOUT", "30", false);
  map.setSubnodeProperty("POOL", 2, "MODE", "fast", false);
}

// What loadPoolExample stores in the local map.
inline Properties poolExampleProperties() {
  return {{"VXR_PRODUCT_CODE", "zz"},
          {"zz_POOL_IDLABEL_1", "db-east.1main"},
          {"zz_POOL_SECTIONID_1", "db-east.1 (main)"},
          {"zz_POOL_COUNT", "2"},
          {"zz_POOL_IDLABEL_2", "db-west"},
          {"zz_POOL_RETRIES_2", "3"},
          {"zz_POOL_RETRIES_DEFAULT", "5"},
          {"zz_POOL_TIMEOUT_1", "30"},
          {"zz_POOL_MODE_2", "fast"}};
}

// Each test starts with the global map fresh and tracing off.
class ConfigTest : public ::testing::Test {
 protected:
  // Records written whatever the classes go nowhere unless a test captures
  // them.
  void SetUp() override {
    TRC_SetClasses("none");
    TRC_SetFile("/dev/null");
    resetConfigMap();
  }
  void TearDown() override {
    EXPECT_TRUE(configMapUnlocked());
    resetConfigMap();
  }
};

}  // namespace configtest

#endif  // CPCI_TESTS_CONFIG_CONFIGTESTSUPPORT_H_
