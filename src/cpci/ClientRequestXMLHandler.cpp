#include "cpci/ClientRequestXMLHandler.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/Trace.h"
#include "util/HashMap.h"
#include "util/List.h"
#include "util/String.h"

TRC_DEFINE_UNIT("ClientRequestXMLHandler.cpp");

namespace {

// The map's hash of a key (Bernstein, bytes taken as signed), computed at
// compile time for the attribute names the handler looks up.
constexpr uint32_t hashOf(const char* key) {
  uint32_t h = 5381;
  for (; *key != '\0'; ++key)
    h = h * 33 + static_cast<uint32_t>(
                     static_cast<int32_t>(static_cast<signed char>(*key)));
  return h;
}

struct Key {
  const char* text;
  uint32_t hash;
};

#define KEY(name) \
  Key { name, hashOf(name) }
constexpr Key kSubnode = KEY("subnode");
constexpr Key kId = KEY("id");
constexpr Key kRequestStartedID = KEY("requestStartedID");
constexpr Key kName = KEY("name");
constexpr Key kRc = KEY("rc");
constexpr Key kCommand = KEY("command");
constexpr Key kUser = KEY("user");
constexpr Key kAg = KEY("ag");
constexpr Key kShuttingDown = KEY("shuttingDown");
constexpr Key kValue = KEY("value");
constexpr Key kOp = KEY("op");
constexpr Key kLogOp = KEY("logOp");
constexpr Key kV = KEY("v");
#undef KEY

// strcmp(a, b) == 0 for the short keys compared here, without a call.
inline bool sameText(const char* a, const char* b) {
  for (; *a == *b; ++a, ++b)
    if (*a == '\0') return true;
  return false;
}

// The value of attribute `key`, or NULL when absent: the map's get() with
// the hash already known, since every element asks for two or more keys.
// The parser passes a map for every start tag; NULL is taken as a tag
// without attributes.
inline const char* attribute(HashMap* attributes, const Key& key) {
  if (attributes == nullptr || attributes->size == 0) return nullptr;
  uint32_t chain = key.hash & static_cast<uint32_t>(attributes->chainCount - 1);
  for (HashMapEntry* e = attributes->chains[chain]; e != nullptr; e = e->next) {
    if (e->hash == key.hash && sameText(e->key, key.text))
      return static_cast<const char*>(e->data);
  }
  return nullptr;
}

// List::add grows an array ten slots at a time, so a response of n rows
// would reallocate the row list n/10 times. Doubling instead (10, 20, 40,
// ...: still multiples of ten, as a list expects) keeps appending linear.
void append(List* list, const void* item) {
  if (list->elementCount == list->capacity && list->capacity >= 10 &&
      list->capacity <= INT_MAX / 2) {
    int wanted = list->capacity * 2;
    void* grown = realloc(list->elements, sizeof(const void*) * wanted);
    if (grown != nullptr) {
      list->elements = static_cast<const void**>(grown);
      list->capacity = wanted;
    }
  }
  list->add(item);
}

// atoi without its undefined behaviour on overflow.
int decimal(const char* text) {
  return static_cast<int>(strtol(text, nullptr, 10));
}

// Whether `value`, upper-cased, is exactly TRUE.
bool isTrue(const char* value) {
  if (value == nullptr) return false;
  VXR::String upper(value);
  upper.toUpper();
  return upper.textBuffer != nullptr && strcmp(upper.textBuffer, "TRUE") == 0;
}

const char* orNull(const char* text) {
  return text == nullptr ? "(null)" : text;
}

// The elements of the grammar, in the order the names are compared.
enum Element {
  kDataRequest,
  kTaskRequest,
  kAttrGroup,
  kError,
  kTask,
  kStartRequestInfo,
  kStopRequestInfo,
  kRequestInfo,
  kDataResponse,
  kIn,
  kA,
  kConnection,
  kShutdown,
  kUnknown
};

// The names are all distinct, so looking them up by first byte finds the
// same element as comparing them one by one, with at most two strcmp.
Element elementOf(const char* name) {
  switch (name[0]) {
    case 'a':
      if (name[1] == '\0') return kA;
      if (strcmp(name, "attrGroup") == 0) return kAttrGroup;
      break;
    case 'c':
      if (strcmp(name, "connection") == 0) return kConnection;
      break;
    case 'd':
      if (strcmp(name, "dataRequest") == 0) return kDataRequest;
      if (strcmp(name, "dataResponse") == 0) return kDataResponse;
      break;
    case 'e':
      if (strcmp(name, "error") == 0) return kError;
      break;
    case 'i':
      if (name[1] == 'n' && name[2] == '\0') return kIn;
      break;
    case 'r':
      if (strcmp(name, "requestInfo") == 0) return kRequestInfo;
      break;
    case 's':
      if (strcmp(name, "startRequestInfo") == 0) return kStartRequestInfo;
      if (strcmp(name, "stopRequestInfo") == 0) return kStopRequestInfo;
      if (strcmp(name, "shutdown") == 0) return kShutdown;
      break;
    case 't':
      if (strcmp(name, "taskRequest") == 0) return kTaskRequest;
      if (strcmp(name, "task") == 0) return kTask;
      break;
    default:
      break;
  }
  return kUnknown;
}

}  // namespace

