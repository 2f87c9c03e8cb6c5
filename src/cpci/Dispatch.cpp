// Request reception and dispatch: cp_WaitForRequest has each message of the
// agent read by ClientRequestXMLHandler, turns it into the caller's request,
// and enters the ids that Responses.cpp and AgentBound.cpp answer.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cpci/CPCIInternal.h"
#include "cpci/ClientRequestXMLHandler.h"
#include "cpci/OutstandingTable.h"
#include "cpci/WaitInterrupt.h"
#include "platform/BaseServices.h"
#include "platform/Trace.h"
#include "transport/ClientSocket.h"
#include "util/HashMap.h"
#include "util/List.h"
#include "util/String.h"
#include "xml/Parser.h"

TRC_DEFINE_UNIT("CPCI.cpp");

namespace cpci {

int32_t clientIndexFor(int connectionId) {
  return static_cast<int32_t>(static_cast<uint32_t>(connectionId) *
                              CPCI_CLIENT_INDEX_UNIT);
}

}  // namespace cpci

using cpci::agHash;
using cpci::bumpGeneration;
using cpci::clientSocket;
using cpci::copyText;
using cpci::cp_clientIndex;
using cpci::orNull;
using cpci::outstandingReqHashLock;
using cpci::outstandingRequests;
using cpci::state;

