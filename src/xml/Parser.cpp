// The in-place XML reader of Parser.h: the scans of tags, attributes and
// references, and the attribute array and map it hands to an XMLHandler
// (for the agent's messages, ClientRequestXMLHandler).
#include "xml/Parser.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

HashMap EMPTY_ATTRS;

// Marks the functions of the rare cases, which are kept out of the loops
// that read tags so that those keep their values in registers.
#if defined(__GNUC__)
#define CPCI_XML_RARE __attribute__((noinline, cold))
#else
#define CPCI_XML_RARE
#endif

namespace {

// The scans below run over the part of the text not yet read, which holds
// no NUL before `end`. Values are read sixteen bytes at a time where
// sixteen bytes remain, and byte by byte at the tail, where the NUL at `end`
// stops the scan.

#if defined(__GNUC__) && defined(__BYTE_ORDER__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Sixteen bytes compared at once (one SIMD compare where the machine has
// one); the compare sets every byte that matches to 0xFF, and the lowest
// set bit of the two halves finds the first match.
typedef char Bytes16 __attribute__((vector_size(16)));
typedef uint64_t Words2 __attribute__((vector_size(16)));

inline int firstMatch(Bytes16 text, char c1, char c2, char c3 = 0) {
  Bytes16 one = Bytes16{} + c1;
  Bytes16 two = Bytes16{} + c2;
  Bytes16 hitBytes = (text == one) | (text == two);
  if (c3 != 0) hitBytes |= text == Bytes16{} + c3;
  Words2 hits = reinterpret_cast<Words2>(hitBytes);
  if (hits[0] != 0) return __builtin_ctzll(hits[0]) >> 3;
  if (hits[1] != 0) return 8 + (__builtin_ctzll(hits[1]) >> 3);
  return 16;
}
#define CPCI_XML_SCAN16 1
#endif

// The first byte c1 or c2 (or the NUL at `end`) at or after p.
template <char c1, char c2>
inline char* scanTo(char* p, const char* end) {
#ifdef CPCI_XML_SCAN16
  while (end - p >= 16) {
    Bytes16 text;
    memcpy(&text, p, sizeof text);
    int at = firstMatch(text, c1, c2);
    if (at < 16) return p + at;
    p += 16;
  }
#endif
  while (*p != c1 && *p != c2 && *p != '\0') ++p;
  return p;
}

// A table marks the bytes that can end a tag name (the NUL at `end` ends
// both kinds); longer names are read sixteen bytes at a time.
constexpr uint8_t kEndsName = 1;     // blank, '/', '>'
constexpr uint8_t kEndsEndName = 2;  // blank, '>'

struct NameEnds {
  uint8_t of[256];
  constexpr NameEnds() : of() {
    of[0] = kEndsName | kEndsEndName;
    of[static_cast<uint8_t>(' ')] = kEndsName | kEndsEndName;
    of[static_cast<uint8_t>('>')] = kEndsName | kEndsEndName;
    of[static_cast<uint8_t>('/')] = kEndsName;
  }
};
constexpr NameEnds kNameEnds;

inline char* scanName(char* p, const char* end, uint8_t ends) {
#ifdef CPCI_XML_SCAN16
  // The names of rows and values are a byte or two: those end before a
  // compare of sixteen would pay off.
  for (int i = 0; i < 4; ++i, ++p)
    if ((kNameEnds.of[static_cast<uint8_t>(*p)] & ends) != 0) return p;
  while (end - p >= 16) {
    Bytes16 text;
    memcpy(&text, p, sizeof text);
    int at = ends == kEndsName ? firstMatch(text, ' ', '>', '/')
                               : firstMatch(text, ' ', '>');
    if (at < 16) return p + at;
    p += 16;
  }
#else
  (void)end;
#endif
  while ((kNameEnds.of[static_cast<uint8_t>(*p)] & ends) == 0) ++p;
  return p;
}

// The end of an attribute value, or the first '&' in it.
inline char* scanValue(char* p, const char* end) {
  return scanTo<'"', '&'>(p, end);
}

// Entries no parser of this thread is using. Each was allocated on its own,
// zero-filled, as the map allocates its entries, so that the map may free
// one that a handler removed.
struct EntryPool {
  HashMapEntry* head = nullptr;
  EntryPool() = default;
  EntryPool(const EntryPool&) = delete;
  EntryPool& operator=(const EntryPool&) = delete;
  ~EntryPool() {
    while (head != nullptr) {
      HashMapEntry* e = head;
      head = e->next;
      free(e);
    }
  }
};

HashMapEntry** threadPool() {
  thread_local EntryPool pool;
  return &pool.head;
}

void report(XMLHandler* handler, const char* message) {
  if (handler != nullptr) handler->fatalError(message);
}

// The low 8 bits of a character reference; `digits` follows the '#'.
// strtol/strtoul read what atoi and "%x" read, without their undefined
// behaviour on overflow.
char decodeCharacterReference(const char* digits) {
  if (digits[0] == 'x')
    return static_cast<char>(strtoul(digits + 1, nullptr, 16) & 0xFF);
  return static_cast<char>(
      static_cast<unsigned long>(strtol(digits, nullptr, 10)) & 0xFF);
}

// The byte that one of the five named references stands for, or 0.
char namedReference(const char* name) {
  switch (name[0]) {
    case 'l':
      return name[1] == 't' && name[2] == '\0' ? '<' : 0;
    case 'g':
      return name[1] == 't' && name[2] == '\0' ? '>' : 0;
    case 'a':
      if (strcmp(name + 1, "mp") == 0) return '&';
      return strcmp(name + 1, "pos") == 0 ? '\'' : 0;
    case 'q':
      return strcmp(name + 1, "uot") == 0 ? '"' : 0;
    default:
      return 0;
  }
}

// Decodes the reference named `name` (NUL-terminated) into *out. Returns
// false after reporting a name that is not understood.
bool decodeEntity(XMLHandler* handler, const char* name, char* out) {
  if (name[0] == '\0') {
    report(handler, "Entity name cannot be empty");
    return false;
  }
  if (char c = namedReference(name)) {
    *out = c;
  } else if (name[0] == '#' && name[1] != '\0') {
    *out = decodeCharacterReference(name + 1);
  } else {
    if (handler != nullptr)
      handler->fatalError("Unrecognized entity: %s", name);
    return false;
  }
  return true;
}

// replaceEntities from the '&' at `in`, in the text that ends at `end`,
// writing from `out` (at or before `in`: the bytes between were decoded
// already). Decoded bytes are written behind a read position, so the text is
// moved once however many references it holds. Returns the position of the
// text's NUL afterwards, or NULL after reporting a bad reference.
char* replaceEntitiesFrom(XMLHandler* handler, char* out, char* in, char* end) {
  for (;;) {
    char* semi = static_cast<char*>(
        memchr(in + 1, ';', static_cast<size_t>(end - (in + 1))));
    if (semi == nullptr) break;  // this '&' and all after it stay as they are
    *semi = '\0';
    if (!decodeEntity(handler, in + 1, out)) return nullptr;
    ++out;
    in = semi + 1;
    char* next =
        static_cast<char*>(memchr(in, '&', static_cast<size_t>(end - in)));
    if (next == nullptr) break;
    memmove(out, in, static_cast<size_t>(next - in));
    out += next - in;
    in = next;
  }
  if (out != in) memmove(out, in, static_cast<size_t>(end - in) + 1);
  return out + (end - in);
}

// The byte that the reference at `amp` stands for when it is one of the
// five named ones, with its length in *length; 0 otherwise. Each byte is
// read only once the one before it matched, so the scan stops at the NUL.
inline char namedReferenceAt(const char* amp, int* length) {
  const char* n = amp + 1;
  switch (n[0]) {
    case 'l':
    case 'g':
      if (n[1] != 't' || n[2] != ';') return 0;
      *length = 4;
      return n[0] == 'l' ? '<' : '>';
    case 'a':
      if (n[1] == 'm') {
        if (n[2] != 'p' || n[3] != ';') return 0;
        *length = 5;
        return '&';
      }
      if (n[1] != 'p' || n[2] != 'o' || n[3] != 's' || n[4] != ';') return 0;
      *length = 6;
      return '\'';
    case 'q':
      if (n[1] != 'u' || n[2] != 'o' || n[3] != 't' || n[4] != ';') return 0;
      *length = 6;
      return '"';
    default:
      return 0;
  }
}

// Moves the bytes from `in` to `out` (at or before it) up to the first '"',
// '&' or the NUL at `end`; returns where that byte is, and in *out where the
// moved bytes end.
inline char* moveToQuoteOrReference(char** out, char* in, const char* end) {
  char* to = *out;
#ifdef CPCI_XML_SCAN16
  while (end - in >= 16) {
    Bytes16 text;
    memcpy(&text, in, sizeof text);
    int at = firstMatch(text, '"', '&');
    if (at == 16) {  // `to` is at or before `in`: the sixteen fit
      memcpy(to, &text, sizeof text);
      to += 16;
      in += 16;
      continue;
    }
    // Only the bytes before the match: with `to` close behind, the rest
    // would overwrite the match.
    for (int i = 0; i < at; ++i) to[i] = in[i];
    *out = to + at;
    return in + at;
  }
#else
  (void)end;
#endif
  for (; *in != '"' && *in != '&' && *in != '\0'; ++in, ++to) *to = *in;
  *out = to;
  return in;
}

}  // namespace

