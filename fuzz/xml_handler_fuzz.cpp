// Feeds arbitrary text to the parser driving the agent message handler, as
// the dispatcher does, and reads everything the handler offers afterwards.
// The handler declines the parser's map and reads the attribute array; a
// second handler, given the same text through startElement with the map
// alone, must record exactly the same.
// The first byte chooses whether every trace class is on, so that the
// handler's records are formatted too (written to /dev/null).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpci/ClientRequestXMLHandler.h"
#include "platform/Trace.h"
#include "util/List.h"
#include "xml/Parser.h"

namespace {

size_t length(const char* text) { return text == nullptr ? 0 : strlen(text); }

// Passes every event on to `inner` through the calls that carry the map
// only.
class MapOnly : public XMLHandler {
 public:
  explicit MapOnly(ClientRequestXMLHandler* inner) : inner_(inner) {}
  void startElement(const char* name, HashMap* attributes) override {
    inner_->startElement(name, attributes);
  }
  void endElement(const char* name) override { inner_->endElement(name); }
  void fatalError(const char* message) override { inner_->fatalError(message); }

 private:
  ClientRequestXMLHandler* inner_;
};

// Everything a handler recorded, as text.
std::string describe(ClientRequestXMLHandler& h) {
  std::string out;
  auto text = [&out](const char* t) {
    out += t == nullptr ? std::string("<null>") : "[" + std::string(t) + "]";
  };
  text(h.getAttrGroup());
  text(h.getTaskRequest());
  text(h.getTaskRequestUser());
  text(h.requestId);
  text(h.requestStartedID);
  text(h.subnode);
  out += std::to_string(h.isDataRequest()) + std::to_string(h.isTaskRequest()) +
         std::to_string(h.isRequestStartedRequest()) +
         std::to_string(h.isRequestStoppedRequest()) +
         std::to_string(h.isShuttingDown()) +
         std::to_string(h.isShutdownRequest()) +
         std::to_string(h.isConnection()) + std::to_string(h.isDataResponse()) +
         " " + std::to_string(h.connectionId) + " " + std::to_string(h.errorRc);
  for (RequestInfo* i = h.getRequestInfoHead(); i != nullptr; i = i->next) {
    text(i->name);
    text(i->value);
    text(i->op);
    text(i->logOp);
  }
  if (List* rows = h.getResponseDataList()) {
    for (int r = 0; r < rows->getCount(); ++r) {
      const List* row = static_cast<const List*>(rows->get(r));
      out += "{";
      for (int v = 0; v < row->getCount(); ++v)
        text(static_cast<const char*>(row->get(v)));
      out += "}";
    }
  }
  return out;
}

size_t readEverything(ClientRequestXMLHandler& h) {
  size_t sum = length(h.getAttrGroup()) + length(h.getTaskRequest()) +
               length(h.getTaskRequestUser()) + length(h.requestId) +
               length(h.requestStartedID) + length(h.subnode);
  sum += h.isDataRequest() + h.isTaskRequest() + h.isRequestStartedRequest() +
         h.isRequestStoppedRequest() + h.isShuttingDown() +
         h.isShutdownRequest() + h.isConnection() + h.isDataResponse();
  sum +=
      static_cast<unsigned>(h.connectionId) + static_cast<unsigned>(h.errorRc);
  for (RequestInfo* i = h.getRequestInfoHead(); i != nullptr; i = i->next)
    sum +=
        length(i->name) + length(i->value) + length(i->op) + length(i->logOp);
  if (List* rows = h.getResponseDataList()) {
    for (int r = 0; r < rows->getCount(); ++r) {
      const List* row = static_cast<const List*>(rows->get(r));
      for (int v = 0; v < row->getCount(); ++v) {
        const char* value = static_cast<const char*>(row->get(v));
        if (value == nullptr) abort();
        sum += strlen(value);
      }
    }
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool traceToNull = TRC_SetFile("/dev/null");
  (void)traceToNull;
  bool traceAll = size > 0 && (data[0] & 1) != 0;
  TRC_SetClasses(traceAll ? "all" : "error");

  std::vector<char> text(data, data + size);
  text.push_back('\0');
  std::vector<char> copy = text;
  ClientRequestXMLHandler handler;
  Parser parser(&handler);
  parser.parse(text.data());
  volatile size_t sum = readEverything(handler);
  (void)sum;

  ClientRequestXMLHandler byMap;
  MapOnly forward(&byMap);
  // The comparison means something only while the two take different paths.
  if (handler.wantsAttributeMap() || !forward.wantsAttributeMap()) abort();
  Parser second(&forward);
  second.parse(copy.data());
  if (describe(handler) != describe(byMap)) abort();
  return 0;
}
