// Data and error responses: the rows a provider adds for an outstanding
// data request, gathered in the thread's ResponseBuffer and sent with
// cp_SendData, or replaced by cp_SendError. Rows are composed in Rows.cpp.

#include <pthread.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cpci/CPCIInternal.h"
#include "cpci/OutstandingTable.h"
#include "cpci/ResponseBuffer.h"
#include "platform/BaseServices.h"
#include "platform/Trace.h"
#include "util/HashMap.h"
#include "util/String.h"

TRC_DEFINE_UNIT("CPCI.cpp");

using cpci::bufferMargin;
using cpci::bumpGeneration;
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

const char kResponseEnd[] = "</attrGroup></dataResponse>\n";

// The header starts every response, so when it fits the buffer as it is it
// is copied in at once; otherwise it is appended piece by piece, which grows
// the buffer as it always has.
void appendResponseHeader(VXR::String* buffer, const char* requestId,
                          const attrGroup* group) {
  static const char kIdStart[] = "<dataResponse id=\"";
  static const char kNameStart[] = "\"><attrGroup name=\"";
  static const char kHeaderEnd[] = "\">";
  if (buffer->textBuffer != nullptr && requestId != nullptr &&
      group->name != nullptr) {
    size_t idLength = std::strlen(requestId);
    size_t nameLength = std::strlen(group->name);
    size_t total = sizeof kIdStart - 1 + idLength + sizeof kNameStart - 1 +
                   nameLength + sizeof kHeaderEnd - 1;
    if (static_cast<int64_t>(buffer->length) + static_cast<int64_t>(total) <
        buffer->capacity) {
      char* out = buffer->textBuffer + buffer->length;
      std::memcpy(out, kIdStart, sizeof kIdStart - 1);
      out += sizeof kIdStart - 1;
      std::memcpy(out, requestId, idLength);
      out += idLength;
      std::memcpy(out, kNameStart, sizeof kNameStart - 1);
      out += sizeof kNameStart - 1;
      std::memcpy(out, group->name, nameLength);
      out += nameLength;
      std::memcpy(out, kHeaderEnd, sizeof kHeaderEnd);  // with the NUL
      buffer->length += static_cast<int>(total);
      return;
    }
  }
  buffer->append(kIdStart);
  buffer->append(requestId);
  buffer->append(kNameStart);
  buffer->append(group->name);
  buffer->append(kHeaderEnd);
}

// Appends the `size` bytes of the constant `text`; the rows leave room for
// it, so most often this is one copy.
inline void appendTail(VXR::String* buffer, const char* text, int size) {
  if (buffer->textBuffer != nullptr &&
      buffer->capacity - buffer->length > size) {
    std::memcpy(buffer->textBuffer + buffer->length, text,
                static_cast<size_t>(size) + 1);  // with the NUL
    buffer->length += size;
    return;
  }
  buffer->append(text, size);
}

// The last data request the thread looked up. Rows arrive one call at a
// time for the same id, so most calls skip the lock and the hash lookup,
// and the thread-specific lookup of the buffer. The buffer is the thread's
// for `group`; it is remembered only for the generation it was taken at,
// since a buffer goes only with a send of this thread or a close.
struct LastLookup {
  static constexpr size_t kIdMax = 64;
  char id[kIdMax];
  attrGroup* group;
  uint64_t serial;  // the request's entry in the outstanding table
  uint64_t generation;
  ResponseBuffer* buffer;  // NULL until the row path has taken it
};
thread_local LastLookup lastLookup = {{0}, nullptr, 0, ~uint64_t{0}, nullptr};

// Whether the thread's last lookup was of `requestId` and still holds.
bool lastLookupHolds(const LastLookup& last, const char* requestId) {
  return last.group != nullptr &&
         last.generation ==
             outstandingGeneration.load(std::memory_order_acquire) &&
         std::strcmp(last.id, requestId) == 0;
}

void forgetLastLookup() {
  lastLookup.group = nullptr;
  lastLookup.buffer = nullptr;
}