bool replaceEntities(XMLHandler* handler, char* text) {
  char* amp = strchr(text, '&');
  return amp == nullptr ||
         replaceEntitiesFrom(handler, amp, amp, amp + strlen(amp)) != nullptr;
}

Parser::Parser(XMLHandler* h)
    : handler(h),
      list(inlineList),
      listCount(0),
      listCapacity(kInlineAttributes),
      mapped(0),
      listLost(false),
      mapWanted(true),
      pool(threadPool()),
      chainCountAtFill(attributes.chainCount),
      sweepAll(false) {}

// Every parse leaves the map empty, so its entries are all in the pool.
Parser::~Parser() {
  if (list != inlineList) free(list);
}

// Doubles the attribute array. Returns false when there is no memory.
CPCI_XML_RARE bool Parser::growList() {
  if (listCapacity > INT_MAX / 2) return false;
  int wanted = listCapacity * 2;
  XMLAttribute* grown = static_cast<XMLAttribute*>(
      malloc(sizeof(XMLAttribute) * static_cast<size_t>(wanted)));
  if (grown == nullptr) return false;
  memcpy(grown, list, sizeof(XMLAttribute) * static_cast<size_t>(listCount));
  if (list != inlineList) free(list);
  list = grown;
  listCapacity = wanted;
  return true;
}

