// Feeds arbitrary text to the parser driving the agent message handler, as
// the dispatcher does, and reads everything the handler offers afterwards.
// The first byte chooses whether every trace class is on, so that the
// handler's records are formatted too (written to /dev/null).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cpci/ClientRequestXMLHandler.h"
#include "platform/Trace.h"
#include "util/List.h"
#include "xml/Parser.h"

namespace {

size_t length(const char* text) { return text == nullptr ? 0 : strlen(text); }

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
  ClientRequestXMLHandler handler;
  Parser parser(&handler);
  parser.parse(text.data());
  volatile size_t sum = readEverything(handler);
  (void)sum;
  return 0;
}
