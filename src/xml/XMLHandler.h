// XMLHandler: the receiver of the events of the XML reader (Parser).
//
// The parser calls startElement for every start tag (and for the start of
// an empty-element tag), endElement for every end tag (and right after the
// start of an empty-element tag), characters for text between tags, and
// fatalError once for the first malformed construct, after which it stops.
// Every default does nothing, so a handler overrides only what it needs.
//
// Names and texts point into the caller's text and live as long as it does;
// the attribute map and error messages live only during the call. A handler
// copies what it keeps.
//
// Thread-safety: a handler belongs to the thread that runs the parse.
#ifndef CPCI_XML_XMLHANDLER_H_
#define CPCI_XML_XMLHANDLER_H_

class HashMap;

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

  // Formats `format` (whose only placeholders are %s) with the arguments
  // into a heap buffer, passes it to fatalError(message) and frees it.
  void fatalError(const char* format, const char* value);
  void fatalError(const char* format, const char* value, const char* other);
};

#endif  // CPCI_XML_XMLHANDLER_H_