// Makes (`requestId`, `group`, `serial`, `generation`) the thread's last
// lookup; an id too long to keep leaves the last lookup as it was.
void rememberLookup(const char* requestId, attrGroup* group, uint64_t serial,
                    uint64_t generation) {
  size_t length = std::strlen(requestId);
  if (length >= LastLookup::kIdMax) return;
  // The remembered buffer may be gone with an older generation.
  lastLookup.buffer = nullptr;
  std::memcpy(lastLookup.id, requestId, length + 1);
  lastLookup.group = group;
  lastLookup.serial = serial;
  lastLookup.generation = generation;
}

void reportNotFound(const char* requestId, const TraceSite& site) {
  if (site.flags & TRC_ERROR)
    TRC_Printf(site.record, site.line, TRC_ERROR, "Did not find id %s",
               orNull(requestId));
}

// The group of the outstanding data request `requestId`, with the serial of
// its entry in *serial, or NULL (with a record) when the id is not
// outstanding or names a task request.
attrGroup* findDataRequest(const char* requestId, const TraceSite& site,
                           uint64_t* serial) {
  const void* data = nullptr;
  uint64_t generation = 0;
  if (requestId != nullptr) {
    if (lastLookupHolds(lastLookup, requestId)) {
      *serial = lastLookup.serial;
      return lastLookup.group;
    }
    // Entries never hold NULL, so one lookup tells presence and value.
    SVC_GetLock(&outstandingReqHashLock);
    data = outstandingRequests->get(requestId, serial);
    generation = outstandingGeneration.load(std::memory_order_relaxed);
    SVC_ReleaseLock(&outstandingReqHashLock);
  }
  if (data == nullptr) {
    reportNotFound(requestId, site);
    return nullptr;
  }
  if (!isGroupRecord(data)) {
    if (site.flags & TRC_ERROR)
      TRC_Printf(site.record, site.line, TRC_ERROR,
                 "Id %s is a task request, not a data request", requestId);
    return nullptr;
  }
  attrGroup* group = static_cast<attrGroup*>(const_cast<void*>(data));
  rememberLookup(requestId, group, *serial, generation);
  return group;
}

// Whether the data request `requestId` entered with `serial` is still
// outstanding: not answered, and not replaced by a later request that
// reuses the id.
bool isOutstandingDataRequest(const char* requestId, uint64_t serial) {
  uint64_t entered = 0;
  SVC_GetLock(&outstandingReqHashLock);
  bool found = isGroupRecord(outstandingRequests->get(requestId, &entered));
  SVC_ReleaseLock(&outstandingReqHashLock);
  return found && entered == serial;
}

// Takes the request out of the table in one locked step, so that of two
// threads answering it only the first may send. False when it was already
// answered, or the id now names a later request.
bool takeDataRequest(const char* requestId, uint64_t serial) {
  SVC_GetLock(&outstandingReqHashLock);
  bool taken = outstandingRequests->take(requestId, serial);
  if (taken) bumpGeneration();
  SVC_ReleaseLock(&outstandingReqHashLock);
  return taken;
}

}  // namespace

namespace cpci {

void rememberDataRequest(const char* id, attrGroup* group, uint64_t serial,
                         uint64_t generation) {
  rememberLookup(id, group, serial, generation);
}

}  // namespace cpci

// The calling thread's buffer for `group` if it has one, else NULL.
static ResponseBuffer* existingBuffer(const attrGroup* group) {
  return static_cast<ResponseBuffer*>(
      static_cast<VXR::String*>(pthread_getspecific(group->bufferKey)));
}

// A multi-threaded provider's threads come and go, and each keeps a buffer
// per group while it holds a response: the buffer goes with the answer.
static void dropThreadBuffer(attrGroup* group, ResponseBuffer* buffer) {
  pthread_setspecific(group->bufferKey, nullptr);
  destroyBuffer(static_cast<VXR::String*>(buffer));
}

// The calling thread's buffer for `group`, as getStringBuffer gives it.
ResponseBuffer* responseBuffer(attrGroup* group) {
  ResponseBuffer* buffer = existingBuffer(group);
  if (buffer != nullptr && buffer->textBuffer != nullptr) return buffer;
  if (buffer != nullptr) {
    // A failed growth took the storage and the rows in it. The call that
    // failed said so; start afresh rather than fail every later call, but
    // never send what is left of that response as if it were whole.
    if (buffer->owner() != nullptr) buffer->rowsLost = true;
    buffer->grow(initial_string_size);
    return buffer;
  }
  buffer = new (std::nothrow) ResponseBuffer(initial_string_size);
  if (buffer == nullptr) return nullptr;
  buffer->percentExtra = bufferMargin();
  linkBuffer(buffer);
  if (pthread_setspecific(group->bufferKey,
                          static_cast<VXR::String*>(buffer)) != 0) {
    destroyBuffer(static_cast<VXR::String*>(buffer));
    return nullptr;
  }
  return buffer;
}

