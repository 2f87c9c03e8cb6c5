// The locked queries of the process's configMap, the clones that hand a
// provider a copy of the map or of one subnode instance's view of it, and
// the library's two exported configuration entry points.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "config/ConfigData.h"
#include "config/ConfigInternal.h"
#include "cpci/cpci.h"
#include "platform/BaseServices.h"
#include "platform/Trace.h"

TRC_DEFINE_UNIT("ConfigData.cpp");

using config::concat;
using config::orEmpty;
using config::reportNoMemory;
using config::shown;

namespace {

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
