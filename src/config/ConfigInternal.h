// What the units behind ConfigData.h share and nobody else sees: the
// helpers for texts that go into records, the composition of property names
// and the record of a failed copy (the last two defined in ConfigMap.cpp).
#ifndef CPCI_CONFIG_CONFIGINTERNAL_H_
#define CPCI_CONFIG_CONFIGINTERNAL_H_

#include <initializer_list>

namespace config {

// The suffix of a property's mask name.
constexpr char kMaskSuffix[] = "_VXR_TRACE";

// For records: printf must never see a NULL text.
inline const char* shown(const char* text) {
  return text != nullptr ? text : "(null)";
}

inline const char* orEmpty(const char* text) {
  return text != nullptr ? text : "";
}

// Records that a copy could not be made. `what` is always a property name,
// never a value, so that the record cannot reveal a masked setting.
void reportNoMemory(const char* what);

// A newly allocated concatenation of `parts`; a NULL part counts as empty.
// NULL when the allocation fails.
char* concat(std::initializer_list<const char*> parts);

}  // namespace config

#endif  // CPCI_CONFIG_CONFIGINTERNAL_H_
