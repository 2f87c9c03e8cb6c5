// The cp_ operations: the one connection to the agent, registration, the
// request loop, and every message the provider sends.

#include <pthread.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cpci/CPCIInternal.h"
#include "cpci/ClientRequestXMLHandler.h"
#include "cpci/ResponseBuffer.h"
#include "platform/BaseServices.h"
#include "platform/Trace.h"
#include "transport/ClientSocket.h"
#include "util/HashMap.h"
#include "util/List.h"
#include "util/String.h"
#include "xml/Parser.h"

TRC_DEFINE_UNIT("CPCI.cpp");

namespace cpci {

int state = CLOSED_STATE;
int port = -1;
bool multiThreaded = false;
HashMap* agHash = nullptr;
HashMap* outstandingRequests = nullptr;
ClientSocket* clientSocket = nullptr;
int initial_string_size = 4096;
int percent_extra_increment = 100;
std::atomic<int32_t> cp_clientIndex{
    static_cast<int32_t>(CPCI_CLIENT_INDEX_UNIT)};
std::atomic<int32_t> cp_requestID{0};
SVC_Lock outstandingReqHashLock;
std::atomic<uint64_t> outstandingGeneration{0};

int32_t clientIndexFor(int connectionId) {
  return static_cast<int32_t>(static_cast<uint32_t>(connectionId) *
                              CPCI_CLIENT_INDEX_UNIT);
}

}  // namespace cpci

using cpci::agHash;
using cpci::bufferMargin;
using cpci::bumpGeneration;
using cpci::clientSocket;
using cpci::copyText;
using cpci::cp_clientIndex;
using cpci::destroyAllBuffers;
using cpci::destroyBuffer;
using cpci::illegalState;
using cpci::initial_string_size;
using cpci::isGroupRecord;
using cpci::linkBuffer;
using cpci::multiThreaded;
using cpci::orNull;
using cpci::outstandingGeneration;
using cpci::outstandingReqHashLock;
using cpci::outstandingRequests;
using cpci::ResponseBuffer;
using cpci::state;
using cpci::writeMessage;

