// XmlReader: reads one provider message into a tree of elements.
//
// Deliberately strict and independent of the library's own parser, so that
// the agent notices what a lenient reader would let pass: a message must be
// one element (an XML declaration, comments and blanks around it allowed),
// attribute values quoted, only the five named references and numeric
// character references, no text inside elements except blanks, and nesting
// no deeper than 32 levels.
//
// Thread-safety: stateless; callable from any thread.
#ifndef CPCI_AGENT_XMLREADER_H_
#define CPCI_AGENT_XMLREADER_H_

#include <string>
#include <utility>
#include <vector>

struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;  // in order
  std::vector<XmlElement> children;

  // The decoded value of attribute `name`, or nullptr when it is absent.
  const std::string* attribute(const std::string& name) const;
};

class XmlReader {
 public:
  // Reads `text` into `root`. Returns false with `error` describing the
  // first fault and where it is (byte offset).
  static bool parse(const std::string& text, XmlElement* root,
                    std::string* error);
};

#endif  // CPCI_AGENT_XMLREADER_H_