VXR::String* getStringBuffer(attrGroup* group) { return responseBuffer(group); }

// ---- Data and error responses ----

// The room reserved before a row is the length so far, 640 bytes of slack
// and each value's length plus 18. Reserves it for a row that
// appendRowInPlace has `written` (adding `valueBytes`), or measures, reserves
// and writes the row; returns 0, or -10 (with a line on standard output)
// when the room cannot be had, leaving the buffer as it was before the row.
static int reserveForRow(VXR::String* buffer, int before, const char** values,
                         int count, bool written, int64_t valueBytes) {
  RowPlan plan;
  if (!written) {
    planRow(values, count, &plan);
    valueBytes = plan.valueBytes;
  }
  int64_t estimate = before + 640 + valueBytes;
  if (estimate < INT_MAX && estimate > buffer->capacity)
    buffer->reserve(static_cast<int>(estimate));
  if (estimate >= INT_MAX || buffer->textBuffer == nullptr) {
    std::printf(
        "TwN cp_SetAttributeValues Out of Memory attempting to obtain %d "
        "bytes1\n",
        static_cast<int>(estimate < INT_MAX ? estimate : INT_MAX));
    if (buffer->textBuffer != nullptr) buffer->setLength(before);
    return -10;
  }
  if (!written) writeRow(buffer, values, count, plan);
  return 0;
}

// Makes sure the buffer holds nothing of a request other than `requestId`
// entered with `serial` before rows for it go in or it is answered: the
// header names the request of the first row, so another request's rows
// would go out under the wrong id, and rows of an earlier request with the
// same id would go out in the later one's answer. Rows of a request that is
// still outstanding are kept for it (-9); rows of one answered from another
// thread or left behind are dropped.
static int settleOwner(ResponseBuffer* buffer, const char* requestId,
                       uint64_t serial, const TraceSite& site) {
  const char* owner = buffer->owner();
  if (owner == nullptr || buffer->ownedBy(requestId, serial)) return 0;
  if (isOutstandingDataRequest(owner, buffer->ownerSerial())) {
    if (site.flags & TRC_ERROR)
      TRC_Printf(site.record, site.line, TRC_ERROR,
                 "Rows of request %s are not sent yet: send or answer it "
                 "before request %s",
                 owner, requestId);
    return -9;
  }
  if (site.flags & TRC_ERROR)
    TRC_Printf(site.record, site.line, TRC_ERROR,
               "Dropped unsent rows of request %s, no longer outstanding, "
               "before request %s",
               owner, requestId);
  buffer->release();
  return 0;
}

// Readies the buffer for a row of `requestId`: settles its owner and, when
// the buffer is empty, makes the request its owner and puts the header in.
// Returns 0, -9 (it holds rows of another outstanding request) or -10 (no
// memory, or rows of this request were lost: a response with a row missing
// must not look whole, so only an error can answer the request now).
static int settleRowsFor(ResponseBuffer* buffer, const char* requestId,
                         uint64_t serial, const attrGroup* group,
                         const TraceSite& site) {
  int settled = settleOwner(buffer, requestId, serial, site);
  if (settled != 0) return settled;
  if (buffer->owner() == nullptr) {
    // A request that could not even be named keeps no mark: nothing of it
    // is in the buffer yet.
    if (!buffer->claim(requestId, serial)) {
      std::printf("TwN cp_SetAttributeValues no memory in string buffer1\n");
      return -10;
    }
    appendResponseHeader(buffer, requestId, group);
    if (buffer->textBuffer == nullptr) buffer->rowsLost = true;
  }
  if (buffer->rowsLost) {
    std::printf("TwN cp_SetAttributeValues no memory in string buffer1\n");
    return -10;
  }
  return 0;
}

