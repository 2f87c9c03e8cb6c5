// XMLHandler: the receiver of the events of the XML reader (Parser).
//
// The parser calls startElement for every start tag (and for the start of
// an empty-element tag), endElement for every end tag (and right after the
// start of an empty-element tag), characters for text between tags, and
// fatalError once for the first malformed construct, after which it stops.
// Every default does nothing, so a handler overrides only what it needs.
//
// Start tags reach the handler through startTag, whose default makes the
// startElement and endElement calls above; a handler that reads many
// attributes may override it instead, to find them in the short array the
// parser built while reading the tag rather than in the map, and may then
// spare the parser the map through wantsAttributeMap.
//
// Names and texts point into the caller's text and live as long as it does;
// the attribute map, the attribute array and error messages live only during
// the call. A handler copies what it keeps.
//
// Thread-safety: a handler belongs to the thread that runs the parse.
#ifndef CPCI_XML_XMLHANDLER_H_
#define CPCI_XML_XMLHANDLER_H_

#include <cstddef>
#include <cstdint>

class HashMap;

// One attribute of a start tag, as the parser read it. `name` and `value`
// are the pointers the map holds; `valueLength` is the number of bytes of
// the decoded value before the NUL the parser wrote after it (a reference
// to byte 0 ends the value earlier for a reader of C strings), and `hash` is
// the map's hash of the name.
struct XMLAttribute {
  const char* name;
  const char* value;
  size_t valueLength;
  uint32_t hash;
};

class XMLHandler {
 public:
  XMLHandler() = default;
  XMLHandler(const XMLHandler&) = delete;
  XMLHandler& operator=(const XMLHandler&) = delete;
  virtual ~XMLHandler();

  // `attributes` maps attribute names to decoded values (both const char*);
  // it is emptied as soon as the call returns.
  virtual void startElement(const char* name, HashMap* attributes);
  virtual void endElement(const char* name);
  virtual void characters(const char* text);
  virtual void fatalError(const char* message);

  // The start tag `name`, with every attribute in `attributes` and also, in
  // the order written (a repeated name appears each time; the last one is
  // the map's), in `list[0]` to `list[count - 1]`. A NULL `list` means the
  // array could not be built: only the map is complete. `empty` is set for
  // an empty-element tag, which ends here. The default calls
  // startElement(name, attributes) and, when `empty`, endElement(name).
  virtual void startTag(const char* name, HashMap* attributes,
                        const XMLAttribute* list, int count, bool empty);

  // Whether startTag reads `attributes`. A handler whose startTag reads
  // only `list` returns false, and the parser then skips filling the map:
  // startTag gets an empty map, which it must not read, except when `list`
  // is NULL, where the map still holds every attribute. The parser asks
  // once per parse, so the answer must not change during one. Default:
  // true.
  virtual bool wantsAttributeMap() const;

  // Formats `format` (whose only placeholders are %s) with the arguments
  // into a heap buffer, passes it to fatalError(message) and frees it.
  void fatalError(const char* format, const char* value);
  void fatalError(const char* format, const char* value, const char* other);
};

#endif  // CPCI_XML_XMLHANDLER_H_
