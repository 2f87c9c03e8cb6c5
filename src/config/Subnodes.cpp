// The subnode scheme: how sections, instance keys and per-instance settings
// are flattened into generated property names of the map (ConfigMap.cpp),
// and how an instance's setting falls back to its type's default.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/ConfigData.h"
#include "config/ConfigInternal.h"
#include "platform/Trace.h"
#include "util/List.h"

// Turns a section and its id into a numbered instance of a subnode type, and finds the instance's
// settings again through that number. addSection reads the type's COUNT, stores the filtered id
// under the next number and then raises the COUNT; getSubnodeIndex goes the other way, comparing
// stored keys from 1 up to the COUNT. The map is the only state, so a name must be composed the
// same way for reading as for writing. No method here locks the map itself; the locked queries in
// ConfigQueries.cpp hold the lock around their calls.
TRC_DEFINE_UNIT("ConfigData.cpp");

using config::concat;
using config::kMaskSuffix;
using config::orEmpty;
using config::reportNoMemory;
using config::shown;

namespace {

// `number` in decimal, in a buffer large enough for any int.
struct Decimal {
  // The longest int, -2147483648, takes 11 characters, and the terminator fills the twelfth byte.
  explicit Decimal(int number) { snprintf(text, sizeof text, "%d", number); }
  char text[12];
};

// Reads a decimal text the way atoi does, but clamps what would overflow
// instead of leaving it undefined.
int readDecimal(const char* text) {
  // Text that does not start with a number reads as 0. Where long is wider than int, "3000000000"
  // becomes INT_MAX below; where it is not, strtol has already clamped it.
  long value = strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

bool endsWith(const char* text, size_t length, const char* suffix) {
  size_t n = strlen(suffix);
  return length >= n && memcmp(text + length - n, suffix, n) == 0;
}

}  // namespace

// --- ConfigMap: subnode sections and keys. ---

const char* ConfigMap::productCode() const {
  // The text belongs to the map, so callers compose their names from it before they store or
  // remove anything.
  return orEmpty(get(productCodeVariable));
}

// Reduces an id to the characters a key may hold: "my host/1" becomes "myhost1". Gives null for
// null input or when memory runs out, and an empty string when no character qualifies. The caller
// frees the result. Ids that differ only in dropped characters get the same key.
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
  // Three underscores, up to 11 characters of number and the terminator need 15 bytes, so 21
  // leaves room to spare.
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

// Gives the type's COUNT, or -1 when none is stored or its name cannot be composed. removeSection
// leaves the COUNT alone, so this is the upper limit for a search, not the number of live
// instances: with 1, 2 and 3 added and 2 removed, it is still 3.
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
  // The temporary Decimal lives until the end of this statement, so its text stays valid
  // throughout the call.
  setEnvProperty(name, Decimal(number).text, true, false);
  free(name);
}

// Returns the new instance's number, 0 for a section without an id whose type is known, -1 for one
// whose type is not, and -3 when an instance could not be added. With COUNT 2 and id "my host",
// the number is 3, IDLABEL_3 holds "myhost", SECTIONID_3 holds "my host" and COUNT becomes 3.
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
      // The unfiltered id is stored only when filtering changed it; otherwise getSectionID falls
      // back to the key, which is the same text.
      if (strcmp(key, id) != 0) setEnvProperty(idName, id, true, false);
    } else {
      TRC_ALWAYS(TRC_ERROR, "Invalid subnode id %s, ignoring", id);
      number = -3;
    }
    free(key);
    free(idName);
    free(keyName);
  }
  // Written last and only on success, so a refused id uses up no number.
  if (number >= 1) setHighestSubnodeIndex(section, number);
  TRC_RETURN(number);
}

// Drops the two names that tie an id to its number. The instance's settings stay until
// removeSubnodeProperties is called, and the number is not handed out again, because addSection
// continues from the unchanged COUNT.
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
  // An empty key counts as no instance, so searches pass over that number.
  return key != nullptr && *key != '\0' ? key : nullptr;
}

// Returns the number as text, ready to be the last part of a setting's name; the caller frees it.
// Null means an unknown type, no matching key or no memory. If two instances share a key, the
// lower number wins.
char* ConfigMap::getSubnodeIndex(const char* productCode,
                                 const char* subnodeKey,
                                 const char* subnodeType) const {
  TRC_ENTER("ConfigMap::getSubnodeIndex");
  // The same filter as in addSection, so that the raw id "my host" finds the stored key "myhost".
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
  // An index below 1 addresses the type's defaults, which fits the 0 addSection returns for a
  // section without an id. With product code P, type T and variable PORT, index 3 gives P_T_PORT_3
  // and index 0 gives P_T_PORT_DEFAULT.
  char* name = concat({productCode(), "_", subnodeType, "_", variable, "_",
                       index >= 1 ? number.text : "DEFAULT"});
  if (name == nullptr) {
    reportNoMemory(variable);
    return;
  }
  setEnvProperty(name, value, true, maskInTrace);
  free(name);
}

// Removes the settings of one instance, or the type's defaults when the index is below 1, together
// with their mask entries. An instance's IDLABEL and SECTIONID names have the same form and go
// too, so a caller that knows only the id must look up the index before calling this.
void ConfigMap::removeSubnodeProperties(const char* subnodeType, int index) {
  TRC_ENTER("ConfigMap::removeSubnodeProperties");
  if (localMap == nullptr) return;
  Decimal number(index);
  const char* last = index >= 1 ? number.text : "DEFAULT";
  char* prefix = concat({productCode(), "_", subnodeType, "_"});
  // The leading underscore keeps numbers apart: "_3" matches P_T_PORT_3 but not P_T_PORT_13.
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

// Tries the instance's own setting, then the type's default, then the bare property name. An empty
// value counts as unset in the first two steps, so an empty P_T_PORT_3 with P_T_PORT_DEFAULT at
// "80" gives "80"; the bare property is returned even when it is empty. The result belongs to the
// map.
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
      // Failing to compose one name does not end the search; the more general ones are still
      // tried.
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
