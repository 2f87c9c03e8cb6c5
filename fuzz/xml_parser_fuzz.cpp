// Feeds arbitrary text to the XML parser, with a handler that reads every
// byte it is given, and checks what must hold after any parse: the parser
// is left empty, at most one error is reported, and it is reported exactly
// when parse() fails; the attribute array of a start tag agrees with the
// map. The same text is then parsed without a handler.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/HashMap.h"
#include "xml/Parser.h"

namespace {

class TouchingHandler : public XMLHandler {
 public:
  // Every array entry is in the map, the last of a name with its value;
  // every map entry is in the array; lengths end at the NUL written.
  void startTag(const char* name, HashMap* attributes, const XMLAttribute* list,
                int count, bool empty) override {
    if (list != nullptr) {
      int distinct = 0;
      for (int i = 0; i < count; ++i) {
        const XMLAttribute& a = list[i];
        if (a.value[a.valueLength] != '\0' || strlen(a.value) > a.valueLength)
          abort();
        bool last = true;
        for (int j = i + 1; j < count; ++j)
          if (strcmp(list[j].name, a.name) == 0) last = false;
        if (!last) continue;
        ++distinct;
        if (attributes->get(a.name) != a.value) abort();
      }
      if (distinct != attributes->size) abort();
    }
    XMLHandler::startTag(name, attributes, list, count, empty);
  }
  void startElement(const char* name, HashMap* attributes) override {
    sum += strlen(name);
    HashMapIterator it = attributes->iterator();
    while (it.hasNext()) {
      it.next();
      sum += strlen(it.getKey());
      const char* value = static_cast<const char*>(it.getData());
      sum += strlen(value);
      if (attributes->get(it.getKey()) != value) abort();
    }
  }
  void endElement(const char* name) override { sum += strlen(name); }
  void characters(const char* text) override { sum += strlen(text); }
  void fatalError(const char* message) override {
    sum += strlen(message);
    ++errors;
  }

  size_t sum = 0;
  int errors = 0;
};

void checkEmpty(const Parser& parser) {
  if (parser.elementStack.getCount() != 0 || parser.attributes.size != 0)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  std::vector<char> copy = text;

  TouchingHandler handler;
  Parser parser(&handler);
  bool ok = parser.parse(text.data());
  checkEmpty(parser);
  if (handler.errors > 1 || ok != (handler.errors == 0)) abort();

  // A second text through the same parser reuses its pooled entries.
  std::vector<char> again = copy;
  handler.errors = 0;
  if (parser.parse(again.data()) != ok) abort();
  checkEmpty(parser);

  Parser silent(nullptr);
  silent.parse(copy.data());
  checkEmpty(silent);
  return 0;
}
