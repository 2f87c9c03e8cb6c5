// The configuration map itself: storage, lookup, the writes that also reach
// the agent environment, and the masking of values in records. The subnode
// scheme (Subnodes.cpp) and the locked queries (ConfigQueries.cpp) build on it.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "config/ConfigData.h"
#include "config/ConfigInternal.h"
#include "platform/BaseServices.h"
#include "platform/Trace.h"

TRC_DEFINE_UNIT("ConfigData.cpp");

ConfigMap configMap;

namespace config {

void reportNoMemory(const char* what) {
  TRC_ENTER("reportNoMemory");
  TRC_ALWAYS(TRC_ERROR, "No memory for a copy of configuration property %s",
             shown(what));
}

char* concat(std::initializer_list<const char*> parts) {
  size_t size = 1;
  for (const char* part : parts) size += strlen(orEmpty(part));
  char* text = static_cast<char*>(malloc(size));
  if (text == nullptr) return nullptr;
  char* end = text;
  for (const char* part : parts) {
    size_t n = strlen(orEmpty(part));
    memcpy(end, orEmpty(part), n);
    end += n;
  }
  *end = '\0';
  return text;
}

}  // namespace config

using config::concat;
using config::kMaskSuffix;
using config::orEmpty;
using config::reportNoMemory;

namespace {

const char kMaskValue[] = "xxx";

}  // namespace

// --- ConfigMap: storage, lookup, writing and masking. ---

ConfigMap::ConfigMap()
    : localMap(nullptr),
      agentBinDir(nullptr),
      productCodeVariable("VXR_PRODUCT_CODE") {
  TRC_ENTER("ConfigMap::ConfigMap");
  pthread_mutex_init(&mutex, nullptr);
  // A text of the agent environment is valid only until its variable is set
  // again (loading AGENT_BIN_DIR into the map does so): keep a copy.
  const char* dir = SVC_GetEnv("AGENT_BIN_DIR", nullptr);
  if (dir != nullptr) {
    agentBinDir = strdup(dir);
    if (agentBinDir == nullptr) reportNoMemory("AGENT_BIN_DIR");
  }
}

// Not traced: at process exit the trace service may already be gone.
ConfigMap::~ConfigMap() {
  pthread_mutex_destroy(&mutex);
  if (localMap != nullptr) {
    localMap->foreach (hashMapFreeKeyData, nullptr);
    delete localMap;
    localMap = nullptr;
  }
  free(const_cast<char*>(agentBinDir));
  agentBinDir = nullptr;
}

void ConfigMap::lock() { pthread_mutex_lock(&mutex); }

void ConfigMap::unlock() { pthread_mutex_unlock(&mutex); }

void ConfigMap::initializeLocalMap() {
  TRC_ENTER("ConfigMap::initializeLocalMap");
  if (localMap != nullptr) return;
  localMap = new (std::nothrow) HashMap();
  if (localMap == nullptr) reportNoMemory("(local map)");
}

bool ConfigMap::usingLocalMap() const { return localMap != nullptr; }

const char* ConfigMap::get(const char* name) const {
  TRC_ENTER("ConfigMap::get");
  if (name == nullptr) return nullptr;
  if (localMap == nullptr) return getenv(name);
  const char* value = static_cast<const char*>(localMap->get(name));
  if (value != nullptr) {
    TRC_LOG(TRC_DETAIL, "found property %s=%s in the %s", name,
            getTraceableValue(name, value), "configuration property map");
  } else {
    TRC_LOG(TRC_DETAIL, "%s not found in the %s", name,
            "configuration property map");
  }
  return value;
}

// A name stored again leaves its entry and comes back as a new one, at the
// head of its chain, as a name stored for the first time does: the iteration
// order then tells which was stored last. The new entry reuses the old
// entry's name text, since callers may pass that very text as `name` and go
// on using it. The value is copied before the old one is released, so
// `value` may point at it too, and a failed copy keeps the old value.
void ConfigMap::put(const char* name, const char* value) {
  TRC_ENTER("ConfigMap::put");
  if (localMap == nullptr || name == nullptr || value == nullptr) return;
  char* valueCopy = strdup(value);
  if (valueCopy == nullptr) {
    reportNoMemory(name);
    return;
  }
  const char* storedName = nullptr;
  const void* oldValue = localMap->remove(name, &storedName);
  char* nameCopy =
      storedName != nullptr ? const_cast<char*>(storedName) : strdup(name);
  if (nameCopy == nullptr) {  // only when nothing was removed
    reportNoMemory(name);
    free(valueCopy);
    return;
  }
  free(const_cast<void*>(oldValue));
  localMap->put(nameCopy, valueCopy);
}

void ConfigMap::remove(const char* name) {
  TRC_ENTER("ConfigMap::remove");
  if (localMap == nullptr || name == nullptr) return;
  const char* storedName = nullptr;
  const void* value = localMap->remove(name, &storedName);
  if (storedName == nullptr) return;
  free(const_cast<char*>(storedName));
  free(const_cast<void*>(value));
}

void ConfigMap::setConfigurationProperty(const char* name, const char* value) {
  TRC_ENTER("ConfigMap::setConfigurationProperty");
  initializeLocalMap();
  put(name, value);
}

void ConfigMap::setEnvProperty(const char* name, const char* value,
                               bool storeInLocalMap, bool maskInTrace) {
  TRC_ENTER("ConfigMap::setEnvProperty");
  if (name == nullptr) return;
  if (value == nullptr) {
    TRC_ALWAYS(TRC_DETAIL, "Eventually remove %s, but for now leave it alone",
               name);
  } else {
    TRC_ALWAYS(TRC_DETAIL, "Setting config value for property: %s\n", name);
    // Composed first: storing may release the text `value` points at.
    char* assignment = concat({name, "=", value});
    if (storeInLocalMap) setConfigurationProperty(name, value);
    if (assignment != nullptr) {
      SVC_PutEnv(assignment);
    } else {
      reportNoMemory(name);
    }
  }
  if (maskInTrace) setTraceableValue(name, true);
}

// When the mask name cannot even be composed, the mask is shown: a record
// must not reveal a value that may be masked.
const char* ConfigMap::getTraceableValue(const char* name,
                                         const char* value) const {
  TRC_ENTER("ConfigMap::getTraceableValue");
  char* maskName = concat({name, kMaskSuffix});
  if (maskName == nullptr) return kMaskValue;
  const char* mask = get(maskName);
  free(maskName);
  return mask != nullptr ? mask : value;
}

void ConfigMap::setTraceableValue(const char* name, bool storeInLocalMap) {
  TRC_ENTER("ConfigMap::setTraceableValue");
  char* maskName = concat({name, kMaskSuffix});
  if (maskName == nullptr) {
    reportNoMemory(name);
    return;
  }
  setEnvProperty(maskName, kMaskValue, storeInLocalMap, false);
  free(maskName);
}

HashMapIterator ConfigMap::iterator() const {
  if (localMap != nullptr) return localMap->iterator();
  static const HashMap empty(1);
  return empty.iterator();
}

void ConfigMap::trace() const {
  TRC_ENTER("ConfigMap::trace");
  if (localMap == nullptr) return;
  for (HashMapIterator it = localMap->iterator(); it.hasNext();) {
    it.next();
    const char* value = static_cast<const char*>(it.getData());
    TRC_ALWAYS(TRC_DETAIL, "%s=%s", it.getKey(),
               getTraceableValue(it.getKey(), value));
  }
}

const char* ConfigMap::getAgentBinDir() const { return agentBinDir; }
