#include "config/ConfigData.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "cpci/cpci.h"
#include "platform/BaseServices.h"
#include "platform/Trace.h"
#include "util/List.h"

TRC_DEFINE_UNIT("ConfigData.cpp");

ConfigMap configMap;

namespace {

const char kMaskSuffix[] = "_VXR_TRACE";
const char kMaskValue[] = "xxx";

// For records: printf must never see a NULL text.
const char* shown(const char* text) {
  return text != nullptr ? text : "(null)";
}

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

// Records that a copy could not be made. `what` is always a property name,
// never a value, so that the record cannot reveal a masked setting.
void reportNoMemory(const char* what) {
  TRC_ENTER("reportNoMemory");
  TRC_ALWAYS(TRC_ERROR, "No memory for a copy of configuration property %s",
             shown(what));
}

// A newly allocated concatenation of `parts`; a NULL part counts as empty.
// NULL when the allocation fails.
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

// `number` in decimal, in a buffer large enough for any int.
struct Decimal {
  explicit Decimal(int number) { snprintf(text, sizeof text, "%d", number); }
  char text[12];
};

// Reads a decimal text the way atoi does, but clamps what would overflow
// instead of leaving it undefined.
int readDecimal(const char* text) {
  long value = strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

bool endsWith(const char* text, size_t length, const char* suffix) {
  size_t n = strlen(suffix);
  return length >= n && memcmp(text + length - n, suffix, n) == 0;
}

// The three parts of P_T_<friendly>_<last>, for names of one subnode type.
struct TypeName {
  const char* rest;       // what follows the type prefix
  size_t friendlyLength;  // bytes of `rest` before its last '_'
  const char* last;       // what follows that '_', or all of `rest`
};

// Splits `name` when it begins with `prefix` and is longer than it.
bool splitTypeName(const char* name, const char* prefix, size_t prefixLength,
                   TypeName* parts) {
  if (strncmp(name, prefix, prefixLength) != 0) return false;
  if (name[prefixLength] == '\0') return false;
  parts->rest = name + prefixLength;
  const char* separator = strrchr(parts->rest, '_');
  if (separator != nullptr) {
    parts->friendlyLength = static_cast<size_t>(separator - parts->rest);
    parts->last = separator + 1;
  } else {
    parts->friendlyLength = strlen(parts->rest);
    parts->last = parts->rest;
  }
  return true;
}

// Stores a copy of `value` in `clone` under `ownedName`, which the clone
// takes over. An entry that exists keeps its name and gets the new value;
// the old value and `ownedName` are then released. Returns whether the
// value was stored.
bool cloneStore(HashMap* clone, char* ownedName, const char* value) {
  char* valueCopy = strdup(value);
  if (ownedName == nullptr || valueCopy == nullptr) {
    reportNoMemory(ownedName);
    free(ownedName);
    free(valueCopy);
    return false;
  }
  if (clone->contains(ownedName)) {
    void* old = const_cast<void*>(clone->get(ownedName));
    clone->put(ownedName, valueCopy);
    free(ownedName);
    free(old);
  } else {
    clone->put(ownedName, valueCopy);
  }
  return true;
}

// The exit events of the exported entry points carry their result.
int pointerResult(const void* pointer) {
  return static_cast<int>(reinterpret_cast<uintptr_t>(pointer));
}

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

const char* ConfigMap::productCode() const {
  return orEmpty(get(productCodeVariable));
}

// --- ConfigMap: subnode sections and keys. ---

char* validCharFilter(const char* text) {
  if (text == nullptr) return nullptr;
  char* key = static_cast<char*>(malloc(strlen(text) + 1));
  if (key == nullptr) return nullptr;
  char* end = key;
  for (const char* p = text; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    // Explicit ranges: the locale must not let other bytes through.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.') {
      *end++ = static_cast<char>(c);
    }
  }
  *end = '\0';
  return key;
}

namespace {

// P_T_<kind>_<index>, as the IDLABEL and SECTIONID names are built.
char* mallocInstanceName(const char* productCode, const char* subnodeType,
                         const char* kind, int index) {
  const char* p = orEmpty(productCode);
  const char* t = orEmpty(subnodeType);
  size_t size = strlen(p) + strlen(t) + strlen(kind) + 21;
  char* name = static_cast<char*>(malloc(size));
  if (name == nullptr) return nullptr;
  snprintf(name, size, "%s_%s_%s_%d", p, t, kind, index);
  return name;
}

}  // namespace

char* ConfigMap::mallocSubnodeKeyVarName(const char* productCode,
                                         const char* subnodeType,
                                         int index) const {
  return mallocInstanceName(productCode, subnodeType, "IDLABEL", index);
}

char* ConfigMap::mallocSectionIDVarName(const char* productCode,
                                        const char* subnodeType,
                                        int index) const {
  return mallocInstanceName(productCode, subnodeType, "SECTIONID", index);
}

int ConfigMap::getHighestSubnodeIndex(const char* subnodeType) const {
  TRC_ENTER("ConfigMap::getHighestSubnodeIndex");
  char* name = concat({productCode(), "_", subnodeType, "_COUNT"});
  if (name == nullptr) {
    reportNoMemory(subnodeType);
    TRC_RETURN(-1);
  }
  const char* value = get(name);
  free(name);
  if (value == nullptr) TRC_RETURN(-1);
  TRC_RETURN(readDecimal(value));
}

void ConfigMap::setHighestSubnodeIndex(const char* subnodeType, int number) {
  TRC_ENTER("ConfigMap::setHighestSubnodeIndex");
  TRC_LOG(TRC_DETAIL, "Found repeatable section %s number %d",
          shown(subnodeType), number);
  char* name = concat({productCode(), "_", subnodeType, "_COUNT"});
  if (name == nullptr) {
    reportNoMemory(subnodeType);
    return;
  }
  setEnvProperty(name, Decimal(number).text, true, false);
  free(name);
}

int ConfigMap::addSection(const char* section, const char* id) {
  TRC_ENTER("ConfigMap::addSection");
  bool hasId = id != nullptr && *id != '\0';
  int highest = getHighestSubnodeIndex(section);
  int number;
  if (highest == -1) {
    if (!hasId) {
      TRC_LOG(TRC_DETAIL, "Section %s does not appear to be a subnode section",
              shown(section));
      TRC_RETURN(-1);
    }
    number = 1;
    TRC_LOG(TRC_DETAIL,
            "Adding section %s ID %s with number 1 (new subnode type)",
            shown(section), id);
  } else if (hasId) {
    if (highest == INT_MAX) {
      // A COUNT at the top of the range leaves no number to hand out.
      TRC_ALWAYS(TRC_ERROR, "No subnode number left for section %s, ignoring",
                 shown(section));
      TRC_RETURN(-3);
    }
    number = highest + 1;
    TRC_LOG(TRC_DETAIL, "Adding section %s ID %s with number %d (new subnode)",
            shown(section), id, number);
  } else {
    number = 0;
    TRC_LOG(TRC_DETAIL, "Defaults section %s found", shown(section));
  }

  if (number >= 1) {
    // Both names are composed before the first write, while the product
    // code text they are built from is certainly still stored.
    const char* p = productCode();
    char* keyName = mallocSubnodeKeyVarName(p, section, number);
    char* idName = mallocSectionIDVarName(p, section, number);
    char* key = validCharFilter(id);
    if (keyName == nullptr || idName == nullptr || key == nullptr) {
      reportNoMemory(section);
      number = -3;
    } else if (*key != '\0') {
      setEnvProperty(keyName, key, true, false);
      if (strcmp(key, id) != 0) setEnvProperty(idName, id, true, false);
    } else {
      TRC_ALWAYS(TRC_ERROR, "Invalid subnode id %s, ignoring", id);
      number = -3;
    }
    free(key);
    free(idName);
    free(keyName);
  }
  if (number >= 1) setHighestSubnodeIndex(section, number);
  TRC_RETURN(number);
}

void ConfigMap::removeSection(const char* section, const char* id) {
  TRC_ENTER("ConfigMap::removeSection");
  const char* p = productCode();
  char* index = getSubnodeIndex(p, id, section);
  if (index == nullptr) return;
  int number = readDecimal(index);
  free(index);
  char* keyName = mallocSubnodeKeyVarName(p, section, number);
  char* idName = mallocSectionIDVarName(p, section, number);
  if (keyName == nullptr || idName == nullptr) reportNoMemory(section);
  if (keyName != nullptr) remove(keyName);
  if (idName != nullptr) remove(idName);
  free(idName);
  free(keyName);
}

const char* ConfigMap::getSectionID(const char* section, int number) const {
  TRC_ENTER("ConfigMap::getSectionID");
  const char* p = productCode();
  char* idName = mallocSectionIDVarName(p, section, number);
  const char* value = idName != nullptr ? get(idName) : nullptr;
  free(idName);
  if (value != nullptr) return value;
  char* keyName = mallocSubnodeKeyVarName(p, section, number);
  value = keyName != nullptr ? get(keyName) : nullptr;
  free(keyName);
  return value;
}

const char* ConfigMap::getSubnodeKey(const char* productCode,
                                     const char* subnodeType, int index) const {
  TRC_ENTER("ConfigMap::getSubnodeKey");
  TRC_LOG(TRC_DETAIL, "Lookup of pc=%s subnodeTYpe=%s index=%d",
          shown(productCode), shown(subnodeType), index);
  char* name = mallocSubnodeKeyVarName(productCode, subnodeType, index);
  if (name == nullptr) {
    reportNoMemory(subnodeType);
    return nullptr;
  }
  const char* key = get(name);
  free(name);
  return key != nullptr && *key != '\0' ? key : nullptr;
}

char* ConfigMap::getSubnodeIndex(const char* productCode,
                                 const char* subnodeKey,
                                 const char* subnodeType) const {
  TRC_ENTER("ConfigMap::getSubnodeIndex");
  char* key = validCharFilter(subnodeKey);
  int highest = getHighestSubnodeIndex(subnodeType);
  if (highest == -1) {
    free(key);
    return nullptr;
  }
  char* result = nullptr;
  for (int i = 1; i <= highest && result == nullptr; ++i) {
    const char* candidate = getSubnodeKey(productCode, subnodeType, i);
    if (key != nullptr && candidate != nullptr && strcmp(candidate, key) == 0) {
      result = strdup(Decimal(i).text);
      if (result == nullptr) reportNoMemory(subnodeType);
    }
  }
  TRC_LOG(TRC_DETAIL, "Returning index = %s for subnode key %s",
          result != nullptr ? result : "<null>", shown(key));
  free(key);
  return result;
}

void ConfigMap::setSubnodeProperty(const char* subnodeType, int index,
                                   const char* variable, const char* value,
                                   bool maskInTrace) {
  TRC_ENTER("ConfigMap::setSubnodeProperty");
  Decimal number(index);
  char* name = concat({productCode(), "_", subnodeType, "_", variable, "_",
                       index >= 1 ? number.text : "DEFAULT"});
  if (name == nullptr) {
    reportNoMemory(variable);
    return;
  }
  setEnvProperty(name, value, true, maskInTrace);
  free(name);
}

void ConfigMap::removeSubnodeProperties(const char* subnodeType, int index) {
  TRC_ENTER("ConfigMap::removeSubnodeProperties");
  if (localMap == nullptr) return;
  Decimal number(index);
  const char* last = index >= 1 ? number.text : "DEFAULT";
  char* prefix = concat({productCode(), "_", subnodeType, "_"});
  char* suffix = concat({"_", last});
  char* maskSuffix = concat({"_", last, kMaskSuffix});
  if (prefix == nullptr || suffix == nullptr || maskSuffix == nullptr) {
    reportNoMemory(subnodeType);
  } else {
    // Collected first, removed afterwards: the map must not change while
    // it is walked.
    size_t prefixLength = strlen(prefix);
    size_t suffixLength = strlen(suffix);
    size_t maskSuffixLength = strlen(maskSuffix);
    List doomed;
    for (HashMapIterator it = localMap->iterator(); it.hasNext();) {
      it.next();
      const char* name = it.getKey();
      size_t length = strlen(name);
      if (length <= prefixLength || strncmp(name, prefix, prefixLength) != 0)
        continue;
      if ((length > suffixLength && endsWith(name, length, suffix)) ||
          (length > maskSuffixLength && endsWith(name, length, maskSuffix))) {
        doomed.add(name);
      }
    }
    for (int i = 0; i < doomed.getCount(); ++i) {
      remove(static_cast<const char*>(doomed.get(i)));
    }
  }
  free(maskSuffix);
  free(suffix);
  free(prefix);
}

const char* ConfigMap::getSubnodeConfigurationVariable(
    const char* productCode, const char* subnodeType, const char* variable,
    const char* index) const {
  TRC_ENTER("ConfigMap::getSubnodeConfigurationVariable");
  const char* lasts[] = {index, "DEFAULT"};
  for (const char* last : lasts) {
    char* name =
        concat({productCode, "_", subnodeType, "_", variable, "_", last});
    if (name == nullptr) {
      reportNoMemory(variable);
      continue;
    }
    const char* value = get(name);
    if (value != nullptr && *value != '\0') {
      TRC_LOG(TRC_DETAIL, "found variable %s from property %s=%s",
              shown(variable), name, getTraceableValue(name, value));
      free(name);
      return value;
    }
    free(name);
  }
  const char* value = get(variable);
  if (value != nullptr) {
    TRC_LOG(TRC_DETAIL, "found variable %s from property %s=%s", variable,
            variable, getTraceableValue(variable, value));
  } else {
    TRC_LOG(TRC_DETAIL, "did not find variable %s", shown(variable));
  }
  return value;
}

// --- Queries of configMap. ---

namespace {

// A copy of `value` (NULL stays NULL); a failed copy is reported under
// `name` and gives NULL.
char* copyOf(const char* value, const char* name) {
  if (value == nullptr) return nullptr;
  char* copy = strdup(value);
  if (copy == nullptr) reportNoMemory(name);
  return copy;
}

// The lookup of getSubnodeConfigurationProperty, without the lock.
const char* lookupSubnodeProperty(const char* property, const char* subnodeType,
                                  const char* subnodeKey) {
  const char* productCode = configMap.get(configMap.productCodeVariable);
  char* index = configMap.getSubnodeIndex(productCode, subnodeKey, subnodeType);
  const char* value = configMap.getSubnodeConfigurationVariable(
      productCode, subnodeType, property, index);
  free(index);
  return value;
}

}  // namespace

const char* getConfigurationPropertyInternal(const char* name) {
  TRC_ENTER("getConfigurationPropertyInternal");
  return configMap.get(name);
}

char* getConfigurationProperty(const char* name) {
  TRC_ENTER("getConfigurationProperty");
  configMap.lock();
  const char* value = configMap.get(name);
  char* copy = copyOf(value, name);
  configMap.unlock();
  if (value == nullptr) {
    TRC_LOG(TRC_ERROR, "Configuration property %s not found", shown(name));
  }
  return copy;
}

char* getSubnodeKey(const char* productCode, const char* subnodeType,
                    int index) {
  TRC_ENTER("getSubnodeKey");
  TRC_LOG(TRC_DETAIL, "Lookup of pc=%s subnodeTYpe=%s index=%d",
          shown(productCode), shown(subnodeType), index);
  configMap.lock();
  char* copy = copyOf(configMap.getSubnodeKey(productCode, subnodeType, index),
                      subnodeType);
  configMap.unlock();
  if (copy != nullptr) {
    TRC_LOG(TRC_DETAIL, "Found subnode key %s for type %s, index = %d", copy,
            shown(subnodeType), index);
  } else {
    TRC_LOG(TRC_ERROR, "subnode key for subnode type %s not found",
            shown(subnodeType));
  }
  return copy;
}

char* getSubnodeIndex(const char* productCode, const char* subnodeKey,
                      const char* subnodeType) {
  TRC_ENTER("getSubnodeIndex");
  configMap.lock();
  char* index = configMap.getSubnodeIndex(productCode, subnodeKey, subnodeType);
  configMap.unlock();
  return index;
}

char* getSubnodeConfigurationVariable(const char* productCode,
                                      const char* subnodeType,
                                      const char* variable, const char* index) {
  TRC_ENTER("getSubnodeConfigurationVariable");
  configMap.lock();
  char* copy = copyOf(configMap.getSubnodeConfigurationVariable(
                          productCode, subnodeType, variable, index),
                      variable);
  configMap.unlock();
  return copy;
}

const char* getSubnodeConfigurationPropertyInternal(const char* property,
                                                    const char* subnodeType,
                                                    const char* subnodeKey) {
  TRC_ENTER("getSubnodeConfigurationPropertyInternal");
  return lookupSubnodeProperty(property, subnodeType, subnodeKey);
}

char* getSubnodeConfigurationProperty(const char* property,
                                      const char* subnodeType,
                                      const char* subnodeKey) {
  TRC_ENTER("getSubnodeConfigurationProperty");
  configMap.lock();
  char* copy = copyOf(lookupSubnodeProperty(property, subnodeType, subnodeKey),
                      property);
  configMap.unlock();
  return copy;
}

HashMap* cloneConfigMap() {
  TRC_ENTER("cloneConfigMap");
  configMap.lock();
  HashMap* clone = new (std::nothrow) HashMap();
  if (clone == nullptr) {
    reportNoMemory("(clone)");
  } else if (configMap.localMap != nullptr) {
    for (HashMapIterator it = configMap.localMap->iterator(); it.hasNext();) {
      it.next();
      cloneStore(clone, strdup(it.getKey()),
                 static_cast<const char*>(it.getData()));
    }
  }
  configMap.unlock();
  return clone;
}

HashMap* cloneConfigMap(const char* subnodeKey, const char* subnodeType,
                        bool includeAll) {
  TRC_ENTER("cloneConfigMap");
  configMap.lock();
  const char* productCode =
      orEmpty(configMap.get(configMap.productCodeVariable));
  char* prefix = concat({productCode, "_", subnodeType, "_"});
  char* index = configMap.getSubnodeIndex(productCode, subnodeKey, subnodeType);
  HashMap* clone = new (std::nothrow) HashMap();
  int instanceValues = 0;
  int furtherValues = 0;
  if (clone == nullptr || prefix == nullptr) {
    reportNoMemory(subnodeType);
  } else if (configMap.localMap != nullptr) {
    const HashMap* map = configMap.localMap;
    size_t prefixLength = strlen(prefix);
    TypeName parts;
    auto isIndex = [&index](const TypeName& p) {
      return index != nullptr && strcmp(p.last, index) == 0;
    };
    auto isDefault = [](const TypeName& p) {
      return strcmp(p.last, "DEFAULT") == 0;
    };
    auto friendly = [](const TypeName& p) {
      return strndup(p.rest, p.friendlyLength);
    };

    // The instance's own values come first.
    for (HashMapIterator it = map->iterator(); it.hasNext();) {
      it.next();
      if (!splitTypeName(it.getKey(), prefix, prefixLength, &parts) ||
          !isIndex(parts))
        continue;
      const char* value = static_cast<const char*>(it.getData());
      if (cloneStore(clone, friendly(parts), value)) ++instanceValues;
    }
    // Then the type's defaults, for names the instance leaves unset.
    for (HashMapIterator it = map->iterator(); it.hasNext();) {
      it.next();
      if (!splitTypeName(it.getKey(), prefix, prefixLength, &parts) ||
          !isDefault(parts))
        continue;
      char* name = friendly(parts);
      if (name != nullptr && clone->contains(name)) {
        free(name);
        continue;
      }
      const char* value = static_cast<const char*>(it.getData());
      if (cloneStore(clone, name, value)) ++furtherValues;
    }
    // Then, on request, everything else.
    for (HashMapIterator it = map->iterator(); includeAll && it.hasNext();) {
      it.next();
      const char* key = it.getKey();
      const char* value = static_cast<const char*>(it.getData());
      TRC_ALWAYS(TRC_DETAIL, "Checking Key %s", key);
      if (!splitTypeName(key, prefix, prefixLength, &parts)) {
        if (cloneStore(clone, strdup(key), value)) ++furtherValues;
      } else if (isDefault(parts) || isIndex(parts)) {
        TRC_LOG(TRC_DETAIL,
                "Not adding %s to the entry because its friendly name should "
                "already be there",
                key);
      } else {
        TRC_ALWAYS(
            TRC_DETAIL,
            "It's a default or index value, see if it has already been added");
        char* name = friendly(parts);
        if (name != nullptr && clone->contains(name)) {
          free(name);
          TRC_LOG(TRC_DETAIL,
                  "Not adding %s to the entry because its already be there",
                  key);
        } else if (cloneStore(clone, name, value)) {
          ++furtherValues;
        }
      }
    }
  }
  free(index);
  TRC_LOG(TRC_DETAIL, "Found %d+%d variables for subnode %s:%s:%s",
          instanceValues, furtherValues, productCode, shown(subnodeKey),
          shown(subnodeType));
  free(prefix);
  configMap.unlock();
  return clone;
}

void freeConfigMapClone(HashMap* clone) {
  if (clone == nullptr) return;
  clone->foreach (hashMapFreeKeyData, nullptr);
  delete clone;
}

// The read is made under the lock as well: the text SVC_GetEnv returns is
// released when another thread stores the same variable through the map.
void loadAgentEnvironmentVariable(const char* name) {
  TRC_ENTER("loadAgentEnvironmentVariable");
  configMap.lock();
  bool found = false;
  if (name != nullptr) {
    const char* value = SVC_GetEnv(name, nullptr);
    if (value != nullptr) {
      found = true;
      configMap.setEnvProperty(name, value, true, false);
    }
  }
  configMap.unlock();
  if (!found) {
    TRC_LOG(TRC_ERROR, "Could not find any value for the variable %s\n",
            shown(name));
  }
}

char** getSubnodeKeys(const char* subnodeType, int* keyCount) {
  TRC_ENTER("getSubnodeKeys");
  int count = 0;
  configMap.lock();
  if (keyCount != nullptr) *keyCount = 0;
  int highest = configMap.getHighestSubnodeIndex(subnodeType);
  if (highest <= 0) {
    void* block = malloc(1);
    TRC_LOG(TRC_DETAIL, "Found no subnode instances of type %s",
            shown(subnodeType));
    configMap.unlock();
    return static_cast<char**>(block);
  }
  char** keys =
      static_cast<char**>(malloc(static_cast<size_t>(highest) * sizeof(char*)));
  if (keys == nullptr) {
    // A COUNT far beyond the instances stored can ask for more than exists.
    reportNoMemory(subnodeType);
    configMap.unlock();
    return nullptr;
  }
  const char* productCode = configMap.get(configMap.productCodeVariable);
  for (int number = 1; number <= highest; ++number) {
    const char* key = configMap.getSubnodeKey(productCode, subnodeType, number);
    char* copy = copyOf(key, subnodeType);
    if (copy != nullptr) keys[count++] = copy;
  }
  TRC_LOG(TRC_DETAIL, "Found %d subnode instances of type %s", count,
          shown(subnodeType));
  if (keyCount != nullptr) *keyCount = count;
  configMap.unlock();
  return keys;
}

// --- The library's exported configuration entry points. ---
//
// They report under the trace unit of the provider client interface, and
// take the lock for the lookup itself; the stored text they return stays
// valid only until the property is next stored or removed.

extern "C" CP_EXPORT const char* cp_GetConfigurationProperty(const char* name) {
  TRC_DEFINE_UNIT("CPCI.cpp");
  TRC_ENTER("cp_GetConfigurationProperty");
  configMap.lock();
  const char* value = getConfigurationPropertyInternal(name);
  configMap.unlock();
  trc_scope_.exitWith(__LINE__, pointerResult(value));
  return value;
}

extern "C" CP_EXPORT const char* cp_GetSubnodeConfigurationProperty(
    const char* property, const char* subnodeType, const char* subnodeKey) {
  TRC_DEFINE_UNIT("CPCI.cpp");
  TRC_ENTER("cp_GetSubnodeConfigurationProperty");
  configMap.lock();
  const char* value = getSubnodeConfigurationPropertyInternal(
      property, subnodeType, subnodeKey);
  configMap.unlock();
  trc_scope_.exitWith(__LINE__, pointerResult(value));
  return value;
}
