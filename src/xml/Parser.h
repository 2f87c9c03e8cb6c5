// Parser: a small non-validating, event-driven XML reader that works in
// place.
//
// parse() walks a NUL-terminated text once and reports start tags, end
// tags, text and the first error to an XMLHandler. It understands a narrow
// grammar: text up to the next '<'; comments <!-- ... --> and declarations
// <? ... ?>, both skipped; tags whose parts are separated by blanks (0x20
// only) and whose attribute values are in double quotes; the entity
// references lt, gt, amp, quot, apos and one-byte character references.
// There are no CDATA sections, namespaces or checks of name characters.
//
// The text is rewritten: NUL bytes replace the '<' that ends a text, the
// byte that ends a name, the '=' and the closing quote of an attribute, and
// references shrink to the byte they stand for. Names and texts handed to
// the handler point into the text and live as long as the caller keeps it;
// the attribute map lives only during startElement.
//
// After the first malformed construct the handler's fatalError is called
// once and parse() returns false; events already delivered stand.
//
// A Parser reads one text at a time and may read several in turn. Its
// element stack grows to the deepest nesting seen, and the entries of its
// attribute map come from a pool of the thread that outlives the parser, so
// in steady state reading an element allocates nothing.
//
// Thread-safety: a parser, its handler and its text belong to one thread.
#ifndef CPCI_XML_PARSER_H_
#define CPCI_XML_PARSER_H_

#include <cstdint>

#include "util/HashMap.h"
#include "util/List.h"
#include "xml/XMLHandler.h"

// The attributes argument of every start tag written without attributes.
// Never filled; shared by all parsers, read only.
extern HashMap EMPTY_ATTRS;

// Decodes the references in `text` in place: lt gt amp quot apos, &#N; and
// &#xH; (the low 8 bits of the number, so exactly one byte). A decoded '&'
// is not decoded again; an '&' with no ';' after it stays as it is. Returns
// true when every reference was decoded; otherwise reports the first bad
// one to `handler` (when not NULL) and returns false.
bool replaceEntities(XMLHandler* handler, char* text);

class Parser {
 public:
  // `handler` is not owned and may be NULL: the text is then only checked.
  explicit Parser(XMLHandler* handler);
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser();

  // Parses `text` in place (see above). Returns true when the whole text
  // was read without error. The stack and the attribute map are empty
  // afterwards either way.
  bool parse(char* text);

  XMLHandler* handler;
  List elementStack;   // open element names, innermost last
  HashMap attributes;  // attributes of the start tag being read

 private:
  char* parseTag(char* p, char* end);
  bool closeElement(const char* name);
  void pushElement(const char* name);
  char* parseAttributes(char* p, char* end);
  char* decodeValue(char* amp, char* end, char** valueEnd);
  void deliverAttributes(const char* name, bool empty);
  void addAttribute(const char* key, uint32_t hash, const char* value,
                    size_t length);
  bool growList();
  void fillMap();
  bool replaceInChain(HashMapEntry* chain, const XMLAttribute& a);
  static HashMapEntry* newEntry();
  void growMap();
  void putAttribute(const char* key, uint32_t hash, const char* value);
  void clearAttributes();
  void reclaimChain(int index);

  // The attributes of the start tag being read, in the order written, as
  // handed to startTag beside the map. Most tags fit in the inline array.
  static constexpr int kInlineAttributes = 8;
  XMLAttribute* list;
  int listCount;
  int listCapacity;
  int mapped;     // the first `mapped` entries of `list` are in the map
  bool listLost;  // a slot could not be had: only the map is complete
  // The handler's wantsAttributeMap, asked once per parse. When false the
  // map is filled only if the array is lost.
  bool mapWanted;
  XMLAttribute inlineList[kInlineAttributes];

  // Entries of `attributes` are recycled through a pool of the thread
  // rather than freed, so that once the pool holds as many as the largest
  // tag needs, attributes cost no allocation, in this parser or the next.
  // The entries filled since the last clear sit in the chains of the
  // hashes in `list`, so a clear visits only those; `sweepAll` is set when
  // they no longer suffice (the map doubled, or an entry went in beside the
  // array).
  HashMapEntry** pool;  // head of the thread's free entries
  int chainCountAtFill;
  bool sweepAll;
};

#endif  // CPCI_XML_PARSER_H_