namespace {

attrGroup* findGroupByName(const char* name) {
  if (agHash == nullptr || name == nullptr) return nullptr;
  return static_cast<attrGroup*>(const_cast<void*>(agHash->get(name)));
}

// Enters request `id`: a data request with its group, a task (NULL group)
// with the table's mark. An id that is still outstanding is replaced.
// Returns false when the table has no memory for it. A data request is
// also remembered as this thread's last lookup: a provider most often
// answers on the thread that received.
bool addOutstanding(const char* id, attrGroup* group) {
  SVC_GetLock(&outstandingReqHashLock);
  bool replaced = false;
  uint64_t serial = 0;
  bool entered = outstandingRequests->put(id, group, &replaced, &serial);
  if (replaced) bumpGeneration();
  uint64_t generation =
      cpci::outstandingGeneration.load(std::memory_order_relaxed);
  SVC_ReleaseLock(&outstandingReqHashLock);
  if (entered && group != nullptr)
    cpci::rememberDataRequest(id, group, serial, generation);
  return entered;
}

// Copies the filter items that have a name and a value to the record.
void copyFilterItems(cp_Request* request, const RequestInfo* items,
                     const TraceSite& site) {
  // Items of messages consumed earlier in the same wait stay in front.
  RequestInfo** tail = &request->requestInfoHead;
  while (*tail != nullptr) tail = &(*tail)->next;
  for (const RequestInfo* item = items; item != nullptr; item = item->next) {
    if (item->name == nullptr || item->value == nullptr) {
      TRC_Printf(site.record, site.line, TRC_ERROR,
                 "Received requestInfo with null name or value");
      continue;
    }
    RequestInfo* copy = cpci::allocateZeroed<RequestInfo>();
    if (copy == nullptr) {
      TRC_Printf(site.record, site.line, TRC_ERROR,
                 "Out of memory: requestInfo %s dropped", item->name);
      continue;
    }
    copy->name = copyText(item->name);
    copy->value = copyText(item->value);
    copy->op = copyText(item->op);
    copy->logOp = copyText(item->logOp);
    *tail = copy;
    tail = &copy->next;
  }
}

// Copies the rows of a data response to the record, in order.
void copyResponseRows(cp_Request* request, List* rows) {
  if (rows == nullptr) return;
  cp_ResponseRow** tail = &request->responseRows;
  for (int i = 0; i < rows->getCount(); i++) {
    const List* values = static_cast<const List*>(rows->get(i));
    cp_ResponseRow* row = cpci::allocateZeroed<cp_ResponseRow>();
    if (row == nullptr) return;
    int count = values == nullptr ? 0 : values->getCount();
    if (count > 0) {
      row->values = cpci::allocateZeroed<char*>(static_cast<size_t>(count));
      if (row->values == nullptr) {
        std::free(row);
        return;
      }
      for (int v = 0; v < count; v++)
        row->values[v] = copyText(static_cast<const char*>(values->get(v)));
      row->valueCount = count;
    }
    *tail = row;
    tail = &row->next;
  }
}

// The registered group the message names (its name in *name), after the
// detail record "Got <kind> for attribute group <name>"; NULL when no group
// has that name.
attrGroup* namedGroup(ClientRequestXMLHandler* handler, const char* kind,
                      const TraceSite& site, const char** name) {
  *name = handler->getAttrGroup();
  if (site.flags & TRC_DETAIL)
    TRC_Printf(site.record, site.line, TRC_DETAIL,
               "Got %s for attribute group %s", kind, orNull(*name));
  return findGroupByName(*name);
}

// What became of one received message.
enum class Outcome { kConsumed, kReady };

// Turns a parsed message into the record, following the order in which a
// message that sets several flags is classified.
Outcome classify(ClientRequestXMLHandler* handler, cp_Request* request,
                 const char* received, const TraceSite& site) {
  TRC_FunctionRecord* record = site.record;
  const unsigned flags = site.flags;
  if (handler->isDataRequest()) {
    const char* name;
    attrGroup* group = namedGroup(handler, "data request", site, &name);
    if (group == nullptr) {
      if (flags & TRC_ERROR)
        TRC_Printf(record, site.line, TRC_ERROR,
                   "Requested attribute group was not registered for!!!");
      return Outcome::kConsumed;
    }
    // A request without id could never be answered: drop it here.
    char* id = copyText(handler->requestId);
    if (id == nullptr || !addOutstanding(id, group)) {
      std::free(id);
      if (flags & TRC_ERROR)
        TRC_Printf(record, site.line, TRC_ERROR,
                   "Data request without id (or no memory for it) dropped");
      return Outcome::kConsumed;
    }
    request->attrGroupHandle = group->handle;
    request->type = CP_COLLECTDATA;
    request->requestId = id;
    request->requestStartedID = copyText(handler->requestStartedID);
    return Outcome::kReady;
  }
  if (handler->isTaskRequest()) {
    char* id = copyText(handler->requestId);
    if (id == nullptr || !addOutstanding(id, nullptr)) {
      std::free(id);
      if (flags & TRC_ERROR)
        TRC_Printf(record, site.line, TRC_ERROR,
                   "Task request without id (or no memory for it) dropped");
      return Outcome::kConsumed;
    }
    // A task without command still gets its answer; the provider sees "".
    const char* command = handler->getTaskRequest();
    request->taskCommand = copyText(command == nullptr ? "" : command);
    request->taskRequestUser = copyText(handler->getTaskRequestUser());
    request->type = CP_TASKREQUEST;
    request->requestId = id;
    return Outcome::kReady;
  }
  if (handler->isRequestStartedRequest()) {
    const char* name;
    attrGroup* group = namedGroup(handler, "request start", site, &name);
    if (group == nullptr) {
      if (flags & TRC_ERROR)
        TRC_Printf(record, site.line, TRC_ERROR,
                   "Requested attribute group <%s> was not registered!!!",
                   orNull(name));
      return Outcome::kConsumed;
    }
    request->attrGroupHandle = group->handle;
    request->type = CP_REQUESTSTARTED;
    request->requestStartedID = copyText(handler->requestStartedID);
    return Outcome::kReady;
  }
  if (handler->isRequestStoppedRequest()) {
    const char* name;
    attrGroup* group = namedGroup(handler, "request stop", site, &name);
    if (group != nullptr) {
      request->attrGroupHandle = group->handle;
      request->type = CP_REQUESTSTOPPED;
      std::free(request->requestStartedID);
      request->requestStartedID = copyText(handler->requestStartedID);
    } else if (flags & TRC_ERROR) {
      TRC_Printf(record, site.line, TRC_ERROR,
                 "Requested attribute group was not registered for!!!");
    }
    request->shuttingDown = handler->isShuttingDown();
    if (flags & TRC_DETAIL)
      TRC_Printf(record, site.line, TRC_DETAIL,
                 request->shuttingDown
                     ? "Agent is in the process of shutting down."
                     : "Agent is not in the process of shutting down.");
    return Outcome::kReady;
  }
  if (handler->isShutdownRequest()) {
    request->type = CP_SHUTDOWN;
    return Outcome::kReady;
  }
  if (handler->isDataResponse()) {
    const char* name = handler->getAttrGroup();
    request->type = CP_DATARESPONSE;
    request->responseAttrGroup = copyText(name == nullptr ? "" : name);
    request->errorRc = handler->errorRc;
    if (flags & TRC_DETAIL)
      TRC_Printf(record, site.line, TRC_DETAIL,
                 "Received response data for request %s subnode %s error %d",
                 orNull(request->responseAttrGroup),
                 request->subnode == nullptr ? "" : request->subnode,
                 request->errorRc);
    copyResponseRows(request, handler->getResponseDataList());
    return Outcome::kReady;
  }
  if (handler->isConnection()) {
    cp_clientIndex.store(cpci::clientIndexFor(handler->connectionId),
                         std::memory_order_relaxed);
    if (flags & TRC_STATE)
      TRC_Printf(record, site.line, TRC_STATE, "Received connection id %d",
                 handler->connectionId);
    return Outcome::kConsumed;
  }
  if (flags & TRC_ERROR)
    TRC_Printf(record, site.line, TRC_ERROR, "Unrecognized request: %s",
               orNull(received));
  return Outcome::kConsumed;
}

// What the reader of the agent's messages keeps from one message to the
// next, so that a warm request path allocates only what it hands over: the
// receive buffer and the copy for the record of a message not understood
// grow to the largest message seen, the handler keeps its first block and
// the parser its attribute table. Used by one receiving thread at a time,
// as the socket's receive is.
struct Reception {
  Reception() : message(256), copy(256), parser(&handler) {}
  VXR::String message;
  VXR::String copy;
  ClientRequestXMLHandler handler;
  Parser parser;
};

// Copies `message` whole into `copy`, which keeps its storage from one
// message to the next. Returns the copy, or NULL when there is no memory.
const char* keepCopy(VXR::String* copy, const VXR::String& message) {
  int length = message.length;
  if (copy->capacity < length) copy->reserve(length);  // and its NUL
  if (copy->textBuffer == nullptr) return nullptr;
  std::memcpy(copy->textBuffer, message.textBuffer,
              static_cast<size_t>(length) + 1);
  copy->length = length;
  return copy->textBuffer;
}

// Built on first use and kept until the process ends: a provider that
// reconnects reads with the same buffers.
Reception& reception() {
  static Reception* kept = new Reception();
  return *kept;
}

}  // namespace

