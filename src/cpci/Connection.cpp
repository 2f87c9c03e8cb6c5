// Connection, state and registration: the module state of the one agent
// connection that the other units read through CPCIInternal.h, the registry
// of attribute groups, and the cp_ functions that open, register and close.

#include <pthread.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cpci/CPCIInternal.h"
#include "cpci/OutstandingTable.h"
#include "cpci/ResponseBuffer.h"
#include "cpci/WaitInterrupt.h"
#include "platform/BaseServices.h"
#include "platform/Trace.h"
#include "transport/ClientSocket.h"
#include "util/HashMap.h"
#include "util/String.h"

TRC_DEFINE_UNIT("CPCI.cpp");

namespace cpci {

int state = CLOSED_STATE;
int port = -1;
bool multiThreaded = false;
HashMap* agHash = nullptr;
OutstandingTable* outstandingRequests = nullptr;
ClientSocket* clientSocket = nullptr;
int initial_string_size = 4096;
int percent_extra_increment = 100;
std::atomic<int32_t> cp_clientIndex{
    static_cast<int32_t>(CPCI_CLIENT_INDEX_UNIT)};
std::atomic<int32_t> cp_requestID{0};
SVC_Lock outstandingReqHashLock;
std::atomic<uint64_t> outstandingGeneration{0};
const attrGroup** groupRecords = nullptr;
int groupRecordCount = 0;

}  // namespace cpci

using cpci::agHash;
using cpci::bumpGeneration;
using cpci::clientSocket;
using cpci::copyText;
using cpci::destroyAllBuffers;
using cpci::destroyBuffer;
using cpci::groupRecordCount;
using cpci::groupRecords;
using cpci::illegalState;
using cpci::initial_string_size;
using cpci::multiThreaded;
using cpci::outstandingReqHashLock;
using cpci::outstandingRequests;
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

int groupRecordCapacity = 0;  // of groupRecords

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

}  // namespace cpci

namespace {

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

// The port `text` names: a whole decimal number from 1 to 65535, after
// leading blanks and an optional '+'; -1 for anything else. Read loosely, a
// typing slip would become port 0 or a port that is not one.
int portValue(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') p++;
  if (*p == '+') p++;
  if (*p < '0' || *p > '9') return -1;
  long value = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    value = value * 10 + (*p - '0');
    if (value > 65535) return -1;
  }
  return *p == 0 && value >= 1 ? static_cast<int>(value) : -1;
}

// Takes the port from `text`, found in `where`; false with a record that
// quotes it when it is not a port.
bool takePort(const char* text, const char* where, const TraceSite& site) {
  int value = portValue(text);
  if (value == -1) {
    TRC_Printf(site.record, site.line, TRC_ERROR,
               "CP_PORT value \"%s\" in the %s is not a port (1 to 65535)",
               text, where);
    return false;
  }
  cpci::port = value;
  return true;
}

// Looks the port up when none is set: the process environment first, then
// the properties. Returns false (with a record) when neither has it, or when
// the one that has it does not hold a port.
bool findPort(char** properties, int count, const TraceSite& site) {
  if (cpci::port != -1) return true;
  const char* fromEnvironment = std::getenv("CP_PORT");
  if (fromEnvironment != nullptr)
    return takePort(fromEnvironment, "environment", site);
  if (properties == nullptr || count <= 0) {
    TRC_Printf(site.record, site.line, TRC_ERROR,
               "CP_PORT not found in the environment");
    return false;
  }
  for (int i = 0; i < count; i++) {
    if (properties[i] != nullptr &&
        std::strncmp(properties[i], "CP_PORT=", 8) == 0)
      return takePort(properties[i] + 8, "properties list", site);
  }
  TRC_Printf(site.record, site.line, TRC_ERROR,
             "CP_PORT not found in the proerties list");
  return false;
}

}  // namespace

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
  outstandingRequests = new OutstandingTable();
  clientSocket = new ClientSocket(cpci::port, kLoopback);
  int result = 0;
  if (clientSocket->open()) {
    state = OPEN_SOCKET_STATE;
    cpci::armInterrupt(properties, count);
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

// Whether `name` can stand in the registration message as it is: group
// names go out unescaped, so one of these characters would make the whole
// registration malformed for the agent.
static bool isRegistrableName(const char* name) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
       *p != 0; p++) {
    if (*p < 0x20 || *p == 0x7f || *p == '"' || *p == '<' || *p == '>' ||
        *p == '&')
      return false;
  }
  return true;
}

// A heap copy of `name` for a record, control characters written as \xHH so
// that the record stays one line and shows what the provider passed; NULL
// when memory is short.
static char* visibleCopy(const char* name) {
  size_t length = std::strlen(name);
  char* out = static_cast<char*>(std::malloc(length * 4 + 1));
  if (out == nullptr) return nullptr;
  char* end = out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
       *p != 0; p++) {
    if (*p < 0x20 || *p == 0x7f)
      end += std::snprintf(end, 5, "\\x%02x", *p);
    else
      *end++ = static_cast<char>(*p);
  }
  *end = 0;
  return out;
}

int cp_RegisterAttrGroup(const char* name, int version, const void* handle) {
  TRC_ENTER("cp_RegisterAttrGroup");
  if (state != OPEN_SOCKET_STATE) {
    illegalState(TRC_SITE, OPEN_SOCKET_STATE);
    TRC_RETURN(-4);
  }
  if (name == nullptr) {
    TRC_LOG(TRC_ERROR, "Attribute group name is NULL.");
    TRC_RETURN(-4);
  }
  if (!isRegistrableName(name)) {
    if (TRC_ON(TRC_ERROR)) {
      char* visible = visibleCopy(name);
      TRC_Printf(&trc_record_, __LINE__, TRC_ERROR,
                 "Attribute group name \"%s\" refused: it holds \", <, >, & "
                 "or a control character.",
                 visible != nullptr ? visible : name);
      std::free(visible);
    }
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
  // A name registered again keeps its entry, and so its place in the
  // registration message; the entry keeps the key it was first stored with,
  // the earlier record's name, so the new record takes that text over.
  attrGroup* old =
      static_cast<attrGroup*>(const_cast<void*>(agHash->get(group->name)));
  agHash->put(group->name, group);
  if (old != nullptr) {
    char* storedKey = old->name;
    old->name = group->name;
    group->name = storedKey;
    releaseGroup(old);
  }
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