ClientRequestXMLHandler::ClientRequestXMLHandler()
    : attrGroupName(nullptr),
      taskCommand(nullptr),
      requestId(nullptr),
      requestStartedID(nullptr),
      subnode(nullptr),
      requestInfoHead(nullptr),
      dataRequest(false),
      taskRequest(false),
      requestStartedRequest(false),
      requestStoppedRequest(false),
      shuttingDown(false),
      shutdownRequest(false),
      connection(false),
      connectionId(1),
      taskRequestUser(nullptr),
      dataResponse(false),
      responseDataList(nullptr),
      errorRc(0),
      requestInfoTail(nullptr),
      lastRow(nullptr),
      block(firstBlock),
      blockUsed(sizeof(char*)),
      blockSize(sizeof firstBlock) {
  char* none = nullptr;
  memcpy(firstBlock, &none, sizeof none);
}

// The texts, filter items, rows, their arrays and values all live in the
// blocks. Each row lets go of its array (which the blocks hold) before it is
// destroyed in place; the blocks go last.
ClientRequestXMLHandler::~ClientRequestXMLHandler() {
  if (responseDataList != nullptr) {
    for (int r = 0; r < responseDataList->getCount(); ++r) {
      List* row =
          static_cast<List*>(const_cast<void*>(responseDataList->get(r)));
      row->elements = nullptr;
      row->~List();
    }
    delete responseDataList;
  }
  while (block != nullptr) {
    char* previous;
    memcpy(&previous, block, sizeof previous);
    if (block != firstBlock) free(block);
    block = previous;
  }
}