// Records an attribute in the array; the map is filled from the array when
// the tag is delivered. When the array cannot grow, what it holds goes to
// the map at once, and the attributes after it go there directly.
inline void Parser::addAttribute(const char* key, uint32_t hash,
                                 const char* value, size_t length) {
  if (!listLost && (listCount < listCapacity || growList())) {
    list[listCount++] = XMLAttribute{key, value, length, hash};
    return;
  }
  if (handler == nullptr) return;  // nobody reads the map
  if (!listLost) {
    fillMap();
    listLost = true;
  }
  putAttribute(key, hash, value);
}

// Puts the array's attributes from `mapped` on into the map, as put() would
// (a repeated name replaces the earlier value), with entries from the pool
// and the hashes already known. The rare cases (a chain already in use, an
// empty pool, a map to double) are left to functions of their own, so that
// the usual one stays short.
inline void Parser::fillMap() {
  if (attributes.chainCount == 0) {  // the map has no chains to fill
    mapped = listCount;
    return;
  }
  HashMapEntry** chains = attributes.chains;
  uint32_t mask = static_cast<uint32_t>(attributes.chainCount - 1);
  HashMapEntry* spare = *pool;
  int added = 0;
  for (const XMLAttribute *a = list + mapped, *last = list + listCount;
       a != last; ++a) {
    HashMapEntry** head = &chains[a->hash & mask];
    if (*head != nullptr && replaceInChain(*head, *a)) continue;
    HashMapEntry* e = spare;
    if (e != nullptr) {
      spare = e->next;
    } else {
      e = newEntry();
      if (e == nullptr) continue;  // as put() does without memory
    }
    e->hash = a->hash;
    e->key = a->name;
    e->data = a->value;
    e->next = *head;
    *head = e;
    ++added;
  }
  *pool = spare;
  mapped = listCount;
  attributes.size += added;
  if (attributes.size > attributes.threshold) growMap();
}