// ---- Requests from the agent ----

int cp_WaitForRequest(cp_Request** out) {
  TRC_ENTER("cp_WaitForRequest");
  cp_Request* request = cpci::allocateZeroed<cp_Request>();
  *out = request;
  if (request == nullptr) {
    TRC_LOG(TRC_ERROR, "No memory for a request record");
    TRC_RETURN(-10);
  }
  if (state != REG_COMPLETE_STATE) TRC_RETURN(-4);
  Reception& in = reception();
  for (;;) {
    bool awaited = cpci::awaitMessage(*clientSocket);
    bool received = awaited && clientSocket->receive(&in.message);
    TRC_REFRESH();  // the classes may have changed while it waited
    if (!awaited) {
      TRC_LOG(TRC_STATE, "Wait for requests interrupted by the provider");
      request->type = CP_SHUTDOWN;
      break;
    }
    if (!received) {
      request->type = CP_SHUTDOWN;
      break;
    }
    if (in.message.textBuffer == nullptr) continue;
    // The parse rewrites the text in place; keep it whole for the record
    // of a message that is not understood.
    const char* kept = nullptr;
    if (TRC_ON(TRC_ERROR)) kept = keepCopy(&in.copy, in.message);
    in.handler.reset();
    in.parser.parse(in.message.textBuffer);
    ClientRequestXMLHandler* handler = &in.handler;
    if (handler->subnode != nullptr) {
      std::free(request->subnode);
      request->subnode = copyText(handler->subnode);
    }
    Outcome outcome = classify(handler, request, kept, TRC_SITE);
    copyFilterItems(request, handler->getRequestInfoHead(), TRC_SITE);
    if (outcome == Outcome::kReady) break;
  }
  TRC_RETURN(0);
}

void cp_FreeRequest(cp_Request* request) {
  if (request == nullptr) return;
  std::free(request->requestId);
  std::free(request->requestStartedID);
  RequestInfo* item = request->requestInfoHead;
  while (item != nullptr) {
    RequestInfo* next = item->next;
    std::free(item->name);
    std::free(item->value);
    std::free(item->op);
    std::free(item->logOp);
    std::free(item);
    item = next;
  }
  std::free(request->taskCommand);
  std::free(request->subnode);
  std::free(request->taskRequestUser);
  std::free(request->responseAttrGroup);
  cp_ResponseRow* row = request->responseRows;
  while (row != nullptr) {
    cp_ResponseRow* next = row->next;
    for (int i = 0; i < row->valueCount; i++) std::free(row->values[i]);
    std::free(row->values);
    std::free(row);
    row = next;
  }
  std::free(request);
}
