/*
 * Parses one XML element with its attributes and children by recursive descent, in a subset where
 * elements hold other elements but no text. XmlReader::parse() drives a Cursor over the input:
 * element() reads a start tag, content() reads the children and calls element() for each, and both
 * fill the tree in place. A step that can't go on calls fail(), whose false runs up through the
 * callers, so parse() reports the first error with its offset.
 */
#include "XmlReader.h"

#include <cstdlib>

namespace {

// Bounds the recursion of element() and content(), and so the stack. The root has depth 0, so 33
// levels pass.
constexpr int kMaxDepth = 32;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isNameChar(char c) {
  return !isSpace(c) && c != '<' && c != '>' && c != '/' && c != '=' &&
         c != '"' && c != '\'' && c != '&' && c != '\0';
}

// Expects a code point already checked, as reference() does. 0x20AC takes the three-byte branch
// and gives E2 82 AC.
void appendUtf8(std::string* out, unsigned long cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A cursor over the text that records the first error.
class Cursor {
 public:
  explicit Cursor(const std::string& text) : s_(text) {}

  // Returns false in every case so that callers can write `return fail(...)`; a later error does
  // not replace the first.
  bool fail(const std::string& what) {
    if (error_.empty()) error_ = what + " at offset " + std::to_string(pos_);
    return false;
  }
  const std::string& error() const { return error_; }
  bool atEnd() const { return pos_ >= s_.size(); }
  // Gives NUL past the end, so look-ahead needs no bounds check: comparing it with a markup
  // character just fails.
  char peek(size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }
  bool startsWith(const char* lit) const {
    return s_.compare(pos_, std::char_traits<char>::length(lit), lit) == 0;
  }
  void skipSpace() {
    while (!atEnd() && isSpace(s_[pos_])) pos_++;
  }

  // Skips blanks, comments and declarations outside and between elements.
  bool skipMisc() {
    while (true) {
      skipSpace();
      const char* close = startsWith("<!--") ? "-->"
                          : startsWith("<?") ? "?>"
                                             : nullptr;
      // The cursor now stands at the end, at a tag or at text; the caller decides which of these
      // it accepts.
      if (!close) return true;
      size_t end = s_.find(close, pos_ + 2);
      if (end == std::string::npos)
        return fail(startsWith("<?") ? "unfinished declaration"
                                     : "unfinished comment");
      pos_ = end + std::char_traits<char>::length(close);
    }
  }

  bool name(std::string* out) {
    size_t start = pos_;
    while (!atEnd() && isNameChar(s_[pos_])) pos_++;
    if (pos_ == start) return fail("name expected");
    out->assign(s_, start, pos_ - start);
    return true;
  }

  // Decodes the reference that starts at the '&' under the cursor.
  bool reference(std::string* out) {
    size_t semi = s_.find(';', pos_);
    // Keeps a stray & from pairing with a distant semicolon. The highest code point fits: in
    // &#x10FFFF; the semicolon is 9 bytes on.
    if (semi == std::string::npos || semi - pos_ > 12)
      return fail("'&' that starts no reference");
    std::string ref = s_.substr(pos_ + 1, semi - pos_ - 1);
    static const std::pair<const char*, char> named[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& n : named)
      if (ref == n.first) {
        out->push_back(n.second);
        pos_ = semi + 1;
        return true;
      }
    if (ref.size() < 2 || ref[0] != '#')
      return fail("unknown reference &" + ref + ";");
    bool hex = ref[1] == 'x';
    const char* digits = ref.c_str() + (hex ? 2 : 1);
    char* end = nullptr;
    unsigned long cp = std::strtoul(digits, &end, hex ? 16 : 10);
    // strtoul() accepts signs and stops quietly at a foreign character, hence the tests on both
    // ends. Zero, surrogates and values beyond Unicode are refused; &#x41; passes as 0x41, the
    // letter A.
    if (*digits == '\0' || *end != '\0' || *digits == '-' || *digits == '+' ||
        cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return fail("bad character reference &" + ref + ";");
    appendUtf8(out, cp);
    pos_ = semi + 1;
    return true;
  }

  bool attributeValue(std::string* out) {
    char quote = peek();
    if (quote != '"' && quote != '\'')
      return fail("attribute value not quoted");
    pos_++;
    while (true) {
      if (atEnd()) return fail("unterminated attribute value");
      char c = s_[pos_];
      if (c == quote) break;
      if (c == '<') return fail("'<' inside an attribute value");
      if (c == '&') {
        // reference() has already moved past the semicolon, so the step below must be skipped.
        // What it decoded is not looked at again, which lets &lt; put a < into the value.
        if (!reference(out)) return false;
        continue;
      }
      out->push_back(c);
      pos_++;
    }
    pos_++;
    return true;
  }

  bool element(XmlElement* e, int depth) {
    if (depth > kMaxDepth) return fail("elements nested too deeply");
    if (peek() != '<') return fail("'<' expected");
    pos_++;
    if (!name(&e->name)) return false;
    while (true) {
      size_t before = pos_;
      skipSpace();
      if (peek() == '/' || peek() == '>') break;
      if (atEnd()) return fail("unfinished start tag");
      // A cursor that hasn't moved means no blank came before this attribute, as in a="1"b="2".
      if (pos_ == before) return fail("blank expected between attributes");
      std::pair<std::string, std::string> attr;
      if (!name(&attr.first)) return false;
      skipSpace();
      if (peek() != '=') return fail("'=' expected after attribute name");
      pos_++;
      skipSpace();
      if (!attributeValue(&attr.second)) return false;
      for (const auto& a : e->attributes)
        if (a.first == attr.first)
          return fail("attribute " + attr.first + " given twice");
      e->attributes.push_back(std::move(attr));
    }
    if (peek() == '/') {
      pos_++;
      if (peek() != '>') return fail("'>' expected after '/'");
      pos_++;
      return true;
    }
    pos_++;
    return content(e, depth);
  }

  // Children up to and including the end tag of `e`.
  bool content(XmlElement* e, int depth) {
    while (true) {
      if (!skipMisc()) return false;
      if (atEnd()) return fail("missing end tag </" + e->name + ">");
      // Blanks and comments are gone by now, so whatever isn't a tag here is real text.
      if (peek() != '<') return fail("text inside <" + e->name + ">");
      if (peek(1) == '/') {
        pos_ += 2;
        std::string endName;
        if (!name(&endName)) return false;
        if (endName != e->name)
          return fail("end tag </" + endName + "> does not close <" + e->name +
                      ">");
        skipSpace();
        if (peek() != '>') return fail("'>' expected in end tag");
        pos_++;
        return true;
      }
      // The child is filled in place. This list doesn't grow again until the call returns, so the
      // pointer stays valid meanwhile.
      e->children.emplace_back();
      if (!element(&e->children.back(), depth + 1)) return false;
    }
  }

 private:
  // A reference, not a copy: the text must outlive the cursor.
  const std::string& s_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// Null means the attribute is absent, unlike one with an empty value. The pointer leads into this
// element and holds only while its attributes stay unchanged.
const std::string* XmlElement::attribute(const std::string& attrName) const {
  for (const auto& a : attributes)
    if (a.first == attrName) return &a.second;
  return nullptr;
}

bool XmlReader::parse(const std::string& text, XmlElement* root,
                      std::string* error) {
  *root = XmlElement();
  Cursor cur(text);
  bool ok = cur.skipMisc();
  if (ok && cur.atEnd()) ok = cur.fail("no element");
  // Each step runs only if the one before succeeded. The second skipMisc() allows blanks and
  // comments after the element; on failure `root` may be left partly filled.
  ok = ok && cur.element(root, 0) && cur.skipMisc();
  if (ok && !cur.atEnd()) ok = cur.fail("text after the element");
  if (!ok) *error = cur.error();
  return ok;
}