// cp_SetAttributeValues once registration is complete, writing its records
// at `site`.
static int addRow(const char** values, int count, const char* requestId,
                  const TraceSite& site) {
  // The rows of one response come one call after another with the same id:
  // the thread's last lookup then still holds, and names the buffer too,
  // already settled as this request's.
  LastLookup& last = lastLookup;
  attrGroup* group;
  uint64_t serial = 0;
  ResponseBuffer* buffer = nullptr;
  if (requestId != nullptr && lastLookupHolds(last, requestId)) {
    group = last.group;
    serial = last.serial;
    buffer = last.buffer;
  } else {
    group = findDataRequest(requestId, site, &serial);
    if (group == nullptr) return -9;
  }
  if (buffer == nullptr || buffer->textBuffer == nullptr) {
    buffer = responseBuffer(group);
    if (buffer == nullptr || buffer->textBuffer == nullptr) {
      std::printf("TwN cp_SetAttributeValues no memory in string buffer1\n");
      return -10;
    }
    int settled = settleRowsFor(buffer, requestId, serial, group, site);
    if (settled != 0) return settled;
    if (lastLookupHolds(last, requestId)) last.buffer = buffer;
  }
  // A row that fits the spare room as it stands is written at once and the
  // reservation follows (the same capacity results); most rows need nothing
  // more.
  int before = buffer->length;
  int64_t valueBytes = 0;
  bool written = appendRowInPlace(buffer, values, count, &valueBytes);
  if (written && before + 640 + valueBytes <= buffer->capacity) return 0;
  int result =
      reserveForRow(buffer, before, values, count, written, valueBytes);
  if (result != 0) {
    buffer->rowsLost = true;
    buffer->setLength(0);  // the rows so far are no use without this one
    last.buffer = nullptr;
  }
  return result;
}

int cp_SetAttributeValues(const char** values, int count,
                          const char* requestId) {
  TRC_ENTER("cp_SetAttributeValues");
  if (state != REG_COMPLETE_STATE) {
    illegalState(TRC_SITE, REG_COMPLETE_STATE);
    TRC_RETURN(-4);
  }
  TRC_RETURN(addRow(values, count, requestId, TRC_SITE));
}

// Each row goes the way of a call of its own, so that the rows, the buffer
// and the failures are those of that many calls; after the first row the
// thread's last lookup holds and a row costs little more than its bytes.
int cp_SetAttributeRows(const char* values, int valuesPerRow, int rowCount,
                        const char* requestId) {
  TRC_ENTER("cp_SetAttributeRows");
  if (rowCount <= 0) TRC_RETURN(0);
  if (state != REG_COMPLETE_STATE) {
    illegalState(TRC_SITE, REG_COMPLETE_STATE);
    TRC_RETURN(-4);
  }
  int width = values != nullptr && valuesPerRow > 0 ? valuesPerRow : 0;
  // Each row is handed on as the array of its values that the one-row call
  // takes; most rows fit the array on the stack.
  constexpr int kOnStack = 64;
  const char* onStack[kOnStack];
  const char** row = onStack;
  if (width > kOnStack) {
    row = static_cast<const char**>(
        std::malloc(static_cast<size_t>(width) * sizeof *row));
    if (row == nullptr) {
      std::printf("TwN cp_SetAttributeRows no memory in string buffer1\n");
      TRC_RETURN(-10);
    }
  }
  const char* next = values;
  int result = 0;
  for (int r = 0; r < rowCount && result == 0; r++) {
    for (int v = 0; v < width; v++) {
      row[v] = next;
      next += std::strlen(next) + 1;
    }
    result = addRow(width > 0 ? row : nullptr, width, requestId, TRC_SITE);
  }
  if (row != onStack) std::free(row);
  TRC_RETURN(result);
}

