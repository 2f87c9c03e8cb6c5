// JsonObject: builds one JSON object on one line.
//
// Texts are written as JSON strings: quote, backslash and control
// characters escaped, and bytes that do not form valid UTF-8 given as the
// Latin-1 character of the same value, so that the output is always valid
// JSON whatever bytes the provider sent.
//
// Thread-safety: none; one object per builder.
#ifndef CPCI_AGENT_JSONOBJECT_H_
#define CPCI_AGENT_JSONOBJECT_H_

#include <optional>
#include <string>
#include <vector>

class JsonObject {
 public:
  // `text` as a JSON string, quotes included.
  static std::string quote(const std::string& text);
  // A JSON array of strings.
  static std::string array(const std::vector<std::string>& texts);

  JsonObject& text(const char* key, const std::string& value);
  // null when absent.
  JsonObject& optional(const char* key, const std::optional<std::string>& v);
  JsonObject& number(const char* key, long long value);
  // A number when `v` is one written plainly (an optional minus, no
  // leading zero, at most 15 digits, so that any reader keeps it exact);
  // else the text as it is; null when absent.
  JsonObject& numeric(const char* key, const std::optional<std::string>& v);
  // A number with three decimals; null when it is not finite.
  JsonObject& real(const char* key, double value);
  JsonObject& boolean(const char* key, bool value);
  JsonObject& null(const char* key);
  // `json` must already be valid JSON (an array or object).
  JsonObject& json(const char* key, const std::string& json);

  // The object, "{...}".
  std::string str() const { return "{" + body_ + "}"; }

 private:
  void key(const char* name);
  std::string body_;
};

#endif  // CPCI_AGENT_JSONOBJECT_H_
