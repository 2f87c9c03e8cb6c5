// ClientRequestXMLHandler (ClientRequestXMLHandler.h): what one message of
// the agent says, gathered from the parser's events into flags, texts and
// lists that the dispatcher (Dispatch.cpp) turns into the caller's request.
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

// An attribute name the handler reads, with the map's hash of it, taken at
// compile time.
struct Key {
  const char* text;
  uint32_t hash;
};

// The attribute names the handler reads, as indexes into kKeys.
enum KeyIndex {
  kSubnode,
  kId,
  kRequestStartedID,
  kName,
  kRc,
  kCommand,
  kUser,
  kAg,
  kShuttingDown,
  kValue,
  kOp,
  kLogOp,
  kV,
  kKeyCount
};

#define KEY(name) \
  Key { name, hash_function(name) }
constexpr Key kKeys[kKeyCount] = {
    KEY("subnode"), KEY("id"), KEY("requestStartedID"),
    KEY("name"),    KEY("rc"), KEY("command"),
    KEY("user"),    KEY("ag"), KEY("shuttingDown"),
    KEY("value"),   KEY("op"), KEY("logOp"),
    KEY("v")};
#undef KEY

// strcmp(a, b) == 0 for the short keys compared here, without a call.
inline bool sameText(const char* a, const char* b) {
  for (; *a == *b; ++a, ++b)
    if (*a == '\0') return true;
  return false;
}

// The index of the key named `name` whose hash is `hash`, or kKeyCount when
// the handler does not read it. The hashes are all distinct (the switch
// would not compile otherwise), so one text compare settles it.
inline int keyIndexOf(uint32_t hash, const char* name) {
  int k;
  switch (hash) {
#define CASE(index)       \
  case kKeys[index].hash: \
    k = index;            \
    break;
    CASE(kSubnode)
    CASE(kId)
    CASE(kRequestStartedID)
    CASE(kName)
    CASE(kRc)
    CASE(kCommand)
    CASE(kUser)
    CASE(kAg)
    CASE(kShuttingDown)
    CASE(kValue)
    CASE(kOp)
    CASE(kLogOp)
    CASE(kV)
#undef CASE
    default:
      return kKeyCount;
  }
  return sameText(name, kKeys[k].text) ? k : kKeyCount;
}

// The value of attribute `key`, or NULL when absent: the map's get() with
// the hash already known. The parser passes a map for every start tag; NULL
// is taken as a tag without attributes.
inline const char* attribute(HashMap* attributes, const Key& key) {
  if (attributes == nullptr || attributes->size == 0) return nullptr;
  uint32_t chain = key.hash & static_cast<uint32_t>(attributes->chainCount - 1);
  for (HashMapEntry* e = attributes->chains[chain]; e != nullptr; e = e->next) {
    if (e->hash == key.hash && sameText(e->key, key.text))
      return static_cast<const char*>(e->data);
  }
  return nullptr;
}

using Value = ClientRequestXMLHandler::Value;
constexpr Value kAbsent{nullptr, 0};

// The attributes of a tag as a map, for a caller of startElement.
class MapAttributes {
 public:
  explicit MapAttributes(HashMap* map) : map_(map) {}
  bool onlyV(const char*, Value*) const { return false; }
  void sort() {}
  Value operator[](KeyIndex key) const {
    const char* text = attribute(map_, kKeys[key]);
    return text == nullptr ? kAbsent : Value{text, strlen(text)};
  }

 private:
  HashMap* map_;
};

// The attributes of a tag as the parser's array. sort() files them under
// the keys the handler reads, in one pass; a later value of a repeated name
// replaces the earlier one, as in the map.
class ListAttributes {
 public:
  ListAttributes(const XMLAttribute* list, int count)
      : list_(list), count_(count), present_(0) {}

  // Whether the tag is an `a` with v alone, the bulk of a data response,
  // which then needs no sorting; *v receives the value.
  bool onlyV(const char* name, Value* v) const {
    if (name[0] != 'a' || name[1] != '\0' || count_ != 1) return false;
    const XMLAttribute& a = list_[0];
    if (a.hash != kKeys[kV].hash || a.name[0] != 'v' || a.name[1] != '\0')
      return false;
    *v = Value{a.value, a.valueLength};
    return true;
  }

  void sort() {
    for (const XMLAttribute *a = list_, *last = list_ + count_; a != last;
         ++a) {
      int k = keyIndexOf(a->hash, a->name);
      if (k == kKeyCount) continue;
      values_[k] = Value{a->value, a->valueLength};
      present_ |= 1u << k;
    }
  }

  Value operator[](KeyIndex key) const {
    return (present_ & (1u << key)) != 0 ? values_[key] : kAbsent;
  }