// Gives the entry of `chain` whose key is a's name a's value. Returns false
// when there is none.
CPCI_XML_RARE bool Parser::replaceInChain(HashMapEntry* chain,
                                          const XMLAttribute& a) {
  for (HashMapEntry* e = chain; e != nullptr; e = e->next) {
    if (e->hash == a.hash && strcmp(e->key, a.name) == 0) {
      e->data = a.value;
      return true;
    }
  }
  return false;
}

// An entry allocated as the map allocates its own, for an empty pool.
CPCI_XML_RARE HashMapEntry* Parser::newEntry() {
  return static_cast<HashMapEntry*>(calloc(1, sizeof(HashMapEntry)));
}

// Doubles the map as often as put() would have.
CPCI_XML_RARE void Parser::growMap() {
  sweepAll = true;
  while (attributes.size > attributes.threshold) {
    int before = attributes.chainCount;
    attributes.resize();
    if (attributes.chainCount == before) break;  // no memory to grow
  }
}

// The map's put, with the key's hash computed while its end was sought and
// the entry taken from the pool.
CPCI_XML_RARE void Parser::putAttribute(const char* key, uint32_t h,
                                        const char* value) {
  sweepAll = true;  // the entry is not in the array
  if (attributes.chainCount == 0) return;
  int index =
      static_cast<int>(h & static_cast<uint32_t>(attributes.chainCount - 1));
  for (HashMapEntry* e = attributes.chains[index]; e != nullptr; e = e->next) {
    if (e->hash == h && strcmp(e->key, key) == 0) {
      e->data = value;
      return;
    }
  }
  HashMapEntry* e = *pool;
  if (e != nullptr) {
    *pool = e->next;
  } else {
    e = newEntry();
    if (e == nullptr) return;
  }
  e->hash = h;
  e->key = key;
  e->data = value;
  e->next = attributes.chains[index];
  attributes.chains[index] = e;
  ++attributes.size;
  if (attributes.size > attributes.threshold) attributes.resize();
}

// Empties `attributes` and the array, moving the map's entries to the
// pool. A handler is not meant to change the map; if one did (or the map
// doubled, or entries went in beside the array), every chain is swept, and
// whatever is left belongs to the map to free.
inline void Parser::clearAttributes() {
  if (!sweepAll && attributes.chainCount == chainCountAtFill) {
    if (attributes.size == 0) {  // nothing was put, or a handler took it all
      listCount = mapped = 0;
      listLost = false;
      return;
    }
    HashMapEntry** chains = attributes.chains;
    uint32_t mask = static_cast<uint32_t>(attributes.chainCount - 1);
    HashMapEntry* spare = *pool;
    int taken = 0;
    for (const XMLAttribute *a = list, *last = list + mapped; a != last; ++a) {
      HashMapEntry** head = &chains[a->hash & mask];
      HashMapEntry* e = *head;
      *head = nullptr;
      while (e != nullptr) {
        HashMapEntry* next = e->next;
        e->next = spare;
        spare = e;
        ++taken;
        e = next;
      }
    }
    *pool = spare;
    attributes.size -= taken;
  } else {
    for (int i = 0; i < attributes.chainCount; ++i) reclaimChain(i);
    chainCountAtFill = attributes.chainCount;
  }
  if (attributes.size != 0) attributes.clear();
  listCount = mapped = 0;
  listLost = false;
  sweepAll = false;
}