// Missing attributes leave their members as they were. Where the message
// gives no number (an `error` without rc, a `connection` without id) the
// number keeps its value, 0 and 1 unless an earlier element set it.
void ClientRequestXMLHandler::startElement(const char* name,
                                           HashMap* attributes) {
  TRC_ENTER("ClientRequestXMLHandler::startElement");
  replaceCopy(&subnode, attribute(attributes, kSubnode));
  switch (elementOf(name)) {
    case kDataRequest: {
      dataRequest = true;
      const char* id = attribute(attributes, kId);
      const char* started = attribute(attributes, kRequestStartedID);
      replaceCopy(&requestId, id);
      replaceCopy(&requestStartedID, started);
      if (id == nullptr) TRC_LOG(TRC_DETAIL, "id is null");
      if (started == nullptr) TRC_LOG(TRC_DETAIL, "requestStartedID is null");
      break;
    }
    case kTaskRequest: {
      TRC_LOG(TRC_DETAIL, "received task request");
      taskRequest = true;
      const char* id = attribute(attributes, kId);
      replaceCopy(&requestId, id);
      if (id == nullptr) TRC_LOG(TRC_DETAIL, "id is null");
      break;
    }
    case kAttrGroup:
      replaceCopy(&attrGroupName, attribute(attributes, kName));
      break;
    case kError: {
      const char* rc = attribute(attributes, kRc);
      if (rc != nullptr) errorRc = decimal(rc);
      break;
    }
    case kTask:
      replaceCopy(&taskCommand, attribute(attributes, kCommand));
      replaceCopy(&taskRequestUser, attribute(attributes, kUser));
      break;
    case kStartRequestInfo:
      TRC_LOG(TRC_DETAIL, "request started");
      if (attribute(attributes, kRequestStartedID) == nullptr)
        TRC_LOG(TRC_DETAIL, "request started - requestStartedID is null");
      readStartOrStop(attributes);
      requestStartedRequest =
          attrGroupName != nullptr && requestStartedID != nullptr;
      break;
    case kStopRequestInfo:
      TRC_LOG(TRC_DETAIL, "request stopped");
      readStartOrStop(attributes);
      shuttingDown = isTrue(attribute(attributes, kShuttingDown));
      requestStoppedRequest =
          attrGroupName != nullptr && requestStartedID != nullptr;
      break;
    case kRequestInfo: {
      TRC_LOG(TRC_DETAIL, "request filter info");
      const char* itemName = attribute(attributes, kName);
      const char* itemValue = attribute(attributes, kValue);
      if (itemName == nullptr)
        TRC_LOG(TRC_DETAIL, "request filter info - name is null");
      if (itemValue == nullptr)
        TRC_LOG(TRC_DETAIL, "request filter info - value is null");
      if (addRequestInfo(attributes))
        TRC_LOG(TRC_DETAIL, "received requestInfo %s, val %s", orNull(itemName),
                orNull(itemValue));
      break;
    }
    case kDataResponse: {
      dataResponse = true;
      const char* id = attribute(attributes, kId);
      replaceCopy(&requestId, id);
      if (id == nullptr) TRC_LOG(TRC_DETAIL, "id is null");
      break;
    }
    case kIn:
      addRow();
      break;
    case kA:
      // A value outside any row has no row to go to and is dropped; a
      // missing v still takes its place in the row, as an empty value, so
      // that the values after it keep their columns.
      if (!addValue(attribute(attributes, kV)))
        TRC_LOG(TRC_DETAIL, "value outside a row ignored");
      break;
    case kConnection: {
      connection = true;
      const char* id = attribute(attributes, kId);
      if (id != nullptr) connectionId = decimal(id);
      break;
    }
    case kShutdown:
      shutdownRequest = true;
      shuttingDown = true;
      break;
    case kUnknown:
      TRC_LOG(TRC_DETAIL, "unknown element:<%s>", name);
      break;
  }
}

// The group name and id of a start or stop notification. An absent one
// leaves what an earlier element of the message gave.
void ClientRequestXMLHandler::readStartOrStop(HashMap* attributes) {
  replaceCopy(&requestStartedID, attribute(attributes, kRequestStartedID));
  replaceCopy(&attrGroupName, attribute(attributes, kAg));
}

// Appends a filter item with copies of the four attributes (NULL when
// absent). Returns false when there was no memory for it.
bool ClientRequestXMLHandler::addRequestInfo(HashMap* attributes) {
  RequestInfo* item = static_cast<RequestInfo*>(
      allocate(sizeof(RequestInfo), alignof(RequestInfo)));
  if (item == nullptr) return false;
  memset(item, 0, sizeof *item);
  item->name = copyOf(attribute(attributes, kName));
  item->value = copyOf(attribute(attributes, kValue));
  item->op = copyOf(attribute(attributes, kOp));
  item->logOp = copyOf(attribute(attributes, kLogOp));
  if (requestInfoTail == nullptr)
    requestInfoHead = item;
  else
    requestInfoTail->next = item;
  requestInfoTail = item;
  return true;
}