 private:
  const XMLAttribute* list_;
  int count_;
  uint32_t present_;  // bit k set: values_[k] holds key k's value
  Value values_[kKeyCount];
};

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
inline Element elementOf(const char* name) {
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
    : responseDataList(nullptr), block(firstBlock) {
  char* none = nullptr;
  memcpy(firstBlock, &none, sizeof none);
  reset();
}

ClientRequestXMLHandler::~ClientRequestXMLHandler() { releaseCopies(); }

void ClientRequestXMLHandler::reset() {
  // The classes are the same for every record; this one only asks for them.
  static TRC_FunctionRecord classes(&trc_unit_, "ClientRequestXMLHandler",
                                    __LINE__);
  quiet = (TRC_Flags(&classes) & (TRC_FLOW | TRC_DETAIL)) == 0;
  releaseCopies();
  attrGroupName = nullptr;
  taskCommand = nullptr;
  requestId = nullptr;
  requestStartedID = nullptr;
  subnode = nullptr;
  requestInfoHead = nullptr;
  dataRequest = false;
  taskRequest = false;
  requestStartedRequest = false;
  requestStoppedRequest = false;
  shuttingDown = false;
  shutdownRequest = false;
  connection = false;
  connectionId = 1;
  taskRequestUser = nullptr;
  dataResponse = false;
  errorRc = 0;
  requestInfoTail = nullptr;
  lastRow = nullptr;
}

// The texts, filter items, rows, their arrays and values all live in the
// blocks. Each row lets go of its array (which the blocks hold) before it is
// destroyed in place; the blocks after the first go last, and the first is
// emptied for the next message.
void ClientRequestXMLHandler::releaseCopies() {
  if (responseDataList != nullptr) {
    for (int r = 0; r < responseDataList->getCount(); ++r) {
      List* row =
          static_cast<List*>(const_cast<void*>(responseDataList->get(r)));
      row->elements = nullptr;
      row->~List();
    }
    // The list of rows serves the next message, unless a large response
    // left its array large.
    rowList.elementCount = 0;
    if (rowList.capacity > kKeptRowSlots) {
      free(rowList.elements);
      rowList.elements = nullptr;
      rowList.capacity = 0;
    }
    responseDataList = nullptr;
  }
  while (block != firstBlock) {
    char* previous;
    memcpy(&previous, block, sizeof previous);
    free(block);
    block = previous;
  }
  blockUsed = sizeof(char*);
  blockSize = sizeof firstBlock;
}

void ClientRequestXMLHandler::startElement(const char* name,
                                           HashMap* attributes) {
  MapAttributes map(attributes);
  record(name, map);
}

void ClientRequestXMLHandler::startTag(const char* name, HashMap* attributes,
                                       const XMLAttribute* list, int count,
                                       bool empty) {
  if (quiet && list != nullptr && quickTag(name, list, count)) return;
  if (list != nullptr) {
    ListAttributes sorted(list, count);
    record(name, sorted);
  } else {
    MapAttributes map(attributes);
    record(name, map);
  }
  if (empty) ClientRequestXMLHandler::endElement(name);
}

// What record() and endElement do for a value (an `a` with v alone) and a
// row (an `in` without attributes), the bulk of a data response, without
// their trace scopes: only for a message read while they write nothing.
// Returns false, having done nothing, for any other tag.
inline bool ClientRequestXMLHandler::quickTag(const char* name,
                                              const XMLAttribute* list,
                                              int count) {
  if (name[0] == 'a' && name[1] == '\0' && count == 1) {
    const XMLAttribute& a = list[0];
    if (a.hash != kKeys[kV].hash || a.name[0] != 'v' || a.name[1] != '\0')
      return false;
    addValue(Value{a.value, a.valueLength});
    return true;
  }
  if (name[0] == 'i' && name[1] == 'n' && name[2] == '\0' && count == 0) {
    addRow();
    return true;
  }
  return false;
}

// Missing attributes leave their members as they were. Where the message
// gives no number (an `error` without rc, a `connection` without id) the
// number keeps its value, 0 and 1 unless an earlier element set it.
template <typename Attributes>
void ClientRequestXMLHandler::record(const char* name, Attributes& attributes) {
  TRC_ENTER("ClientRequestXMLHandler::startElement");
  Value v;
  if (attributes.onlyV(name, &v)) {  // what the `a` case below does
    if (!addValue(v)) TRC_LOG(TRC_DETAIL, "value outside a row ignored");
    return;
  }
  attributes.sort();
  replaceText(&subnode, attributes[kSubnode]);
  switch (elementOf(name)) {
    case kDataRequest: {
      dataRequest = true;
      Value id = attributes[kId];
      Value started = attributes[kRequestStartedID];
      replaceText(&requestId, id);
      replaceText(&requestStartedID, started);
      if (id.text == nullptr) TRC_LOG(TRC_DETAIL, "id is null");
      if (started.text == nullptr)
        TRC_LOG(TRC_DETAIL, "requestStartedID is null");
      break;
    }
    case kTaskRequest: {
      TRC_LOG(TRC_DETAIL, "received task request");
      taskRequest = true;
      Value id = attributes[kId];
      replaceText(&requestId, id);
      if (id.text == nullptr) TRC_LOG(TRC_DETAIL, "id is null");
      break;
    }
    case kAttrGroup:
      replaceText(&attrGroupName, attributes[kName]);
      break;
    case kError: {
      Value rc = attributes[kRc];
      if (rc.text != nullptr) errorRc = decimal(rc.text);
      break;
    }
    case kTask:
      replaceText(&taskCommand, attributes[kCommand]);
      replaceText(&taskRequestUser, attributes[kUser]);
      break;
    case kStartRequestInfo: {
      TRC_LOG(TRC_DETAIL, "request started");
      Value started = attributes[kRequestStartedID];
      if (started.text == nullptr)
        TRC_LOG(TRC_DETAIL, "request started - requestStartedID is null");
      // An absent group name or id leaves what an earlier element gave.
      replaceText(&requestStartedID, started);
      replaceText(&attrGroupName, attributes[kAg]);
      requestStartedRequest =
          attrGroupName != nullptr && requestStartedID != nullptr;
      break;
    }
    case kStopRequestInfo:
      TRC_LOG(TRC_DETAIL, "request stopped");
      replaceText(&requestStartedID, attributes[kRequestStartedID]);
      replaceText(&attrGroupName, attributes[kAg]);
      shuttingDown = isTrue(attributes[kShuttingDown].text);
      requestStoppedRequest =
          attrGroupName != nullptr && requestStartedID != nullptr;
      break;
    case kRequestInfo: {
      TRC_LOG(TRC_DETAIL, "request filter info");
      Value itemName = attributes[kName];
      Value itemValue = attributes[kValue];
      if (itemName.text == nullptr)
        TRC_LOG(TRC_DETAIL, "request filter info - name is null");
      if (itemValue.text == nullptr)
        TRC_LOG(TRC_DETAIL, "request filter info - value is null");
      if (addRequestInfo(itemName, itemValue, attributes[kOp],
                         attributes[kLogOp]))
        TRC_LOG(TRC_DETAIL, "received requestInfo %s, val %s",
                orNull(itemName.text), orNull(itemValue.text));
      break;
    }
    case kDataResponse: {
      dataResponse = true;
      Value id = attributes[kId];
      replaceText(&requestId, id);
      if (id.text == nullptr) TRC_LOG(TRC_DETAIL, "id is null");
      break;
    }
    case kIn:
      addRow();
      break;
    case kA:
      // A value outside any row has no row to go to and is dropped; a
      // missing v still takes its place in the row, as an empty value, so
      // that the values after it keep their columns.
      if (!addValue(attributes[kV]))
        TRC_LOG(TRC_DETAIL, "value outside a row ignored");
      break;
    case kConnection: {
      connection = true;
      Value id = attributes[kId];
      if (id.text != nullptr) connectionId = decimal(id.text);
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

// Appends a filter item with the four attributes (NULL when absent).
// Returns false when there was no memory for it.
bool ClientRequestXMLHandler::addRequestInfo(Value itemName, Value itemValue,
                                             Value op, Value logOp) {
  RequestInfo* item = static_cast<RequestInfo*>(
      allocate(sizeof(RequestInfo), alignof(RequestInfo)));
  if (item == nullptr) return false;
  memset(item, 0, sizeof *item);
  item->name = textOf(itemName);
  item->value = textOf(itemValue);
  item->op = textOf(op);
  item->logOp = textOf(logOp);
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

// The text of `value`, or NULL when absent. The parser has ended it with a
// NUL in the message, which is the caller's writable text; the handler
// itself never writes through the pointer.
inline char* ClientRequestXMLHandler::textOf(Value value) {
  return const_cast<char*>(value.text);
}

// Replaces *member by the text of `value`; an absent value leaves it as it
// was.
void ClientRequestXMLHandler::replaceText(char** member, Value value) {
  if (value.text != nullptr) *member = textOf(value);
}

// Rows are built in the blocks, arrays included, so that a row costs no
// allocation of its own; only the array of the list of rows is on the heap,
// and kept for the next message.
void ClientRequestXMLHandler::addRow() {
  if (responseDataList == nullptr) responseDataList = &rowList;
  void* place = allocate(sizeof(List), alignof(List));
  if (place == nullptr) return;
  List* row = new (place) List();
  int before = responseDataList->getCount();
  append(responseDataList, row);
  if (responseDataList->getCount() != before) lastRow = row;
  // else no memory: the values go on to the previous row
}

// Appends the text of `value` (an empty one when NULL) to the last row, whose
// array lives in the blocks and doubles from ten slots when full. Returns
// false when there is no row yet.
inline bool ClientRequestXMLHandler::addValue(Value value) {
  List* row = lastRow;
  if (row == nullptr) return false;
  static char kNoValue[] = "";
  char* text = value.text == nullptr ? kNoValue : textOf(value);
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
  row->elements[row->elementCount++] = text;
  return true;
}

void ClientRequestXMLHandler::endElement(const char*) {
  if (quiet) return;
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
