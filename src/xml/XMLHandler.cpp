// The do-nothing defaults of XMLHandler.h, which a handler such as
// ClientRequestXMLHandler overrides where it needs, and the composition of
// formatted error messages for fatalError.
#include "xml/XMLHandler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

XMLHandler::~XMLHandler() = default;

void XMLHandler::startElement(const char*, HashMap*) {}

void XMLHandler::endElement(const char*) {}

void XMLHandler::characters(const char*) {}

void XMLHandler::fatalError(const char*) {}

void XMLHandler::startTag(const char* name, HashMap* attributes,
                          const XMLAttribute*, int, bool empty) {
  startElement(name, attributes);
  if (empty) endElement(name);
}

bool XMLHandler::wantsAttributeMap() const { return true; }

void XMLHandler::fatalError(const char* format, const char* value) {
  fatalError(format, value, "");
}

// Every %s gives up its two bytes, so strlen(format) plus the argument
// lengths always holds the message and its NUL. Without memory the bare
// format still tells the handler which construct failed.
void XMLHandler::fatalError(const char* format, const char* value,
                            const char* other) {
  if (value == nullptr) value = "";
  if (other == nullptr) other = "";
  size_t size = strlen(format) + strlen(value) + strlen(other);
  char* message = static_cast<char*>(malloc(size));
  if (message == nullptr) {
    fatalError(format);
    return;
  }
  snprintf(message, size, format, value, other);
  fatalError(message);
  free(message);
}