// Returns `size` bytes from the current block, starting a new block when it
// is full. NULL when out of memory.
inline void* ClientRequestXMLHandler::allocate(size_t size, size_t alignment) {
  size_t start = (blockUsed + alignment - 1) & ~(alignment - 1);
  if (start + size > blockSize) return allocateInNewBlock(size);
  blockUsed = start + size;
  return block + start;
}

// After the block inside the handler, blocks double from 4 KiB to 64 KiB; a
// larger request gets a block of its own.
void* ClientRequestXMLHandler::allocateInNewBlock(size_t size) {
  size_t header = sizeof(char*);
  size_t next = blockSize < 4096    ? 4096
                : blockSize < 65536 ? blockSize * 2
                                    : 65536;
  if (size > next - header) next = size + header;
  char* fresh = static_cast<char*>(malloc(next));
  if (fresh == nullptr) return nullptr;
  memcpy(fresh, &block, sizeof block);
  block = fresh;
  blockSize = next;
  blockUsed = header + size;
  return block + header;
}

// A copy of `value` in the blocks, or NULL when absent (or out of memory).
inline char* ClientRequestXMLHandler::copyOf(const char* value) {
  if (value == nullptr) return nullptr;
  size_t size = strlen(value) + 1;
  char* copy = static_cast<char*>(allocate(size, 1));
  if (copy != nullptr) memcpy(copy, value, size);
  return copy;
}

// Replaces *member by a copy of `value`; an absent value leaves it as it
// was. The earlier copy stays in its block until the handler goes, which
// costs at most the size of the message.
void ClientRequestXMLHandler::replaceCopy(char** member, const char* value) {
  char* copy = copyOf(value);
  if (copy != nullptr) *member = copy;
}

// Rows are built in the blocks, arrays included, so that a row costs no
// allocation of its own; only the list of rows is on the heap.
void ClientRequestXMLHandler::addRow() {
  if (responseDataList == nullptr) responseDataList = new List();
  void* place = allocate(sizeof(List), alignof(List));
  if (place == nullptr) return;
  List* row = new (place) List();
  int before = responseDataList->getCount();
  append(responseDataList, row);
  if (responseDataList->getCount() != before) lastRow = row;
  // else no memory: the values go on to the previous row
}

// Appends a copy of `value` (an empty one when NULL) to the last row, whose
// array lives in the blocks and doubles from ten slots when full. Returns
// false when there is no row yet.
inline bool ClientRequestXMLHandler::addValue(const char* value) {
  List* row = lastRow;
  if (row == nullptr) return false;
  char* copy = copyOf(value == nullptr ? "" : value);
  if (copy == nullptr) return true;
  if (row->elementCount == row->capacity) {
    if (row->capacity > INT_MAX / 2) return true;
    int wanted = row->capacity == 0 ? 10 : row->capacity * 2;
    void* grown = allocate(sizeof(const void*) * wanted, alignof(const void*));
    if (grown == nullptr) return true;
    if (row->elementCount != 0)
      memcpy(grown, row->elements, sizeof(const void*) * row->elementCount);
    row->elements = static_cast<const void**>(grown);
    row->capacity = wanted;
  }
  row->elements[row->elementCount++] = copy;
  return true;
}

void ClientRequestXMLHandler::endElement(const char*) {
  TRC_ENTER("ClientRequestXMLHandler::endElement");
}

void ClientRequestXMLHandler::fatalError(const char* message) {
  TRC_ENTER("ClientRequestXMLHandler::fatalError");
  TRC_ALWAYS(TRC_ERROR, "Client request parse error found: %s\n", message);
}

// Unlike the other getters it is traced, its exit event carrying (the low
// 32 bits of) the pointer it returns.
const char* ClientRequestXMLHandler::getAttrGroup() {
  TRC_ENTER("ClientRequestXMLHandler::getAttrGroup");
  trc_scope_.exitWith(
      __LINE__, static_cast<int>(reinterpret_cast<uintptr_t>(attrGroupName)));
  return attrGroupName;
}
