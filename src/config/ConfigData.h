// The process-wide configuration map and the functions through which the
// library and its providers query it.
//
// Properties are named texts. Until the first property is stored locally the
// map answers from the process environment (environment mode); from then on
// it answers from its own table, the local map, alone. Every write also goes
// to the agent environment through SVC_PutEnv.
//
// Subnode configuration is flattened into properties with generated names:
// for product code P, subnode type T, setting V and instance number n,
//   P_T_COUNT          highest instance number handed out for T
//   P_T_IDLABEL_n      key of instance n (its ID after validCharFilter)
//   P_T_SECTIONID_n    ID of instance n, when it differs from the key
//   P_T_V_n            setting V of instance n
//   P_T_V_DEFAULT      the default of setting V for every instance of T
// and any of these followed by "_VXR_TRACE" masks it in trace records.
#ifndef CPCI_CONFIG_CONFIGDATA_H_
#define CPCI_CONFIG_CONFIGDATA_H_

#include <pthread.h>

#include "util/HashMap.h"

// Holds the configuration properties of the process, looks them up, writes
// them to the agent environment, and masks chosen values in trace records.
//
// Thread-safety: no method takes `mutex` by itself. Threads that share an
// instance bracket every use with lock()/unlock() (the locked functions below
// do so for `configMap`). The mutex is not recursive.
class ConfigMap {
 public:
  // Starts in environment mode; reads AGENT_BIN_DIR from the agent
  // environment.
  ConfigMap();
  // Releases every name and value of the local map, and the map itself.
  ~ConfigMap();
  ConfigMap(const ConfigMap&) = delete;
  ConfigMap& operator=(const ConfigMap&) = delete;

  // Blocking lock and unlock of `mutex`.
  void lock();
  void unlock();

  // Creates the local map unless it exists; this ends environment mode.
  void initializeLocalMap();
  // Whether the local map exists.
  bool usingLocalMap() const;

  // The value of property `name`, or NULL: from the local map once it
  // exists, otherwise from the process environment. The text is not a copy;
  // it stays valid until the property is next stored or removed.
  const char* get(const char* name) const;
  // Stores private copies of `name` and `value` in the local map. A name
  // already there loses its entry and gets a new one, which iterates as a
  // newly stored name does. Does nothing without a local map or with a NULL
  // value.
  void put(const char* name, const char* value);
  // Removes `name` from the local map and releases its texts. The agent
  // environment is not touched.
  void remove(const char* name);
  // initializeLocalMap(), then put().
  void setConfigurationProperty(const char* name, const char* value);
  // The writing operation: stores name=value in the agent environment and,
  // when `storeInLocalMap`, in the local map; when `maskInTrace`, also writes
  // the mask property of `name`. A NULL value stores nothing (the mask is
  // still written). Its records never show the value.
  void setEnvProperty(const char* name, const char* value, bool storeInLocalMap,
                      bool maskInTrace);
  // What trace records show for property `name` holding `value`: the value
  // of the mask property name + "_VXR_TRACE" when it exists, else `value`.
  const char* getTraceableValue(const char* name, const char* value) const;
  // Writes the mask property of `name` ("xxx").
  void setTraceableValue(const char* name, bool storeInLocalMap);
  // An iterator over the local map; over an empty map in environment mode.
  // Valid until the local map is next changed.
  HashMapIterator iterator() const;
  // Writes one record "name=value" per local property, values masked.
  void trace() const;
  // AGENT_BIN_DIR as read at construction, or NULL. The text is the map's
  // own copy and lives as long as the map.
  const char* getAgentBinDir() const;

  // --- Subnode sections and keys; none of these locks. ---

