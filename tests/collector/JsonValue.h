// JsonValue: just enough JSON to read the agent's --json lines in tests.
//
// parse() accepts one complete value (objects, arrays, strings with the
// standard escapes, numbers, true, false, null) and nothing else.
#ifndef CPCI_TESTS_COLLECTOR_JSONVALUE_H_
#define CPCI_TESTS_COLLECTOR_JSONVALUE_H_

#include <string>
#include <utility>
#include <vector>

struct JsonValue {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;                                        // kString
  std::vector<JsonValue> items;                            // kArray
  std::vector<std::pair<std::string, JsonValue>> members;  // kObject

  // Parses `input` as one value; false on any syntax error.
  static bool parse(const std::string& input, JsonValue* out);

  // The member `name` of an object, or a null value.
  const JsonValue& operator[](const std::string& name) const;
  bool isNull() const { return kind == kNull; }
};

#endif  // CPCI_TESTS_COLLECTOR_JSONVALUE_H_