namespace {

const char kLoopback[] = "127.0.0.1";

// The decimal value of `text` as atoi reads it (leading blanks, a sign,
// digits; 0 without digits), clamped to the int range instead of
// overflowing.
int decimalValue(const char* text) {
  long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// ---- Registry ----

// The registered group records, beside `agHash`: entries of the outstanding
// table hold such a record for a data request and the id copy itself for a
// task request, and telling them apart must not cost a walk of the map on
// every row. Written only while registering and closing.
const attrGroup** groupRecords = nullptr;
int groupRecordCount = 0;
int groupRecordCapacity = 0;

bool addGroupRecord(const attrGroup* group) {
  if (groupRecordCount == groupRecordCapacity) {
    int wanted = groupRecordCapacity + 8;
    void* grown = std::realloc(groupRecords, sizeof(attrGroup*) * wanted);
    if (grown == nullptr) return false;
    groupRecords = static_cast<const attrGroup**>(grown);
    groupRecordCapacity = wanted;
  }
  groupRecords[groupRecordCount++] = group;
  return true;
}

void removeGroupRecord(const attrGroup* group) {
  for (int i = 0; i < groupRecordCount; i++) {
    if (groupRecords[i] == group) {
      groupRecords[i] = groupRecords[--groupRecordCount];
      return;
    }
  }
}

}  // namespace

namespace cpci {

bool isGroupRecord(const void* data) {
  for (int i = 0; i < groupRecordCount; i++) {
    if (groupRecords[i] == data) return true;
  }
  return false;
}

}  // namespace cpci

namespace {

attrGroup* findGroupByName(const char* name) {
  if (agHash == nullptr || name == nullptr) return nullptr;
  return static_cast<attrGroup*>(const_cast<void*>(agHash->get(name)));
}

// Releases a group record, its name and its key, and the calling thread's
// buffer for it.
void releaseGroup(attrGroup* group) {
  bumpGeneration();  // a thread's last lookup may name the group
  removeGroupRecord(group);
  void* buffer = pthread_getspecific(group->bufferKey);
  if (buffer != nullptr) {
    pthread_setspecific(group->bufferKey, nullptr);
    destroyBuffer(buffer);
  }
  pthread_key_delete(group->bufferKey);
  std::free(group->name);
  std::free(group);
}

// Enters `key` (a heap copy of a request id, now owned by the table). A data
// request maps to its group, a task to the key itself. An id that is still
// outstanding is replaced, so the table keeps one key copy per id.
void addOutstanding(char* key, attrGroup* group) {
  SVC_GetLock(&outstandingReqHashLock);
  const char* oldKey = nullptr;
  outstandingRequests->remove(key, &oldKey);
  if (oldKey != nullptr) bumpGeneration();
  std::free(const_cast<char*>(oldKey));
  outstandingRequests->put(key, group != nullptr
                                    ? static_cast<const void*>(group)
                                    : static_cast<const void*>(key));
  SVC_ReleaseLock(&outstandingReqHashLock);
}

// ---- Connection ----

// Drops the connection and everything that belongs to it.
void releaseConnection() {
  bumpGeneration();
  if (clientSocket != nullptr) clientSocket->closeSocket();
  state = CLOSED_STATE;
  delete clientSocket;
  clientSocket = nullptr;
  if (outstandingRequests != nullptr) {
    SVC_GetLock(&outstandingReqHashLock);
    HashMapIterator it = outstandingRequests->iterator();
    while (it.hasNext()) {
      it.next();
      std::free(const_cast<char*>(it.getKey()));
    }
    delete outstandingRequests;
    outstandingRequests = nullptr;
    SVC_ReleaseLock(&outstandingReqHashLock);
  }
  SVC_DestroyLock(&outstandingReqHashLock);
  if (agHash != nullptr) {
    HashMapIterator it = agHash->iterator();
    while (it.hasNext()) {
      it.next();
      releaseGroup(static_cast<attrGroup*>(const_cast<void*>(it.getData())));
    }
    delete agHash;
    agHash = nullptr;
  }
  std::free(groupRecords);
  groupRecords = nullptr;
  groupRecordCount = 0;
  groupRecordCapacity = 0;
  destroyAllBuffers();
}

// Looks the port up when none is set: the process environment first, then
// the properties. Returns false (with a record) when neither has it.
bool findPort(char** properties, int count, const TraceSite& site) {
  if (cpci::port != -1) return true;
  const char* fromEnvironment = std::getenv("CP_PORT");
  if (fromEnvironment != nullptr) {
    cpci::port = decimalValue(fromEnvironment);
    return true;
  }
  if (properties == nullptr || count <= 0) {
    TRC_Printf(site.record, site.line, TRC_ERROR,
               "CP_PORT not found in the environment");
    return false;
  }
  for (int i = 0; i < count; i++) {
    if (properties[i] != nullptr &&
        std::strncmp(properties[i], "CP_PORT=", 8) == 0) {
      cpci::port = decimalValue(properties[i] + 8);
      return true;
    }
  }
  TRC_Printf(site.record, site.line, TRC_ERROR,
             "CP_PORT not found in the proerties list");
  return false;
}

// ---- Requests from the agent ----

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
    RequestInfo* copy =
        static_cast<RequestInfo*>(std::calloc(1, sizeof(RequestInfo)));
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
    cp_ResponseRow* row =
        static_cast<cp_ResponseRow*>(std::calloc(1, sizeof(cp_ResponseRow)));
    if (row == nullptr) return;
    int count = values == nullptr ? 0 : values->getCount();
    if (count > 0) {
      row->values = static_cast<char**>(std::calloc(count, sizeof(char*)));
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

// What became of one received message.
enum class Outcome { kConsumed, kReady };

// Turns a parsed message into the record, following the order in which a
// message that sets several flags is classified.
Outcome classify(ClientRequestXMLHandler* handler, cp_Request* request,
                 const char* received, const TraceSite& site) {
  TRC_FunctionRecord* record = site.record;
  const unsigned flags = site.flags;
  if (handler->isDataRequest()) {
    const char* name = handler->getAttrGroup();
    if (flags & TRC_DETAIL)
      TRC_Printf(record, site.line, TRC_DETAIL,
                 "Got data request for attribute group %s", orNull(name));
    attrGroup* group = findGroupByName(name);
    if (group == nullptr) {
      if (flags & TRC_ERROR)
        TRC_Printf(record, site.line, TRC_ERROR,
                   "Requested attribute group was not registered for!!!");
      return Outcome::kConsumed;
    }
    // A request without id could never be answered: drop it here.
    char* id = copyText(handler->requestId);
    char* key = copyText(handler->requestId);
    if (id == nullptr || key == nullptr) {
      std::free(id);
      std::free(key);
      if (flags & TRC_ERROR)
        TRC_Printf(record, site.line, TRC_ERROR,
                   "Data request without id (or no memory for it) dropped");
      return Outcome::kConsumed;
    }
    request->attrGroupHandle = group->handle;
    request->type = CP_COLLECTDATA;
    request->requestId = id;
    request->requestStartedID = copyText(handler->requestStartedID);
    addOutstanding(key, group);
    return Outcome::kReady;
  }
  if (handler->isTaskRequest()) {
    char* id = copyText(handler->requestId);
    char* key = copyText(handler->requestId);
    if (id == nullptr || key == nullptr) {
      std::free(id);
      std::free(key);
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
    addOutstanding(key, nullptr);
    return Outcome::kReady;
  }
  if (handler->isRequestStartedRequest()) {
    const char* name = handler->getAttrGroup();
    if (flags & TRC_DETAIL)
      TRC_Printf(record, site.line, TRC_DETAIL,
                 "Got request start for attribute group %s", orNull(name));
    attrGroup* group = findGroupByName(name);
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
    const char* name = handler->getAttrGroup();
    if (flags & TRC_DETAIL)
      TRC_Printf(record, site.line, TRC_DETAIL,
                 "Got request stop for attribute group %s", orNull(name));
    attrGroup* group = findGroupByName(name);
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

}  // namespace

namespace cpci {

void illegalState(const TraceSite& site, int expected) {
  if (site.flags & TRC_ERROR)
    TRC_Printf(site.record, site.line, TRC_ERROR,
               expected == OPEN_SOCKET_STATE
                   ? "Called with illegal state.  Expected %d "
                     "(OPEN_SOCKET_STATE), got %d."
                   : "Called with illegal state.  Expected %d "
                     "(REG_COMPLETE_STATE), got %d.",
               expected, state);
}

int writeMessage(VXR::String* message) {
  return clientSocket->write(message) ? 0 : -5;
}

}  // namespace cpci

// ---- Connection and registration ----

void cp_setPort(int newPort) {
  TRC_ENTER("cp_setPort");
  cpci::port = newPort;
}

int cp_OpenConnection(void) {
  return cp_OpenConnectionWithProperties(nullptr, 0);
}

int cp_OpenConnectionWithProperties(char** properties, int count) {
  TRC_ENTER("cp_OpenConnectionWithProperties");
  if (!findPort(properties, count, TRC_SITE)) TRC_RETURN(-1);
  if (properties != nullptr && count > 0) {
    for (int i = 0; i < count; i++) {
      if (properties[i] != nullptr &&
          std::strncmp(properties[i], "CP_MULTITHREADED=", 17) == 0) {
        TRC_ALWAYS(TRC_STATE, "Custom provider is multiThreaded.");
        multiThreaded = true;
        break;
      }
    }
  }
  if (state != CLOSED_STATE) cp_CloseConnection();
  agHash = new HashMap();
  outstandingRequests = new HashMap();
  clientSocket = new ClientSocket(cpci::port, kLoopback);
  int result = 0;
  if (clientSocket->open()) {
    state = OPEN_SOCKET_STATE;
  } else {
    // Nothing can use the tables of a failed open: release them now rather
    // than leave them to the next open or close.
    result = -2;
    releaseConnection();
  }
  const char* size = SVC_GetEnv("CDP_CPCI_INITIAL_SIZE", nullptr);
  if (size != nullptr) initial_string_size = decimalValue(size);
  if (initial_string_size < 256) initial_string_size = 256;
  TRC_RETURN(result);
}

int cp_RegisterAttrGroup(const char* name, int version, const void* handle) {
  TRC_ENTER("cp_RegisterAttrGroup");
  if (state != OPEN_SOCKET_STATE) {
    illegalState(TRC_SITE, OPEN_SOCKET_STATE);
    TRC_RETURN(-4);
  }
  attrGroup* group = static_cast<attrGroup*>(std::calloc(1, sizeof(attrGroup)));
  if (group == nullptr) {
    TRC_LOG(TRC_ERROR, "malloc failed for creating AGPTR.");
    TRC_RETURN(-4);
  }
  group->name = copyText(name);
  if (group->name == nullptr) {
    TRC_LOG(TRC_ERROR, "strdup failed for agPtr->name.");
    std::free(group);
    TRC_RETURN(-4);
  }
  group->version = version;
  group->handle = handle;
  if (pthread_key_create(&group->bufferKey, destroyBuffer) != 0) {
    TRC_LOG(TRC_ERROR, "No thread-specific key for attribute group %s.", name);
    std::free(group->name);
    std::free(group);
    TRC_RETURN(-4);
  }
  if (!addGroupRecord(group)) {
    TRC_LOG(TRC_ERROR, "malloc failed for creating AGPTR.");
    pthread_key_delete(group->bufferKey);
    std::free(group->name);
    std::free(group);
    TRC_RETURN(-4);
  }
  // The map keeps the first key pointer of a name, which is the earlier
  // record's own copy: take that record out before it is released.
  const char* oldKey = nullptr;
  attrGroup* old = static_cast<attrGroup*>(
      const_cast<void*>(agHash->remove(group->name, &oldKey)));
  if (old != nullptr) releaseGroup(old);
  agHash->put(group->name, group);
  TRC_RETURN(0);
}

int cp_RegistrationComplete(void) {
  TRC_ENTER("cp_RegistrationComplete");
  if (state != OPEN_SOCKET_STATE) {
    illegalState(TRC_SITE, OPEN_SOCKET_STATE);
    TRC_RETURN(-4);
  }
  VXR::String message(256);
  message.append("<cpciRegister ver=\"");
  message.appendItoa(CPCI_PROTOCOL_VERSION);
  message.append("\"");
  if (multiThreaded) message.append(" threaded=\"1\"");
  message.append("><attrGroupList>");
  HashMapIterator it = agHash->iterator();
  while (it.hasNext()) {
    it.next();
    const attrGroup* group = static_cast<const attrGroup*>(it.getData());
    message.append("<attrGroup name=\"");
    message.append(group->name);
    message.append("\" ver=\"");
    message.appendItoa(group->version);
    message.append("\"/>");
  }
  message.append("</attrGroupList></cpciRegister>\n");
  int result = message.textBuffer == nullptr ? -5 : writeMessage(&message);
  state = REG_COMPLETE_STATE;
  TRC_RETURN(result);
}

int cp_CloseConnection(void) {
  TRC_ENTER("cp_CloseConnection");
  releaseConnection();
  TRC_RETURN(0);
}

// ---- Requests from the agent ----

int cp_WaitForRequest(cp_Request** out) {
  TRC_ENTER("cp_WaitForRequest");
  cp_Request* request =
      static_cast<cp_Request*>(std::calloc(1, sizeof(cp_Request)));
  *out = request;
  if (request == nullptr) {
    TRC_LOG(TRC_ERROR, "No memory for a request record");
    TRC_RETURN(-10);
  }
  if (state != REG_COMPLETE_STATE) TRC_RETURN(-4);
  for (;;) {
    VXR::String message(256);
    if (!clientSocket->receive(&message)) {
      request->type = CP_SHUTDOWN;
      break;
    }
    if (message.textBuffer == nullptr) continue;
    // The parse rewrites the text in place; keep it whole for the record
    // of a message that is not understood.
    char* received = TRC_ON(TRC_ERROR) ? copyText(message.textBuffer) : nullptr;
    ClientRequestXMLHandler* handler = new ClientRequestXMLHandler();
    Parser* parser = new Parser(handler);
    parser->parse(message.textBuffer);
    if (handler->subnode != nullptr) {
      std::free(request->subnode);
      request->subnode = copyText(handler->subnode);
    }
    Outcome outcome = classify(handler, request, received, TRC_SITE);
    copyFilterItems(request, handler->getRequestInfoHead(), TRC_SITE);
    delete parser;
    delete handler;
    std::free(received);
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