void Parser::reclaimChain(int index) {
  HashMapEntry* e = attributes.chains[index];
  attributes.chains[index] = nullptr;
  while (e != nullptr) {
    HashMapEntry* next = e->next;
    e->next = *pool;
    *pool = e;
    --attributes.size;
    e = next;
  }
}

bool Parser::parse(char* text) {
  pool = threadPool();
  mapWanted = handler != nullptr && handler->wantsAttributeMap();
  char* end = text + strlen(text);
  char* cur = text;
  bool ok = true;
  while (cur < end) {
    char* lt = cur;
    if (*lt != '<') {
      lt = static_cast<char*>(memchr(cur, '<', static_cast<size_t>(end - cur)));
      if (lt == nullptr) {
        // Text after the last tag is not delivered; it only shows that an
        // element was left open.
        if (elementStack.elementCount != 0) {
          if (handler != nullptr)
            handler->fatalError("Missing end tag for element: %s",
                                static_cast<const char*>(elementStack.peek()));
          ok = false;
        }
        break;
      }
      if (handler != nullptr) {
        *lt = '\0';
        if (!replaceEntities(handler, cur)) {
          ok = false;
          break;
        }
        handler->characters(cur);
      }
    }
    char* p = lt + 1;
    if (p[0] == '!' && p[1] == '-' && p[2] == '-') {
      char* close = strstr(p + 3, "-->");
      if (close == nullptr) {
        report(handler, "Unfinished comment found");
        ok = false;
        break;
      }
      cur = close + 3;
      continue;
    }
    if (p[0] == '?') {
      char* close = strstr(p + 1, "?>");
      if (close == nullptr) {
        report(handler, "Unfinished declaration found");
        ok = false;
        break;
      }
      cur = close + 2;
      continue;
    }
    cur = parseTag(p, end);
    if (cur == nullptr) {
      ok = false;
      break;
    }
  }
  // Only the count: the slots are written before they are read again.
  elementStack.elementCount = 0;
  return ok;
}

// Reads the tag whose name starts at `p` (just after its '<'). Returns the
// position after the tag, or NULL after reporting an error.
inline char* Parser::parseTag(char* p, char* end) {
  char* nameEnd = scanName(p, end, kEndsName);
  if (nameEnd == end) {
    report(handler, "Cannot find end of tag");
    return nullptr;
  }
  // A name cannot end where it starts: an end tag keeps its leading '/',
  // and "<>" or "< " give the empty name.
  if (nameEnd == p) nameEnd = scanName(p, end, kEndsEndName);
  char* name = p;
  char c = *nameEnd;
  *nameEnd = '\0';
  if (c == ' ' || c == '\0') {  // attributes follow (or an end tag's text ends)
    if (name[0] == '/') {
      report(handler, "Element ending tags cannot have attributes");
      return nullptr;
    }
    char* close = parseAttributes(nameEnd + 1, end);
    if (close == nullptr) {
      clearAttributes();
      return nullptr;
    }
    bool empty = *close == '/';
    if (handler != nullptr) {
      deliverAttributes(name, empty);
    } else {
      listCount = 0;  // only the map's readers need more
      listLost = false;
    }
    if (empty) return close + 2;
    pushElement(name);
    return close + 1;
  }
  if (c == '/') {
    if (nameEnd + 1 >= end || nameEnd[1] != '>') {
      report(handler, "Incorrect end of tag");
      return nullptr;
    }
    if (handler != nullptr)
      handler->startTag(name, &EMPTY_ATTRS, list, 0, true);
    return nameEnd + 2;
  }
  // '>'
  if (name[0] == '/') return closeElement(name + 1) ? nameEnd + 1 : nullptr;
  if (handler != nullptr) handler->startTag(name, &EMPTY_ATTRS, list, 0, false);
  pushElement(name);
  return nameEnd + 1;
}

