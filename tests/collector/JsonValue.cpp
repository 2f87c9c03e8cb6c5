/*
 * Parses one JSON value by recursive descent into a tree of JsonValue nodes, and looks members up
 * by name in the result. parse() clears the output and hands it to a Reader, whose value() picks
 * the branch by the next character and comes back to itself through array() and object() for
 * nested values. The Reader's methods share one position that only moves forward, so a syntax
 * error at any depth returns false up through the callers.
 */
#include "JsonValue.h"

#include <cstdlib>

namespace {

class Reader {
 public:
  explicit Reader(const std::string& s) : s_(s) {}

  // `out` must be a fresh JsonValue: null leaves it untouched, and false relies on boolean being
  // false already.
  bool value(JsonValue* out) {
    blanks();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '{') return object(out);
    if (c == '[') return array(out);
    if (c == '"') {
      out->kind = JsonValue::kString;
      return string(&out->text);
    }
    if (word("true")) {
      out->kind = JsonValue::kBool;
      out->boolean = true;
      return true;
    }
    if (word("false")) {
      out->kind = JsonValue::kBool;
      return true;
    }
    if (word("null")) return true;
    const char* start = s_.c_str() + pos_;
    char* end = nullptr;
    out->number = strtod(start, &end);
    // No characters used means no number here; this also rejects the ']' that follows the comma in
    // "[1,]".
    if (end == start) return false;
    out->kind = JsonValue::kNumber;
    pos_ += static_cast<size_t>(end - start);
    return true;
  }

  bool atEnd() {
    blanks();
    return pos_ == s_.size();
  }

 private:
  void blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' ||
                                s_[pos_] == '\r' || s_[pos_] == '\t'))
      ++pos_;
  }

  bool word(const char* w) {
    std::string text(w);
    if (s_.compare(pos_, text.size(), text) != 0) return false;
    pos_ += text.size();
    return true;
  }

  bool take(char c) {
    blanks();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool string(std::string* out) {
    if (!take('"')) return false;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case 'n':
          out->push_back('\n');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'u': {
          if (pos_ + 4 > s_.size()) return false;
          unsigned code = std::stoul(s_.substr(pos_, 4), nullptr, 16);
          pos_ += 4;
          if (code < 0x80) {
            out->push_back(static_cast<char>(code));
          } else if (code < 0x800) {
            // Two-byte UTF-8: code 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            out->push_back(static_cast<char>(0xC0 | (code >> 6)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
          } else {
            out->push_back(static_cast<char>(0xE0 | (code >> 12)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
          }
          break;
        }
        default:
          out->push_back(e);
          break;  // " \ /
      }
    }
    return false;
  }

  bool array(JsonValue* out) {
    out->kind = JsonValue::kArray;
    take('[');
    if (take(']')) return true;
    do {
      out->items.emplace_back();
      // The pointer holds for this call, as nested values grow their own vectors; the next
      // emplace_back may move the items.
      if (!value(&out->items.back())) return false;
    } while (take(','));
    return take(']');
  }

  bool object(JsonValue* out) {
    out->kind = JsonValue::kObject;
    take('{');
    if (take('}')) return true;
    do {
      std::string name;
      blanks();
      if (!string(&name) || !take(':')) return false;
      // Repeated names are all kept in input order, and operator[] finds the first.
      out->members.emplace_back(name, JsonValue());
      if (!value(&out->members.back().second)) return false;
    } while (take(','));
    return take('}');
  }

  const std::string& s_;
  size_t pos_ = 0;
};

}  // namespace

bool JsonValue::parse(const std::string& input, JsonValue* out) {
  *out = JsonValue();
  Reader reader(input);
  // atEnd() rejects a second value, as in "1 2"; after a failure `out` may hold a partly built
  // tree.
  return reader.value(out) && reader.atEnd();
}

const JsonValue& JsonValue::operator[](const std::string& name) const {
  // Static, so the returned reference outlives the call and lookups chain: v["a"]["b"] is null
  // when "a" is absent.
  static const JsonValue kNone;
  for (const auto& member : members)
    if (member.first == name) return member.second;
  return kNone;
}