  // Registers a section of type `section` with ID `id` (may be NULL or
  // empty). Returns the instance number (1 or more), 0 for a defaults
  // section, -1 when the type has no COUNT and no ID is given, -3 when the
  // ID keeps no character after filtering.
  int addSection(const char* section, const char* id);
  // Forgets the key and section ID of the instance whose ID or key is `id`.
  // Its COUNT and settings stay; its number is never handed out again.
  void removeSection(const char* section, const char* id);
  // The section ID of instance `number`, or its key when no separate
  // section ID is stored, or NULL. Not a copy.
  const char* getSectionID(const char* section, int number) const;
  // The COUNT of the type read like atoi, or -1 when the type has none.
  int getHighestSubnodeIndex(const char* subnodeType) const;
  // Writes the COUNT of the type.
  void setHighestSubnodeIndex(const char* subnodeType, int number);
  // The number of the first instance whose key equals `subnodeKey` after
  // filtering, as a decimal text that the caller frees; NULL when none.
  char* getSubnodeIndex(const char* productCode, const char* subnodeKey,
                        const char* subnodeType) const;
  // The key of instance `index`, or NULL when absent or empty. Not a copy.
  const char* getSubnodeKey(const char* productCode, const char* subnodeType,
                            int index) const;
  // The IDLABEL and SECTIONID names of an instance; the caller frees them.
  // NULL only when the allocation fails.
  char* mallocSubnodeKeyVarName(const char* productCode,
                                const char* subnodeType, int index) const;
  char* mallocSectionIDVarName(const char* productCode, const char* subnodeType,
                               int index) const;
  // Stores setting `variable` of instance `index` (below 1: the type's
  // default), masked in trace records when `maskInTrace`.
  void setSubnodeProperty(const char* subnodeType, int index,
                          const char* variable, const char* value,
                          bool maskInTrace);
  // Removes from the local map every setting of instance `index` (below 1:
  // the type's defaults) with their masks, and the instance's key and
  // section ID.
  void removeSubnodeProperties(const char* subnodeType, int index);
  // Setting `variable` of the instance numbered `index` (a decimal text, or
  // NULL): the instance's own non-empty value, else the type's non-empty
  // default, else the plain property `variable`. Not a copy.
  const char* getSubnodeConfigurationVariable(const char* productCode,
                                              const char* subnodeType,
                                              const char* variable,
                                              const char* index) const;

  HashMap* localMap;  // NULL in environment mode; owns its names and values
  pthread_mutex_t mutex;
  const char* agentBinDir;          // owned copy, or NULL
  const char* productCodeVariable;  // "VXR_PRODUCT_CODE"

 private:
  // The product code, or "" when it is not set.
  const char* productCode() const;
};

// The one configuration map of the process, built before main runs.
extern ConfigMap configMap;

// A copy of `text` keeping only ASCII letters, digits, '_', '-' and '.'.
// NULL for a NULL text or when the allocation fails; the caller frees it.
char* validCharFilter(const char* text);

// --- Queries of `configMap`. ---
//
// "Copy" results are the caller's to free. "Stored" results point into the
// map: the caller never frees them, and they stay valid until the property
// is next stored or removed. The locked functions take configMap's lock once
// and release it before returning; a thread that holds it through
// ConfigMap::lock() must not call them.

// Stored value of `name`, or NULL. Takes no lock.
const char* getConfigurationPropertyInternal(const char* name);
// Copy of the value of `name`, or NULL. Locked.
char* getConfigurationProperty(const char* name);
// Copy of the key of instance `index`, or NULL. Locked.
char* getSubnodeKey(const char* productCode, const char* subnodeType,
                    int index);
// Decimal number of the instance with key (or ID) `subnodeKey`, or NULL; the
// caller frees it. Locked.
char* getSubnodeIndex(const char* productCode, const char* subnodeKey,
                      const char* subnodeType);
// Copy of ConfigMap::getSubnodeConfigurationVariable, or NULL. Locked.
char* getSubnodeConfigurationVariable(const char* productCode,
                                      const char* subnodeType,
                                      const char* variable, const char* index);
// Stored value of setting `property` for the instance with key (or ID)
// `subnodeKey`, falling back to the type's default and the plain property.
// Takes no lock.
const char* getSubnodeConfigurationPropertyInternal(const char* property,
                                                    const char* subnodeType,
                                                    const char* subnodeKey);
// Copy of the same, or NULL. Locked.
char* getSubnodeConfigurationProperty(const char* property,
                                      const char* subnodeType,
                                      const char* subnodeKey);
// A new map holding copies of every local property (empty in environment
// mode). Locked. Release it with freeConfigMapClone.
HashMap* cloneConfigMap();
// A new map with one instance's view: its settings under their short names,
// then the type's defaults for names it does not set; with `includeAll`,
// also every other property. Locked. Release it with freeConfigMapClone.
HashMap* cloneConfigMap(const char* subnodeKey, const char* subnodeType,
                        bool includeAll);
// Releases a clone and every text in it; NULL is ignored.
void freeConfigMapClone(HashMap* clone);
// Copies agent variable `name` into the local map and back to the agent
// environment; does nothing but report when it is not set. Locked.
void loadAgentEnvironmentVariable(const char* name);
// The keys of every registered instance of `subnodeType`, in number order,
// as an array of copies with their count in `*keyCount`. The caller frees
// each of the first *keyCount entries, then the array. Locked.
char** getSubnodeKeys(const char* subnodeType, int* keyCount);

#endif  // CPCI_CONFIG_CONFIGDATA_H_