int cp_SendData(const char* requestId) {
  TRC_ENTER("cp_SendData");
  if (state != REG_COMPLETE_STATE) {
    illegalState(TRC_SITE, REG_COMPLETE_STATE);
    TRC_RETURN(-4);
  }
  attrGroup* group = nullptr;
  uint64_t serial = 0;
  ResponseBuffer* buffer = nullptr;
  LastLookup& last = lastLookup;
  if (requestId != nullptr && lastLookupHolds(last, requestId) &&
      last.buffer != nullptr && last.buffer->textBuffer != nullptr) {
    // The rows just added: the buffer is this thread's, settled as this
    // request's by the first of them.
    group = last.group;
    serial = last.serial;
    buffer = last.buffer;
  } else {
    group = findDataRequest(requestId, TRC_SITE, &serial);
    if (group == nullptr) TRC_RETURN(-9);
    buffer = responseBuffer(group);
    if (buffer == nullptr || buffer->textBuffer == nullptr) {
      std::printf("TwN cp_SendData no memory in string buffer\n");
      TRC_RETURN(-10);
    }
    int settled = settleOwner(buffer, requestId, serial, TRC_SITE);
    if (settled != 0) TRC_RETURN(settled);
  }
  if (buffer->rowsLost) {
    // The request stays outstanding and keeps refusing rows, so that an
    // error is the only answer it can still get.
    std::printf("TwN cp_SendData no memory in string buffer\n");
    TRC_LOG(TRC_ERROR, "Rows of request %s were lost for want of memory",
            requestId);
    buffer->setLength(0);
    TRC_RETURN(-10);
  }
  if (buffer->owner() == nullptr)
    appendResponseHeader(buffer, requestId, group);
  appendTail(buffer, kResponseEnd, sizeof kResponseEnd - 1);
  if (buffer->textBuffer == nullptr) {
    buffer->rowsLost = buffer->owner() != nullptr;
    std::printf("TwN cp_SendData no memory in string buffer\n");
    TRC_RETURN(-10);
  }
  // Composed: only now may the request leave the table, and only the call
  // that takes it out sends.
  bool taken = takeDataRequest(requestId, serial);
  int result = -9;
  if (taken) {
    result = writeMessage(buffer);
  } else {
    reportNotFound(requestId, TRC_SITE);
  }
  buffer->release();
  if (multiThreaded) dropThreadBuffer(group, buffer);
  forgetLastLookup();
  TRC_RETURN(result);
}

// Composes the error answer of `requestId` for `group` in `message`;
// false when there was no memory for it.
static bool composeError(VXR::String* message, const char* requestId,
                         const attrGroup* group, int errorCode) {
  appendResponseHeader(message, requestId, group);
  message->append("<error rc=\"");
  message->appendItoa(errorCode);
  message->append("\"/></attrGroup></dataResponse>\n");
  return message->textBuffer != nullptr;
}

int cp_SendError(int errorCode, const char* requestId) {
  TRC_ENTER("cp_SendError");
  if (state != REG_COMPLETE_STATE) {
    illegalState(TRC_SITE, REG_COMPLETE_STATE);
    TRC_RETURN(-4);
  }
  uint64_t serial = 0;
  attrGroup* group = findDataRequest(requestId, TRC_SITE, &serial);
  if (group == nullptr) TRC_RETURN(-9);
  // The agent reads one response per line: rows already added under this
  // id are dropped so the error goes out alone. Rows that another request
  // began on this thread stay where they are, and the error is composed
  // beside them. A single-threaded provider composes in its buffer, which it
  // keeps; a multi-threaded one composes aside and keeps no buffer for it.
  ResponseBuffer* buffer =
      multiThreaded ? existingBuffer(group) : responseBuffer(group);
  if (buffer != nullptr) {
    const char* owner = buffer->owner();
    if (owner != nullptr && std::strcmp(owner, requestId) == 0)
      buffer->release();
  }
  VXR::String aside(0);
  VXR::String* message = &aside;
  if (!multiThreaded && buffer != nullptr && buffer->textBuffer != nullptr &&
      buffer->owner() == nullptr)
    message = buffer;
  if (!composeError(message, requestId, group, errorCode)) {
    std::printf("TwN cp_SendError no memory in string buffer\n");
    TRC_RETURN(-10);
  }
  int result = -9;
  if (takeDataRequest(requestId, serial)) {
    result = writeMessage(message);
  } else {
    reportNotFound(requestId, TRC_SITE);
  }
  message->setLength(0);
  if (multiThreaded && buffer != nullptr && buffer->owner() == nullptr)
    dropThreadBuffer(group, buffer);
  forgetLastLookup();
  TRC_RETURN(result);
}
