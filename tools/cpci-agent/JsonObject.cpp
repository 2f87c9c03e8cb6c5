/*
 * Builds the inside of one JSON object in body_, member by member, and leaves the braces to str().
 * Each adder writes its name through key(), which also sets the comma, and then exactly one value;
 * the adders return the object so that calls can be chained. Strings pass through quote(), which
 * walks the text one UTF-8 sequence at a time.
 */
#include "JsonObject.h"

#include <cmath>
#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Length(const std::string& s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned long cp;
  if (c < 0x80) return 1;
  // C0 and C1 could only begin overlong forms of ASCII, so they are left out here and two-byte
  // sequences need no range check below.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and the loop below must not read past
  // it.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Overlong forms, surrogates and values above the Unicode range.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

void appendUnicodeEscape(std::string* out, unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", value);
  *out += buf;
}

}  // namespace

std::string JsonObject::quote(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = utf8Length(text, i);
    if (n == 0) {
      appendUnicodeEscape(&out, c);  // the byte read as Latin-1
      i++;
      continue;
    }
    if (n > 1) {
      out.append(text, i, n);
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          appendUnicodeEscape(&out, c);
        else
          out += static_cast<char>(c);
    }
    i++;
  }
  return out + "\"";
}

std::string JsonObject::array(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); i++) {
    if (i) out += ',';
    out += quote(texts[i]);
  }
  return out + "]";
}

void JsonObject::key(const char* name) {
  // An empty body means this is the first member, which takes no comma before it.
  if (!body_.empty()) body_ += ',';
  body_ += quote(name);
  body_ += ':';
}

JsonObject& JsonObject::text(const char* k, const std::string& value) {
  key(k);
  body_ += quote(value);
  return *this;
}

JsonObject& JsonObject::optional(const char* k,
                                 const std::optional<std::string>& v) {
  return v ? text(k, *v) : null(k);
}

JsonObject& JsonObject::numeric(const char* k,
                                const std::optional<std::string>& v) {
  if (!v) return null(k);
  // Counts what follows an optional minus. "-12" has 2 digits and is written as a number; "007"
  // starts with a zero and stays a string; "-" has 0 digits and stays a string too. The digits >=
  // 1 test must come first, since with none the index below it would be the end of the text.
  size_t digits = v->size() - (!v->empty() && (*v)[0] == '-');
  bool plain = digits >= 1 && digits <= 15 &&
               (digits == 1 || (*v)[v->size() - digits] != '0');
  for (size_t i = v->size() - digits; plain && i < v->size(); i++)
    plain = (*v)[i] >= '0' && (*v)[i] <= '9';
  if (!plain) return text(k, *v);
  key(k);
  body_ += *v;
  return *this;
}

JsonObject& JsonObject::number(const char* k, long long value) {
  key(k);
  body_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::real(const char* k, double value) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(value)) return null(k);
  key(k);
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  body_ += text;
  return *this;
}

JsonObject& JsonObject::boolean(const char* k, bool value) {
  key(k);
  body_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::null(const char* k) {
  key(k);
  body_ += "null";
  return *this;
}

JsonObject& JsonObject::json(const char* k, const std::string& json) {
  key(k);
  body_ += json;
  return *this;
}