inline void Parser::pushElement(const char* name) {
  if (elementStack.elementCount < elementStack.capacity)
    elementStack.elements[elementStack.elementCount++] = name;
  else
    elementStack.add(name);
}

bool Parser::closeElement(const char* name) {
  if (elementStack.elementCount == 0) {
    if (handler != nullptr)
      handler->fatalError("Unbalanced end tag found:%s", name);
    return false;
  }
  const char* open = static_cast<const char*>(
      elementStack.elements[--elementStack.elementCount]);
  if (strcmp(name, open) != 0) {
    if (handler != nullptr)
      handler->fatalError("Mismatched end tag found: %s != %s", name, open);
    return false;
  }
  if (handler != nullptr) handler->endElement(name);
  return true;
}

// Hands the start tag `name` and the attributes read to the handler, then
// empties the map and the array. Kept apart from the reading loops, which
// then hold fewer values across the call. A handler that reads only the
// array gets the map empty, as it stays between tags.
void Parser::deliverAttributes(const char* name, bool empty) {
  if (!mapWanted && !listLost) {
    handler->startTag(name, &attributes, list, listCount, empty);
    listCount = 0;
    return;
  }
  if (!listLost) fillMap();
  handler->startTag(name, &attributes, listLost ? nullptr : list, listCount,
                    empty);
  clearAttributes();
}

// Reads the attributes of a start tag from `p` into the array. Returns the
// position of the '>' or of the "/>" that ends the tag, or NULL after
// reporting an error.
inline char* Parser::parseAttributes(char* p, char* end) {
  for (;;) {
    while (*p == ' ') ++p;
    if (*p == '>') return p;
    if (*p == '/') {
      if (p + 1 == end || p[1] != '>') {
        report(handler, "Incorrect end of tag found");
        return nullptr;
      }
      return p;
    }
    if (p == end) {
      report(handler, "Cannot find end of tag or start of attribute");
      return nullptr;
    }
    // The name runs to the next '=', blanks and all; its hash is taken on
    // the way.
    char* eq = p;
    uint32_t hash = kHashSeed;
    for (; *eq != '=' && *eq != '\0'; ++eq) hash = hashStep(hash, *eq);
    if (eq == end) {
      report(handler, "Cannot find start of attribute value");
      return nullptr;
    }
    *eq = '\0';
    if (eq[1] != '"') {
      report(handler, "Attribute value does not start with quote");
      return nullptr;
    }
    char* value = eq + 2;
    char* q = scanValue(value, end);
    char* valueEnd = q;
    if (*q == '&') {
      q = decodeValue(q, end, &valueEnd);
      if (q == nullptr) return nullptr;
    } else {
      if (q == end) {
        report(handler, "Cannot find end of attribute value");
        return nullptr;
      }
      *q = '\0';
    }
    addAttribute(p, hash, value, static_cast<size_t>(valueEnd - value));
    p = q + 1;
  }
}

// Decodes the references of an attribute value from its first '&' at `amp`
// and ends the value at its closing quote, which it returns, with the end of
// the decoded value in *valueEnd; NULL after reporting an error. The five
// named references are decoded on the way to the quote; at any other the
// quote is sought first and the rest is left to replaceEntitiesFrom, so the
// errors are those of the general path, in the same order.
char* Parser::decodeValue(char* amp, char* end, char** valueEnd) {
  char* out = amp;
  char* in = amp;
  for (;;) {
    int length = 0;
    char c = namedReferenceAt(in, &length);
    if (c == 0) break;
    *out++ = c;
    in = moveToQuoteOrReference(&out, in + length, end);
    if (*in == '"') {
      *in = '\0';
      *out = '\0';
      *valueEnd = out;
      return in;
    }
    if (*in == '\0') break;  // no quote: the error below
  }
  char* q = scanTo<'"', '"'>(in, end);
  if (q == end) {
    report(handler, "Cannot find end of attribute value");
    return nullptr;
  }
  *q = '\0';
  *valueEnd = replaceEntitiesFrom(handler, out, in, q);
  return *valueEnd == nullptr ? nullptr : q;
}
