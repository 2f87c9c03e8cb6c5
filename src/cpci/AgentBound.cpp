// Agent-bound messages: the provider's own data requests, events, and the
// results of the agent's task requests, which take their ids out of the
// outstanding table that the dispatcher (Dispatch.cpp) fills.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpci/CPCIInternal.h"
#include "cpci/OutstandingTable.h"
#include "platform/BaseServices.h"
#include "platform/Trace.h"
#include "util/HashMap.h"
#include "util/String.h"

// Composes the XML text of a message in a String and passes it to writeMessage in one piece. A
// sender first checks that state is REG_COMPLETE_STATE, then settles what the message refers to: a
// fresh request number, the group name behind a handle, or a task id taken out of the outstanding
// table. The shorter entry points fill in null arguments and call the fuller ones. Request numbers
// come from an atomic counter, while the outstanding table is used under outstandingReqHashLock.
TRC_DEFINE_UNIT("CPCI.cpp");

namespace cpci {

// Draws the id of a data request: the client index plus a counter that returns to 0 after
// CPCI_MAX_REQUEST_ID. Sums from -10 to -1 are skipped, because the send function returns either
// the id or an error code from that range. With client index -12, counter value 3 would give -9,
// so the loop draws on until 12 gives 0.
int32_t takeRequestNumber() {
  for (;;) {
    int32_t current = cp_requestID.load(std::memory_order_relaxed);
    int32_t next;
    do {
      // A failed exchange reloads current, so next has to be worked out again on each pass.
      next = (current < 0 || current >= CPCI_MAX_REQUEST_ID) ? 0 : current + 1;
    } while (!cp_requestID.compare_exchange_weak(current, next,
                                                 std::memory_order_relaxed));
    // Added as unsigned, where overflow wraps; with signed ints it would be undefined.
    uint32_t sum =
        static_cast<uint32_t>(cp_clientIndex.load(std::memory_order_relaxed)) +
        static_cast<uint32_t>(current);
    int32_t number = static_cast<int32_t>(sum);
    if (number < -10 || number > -1) return number;
  }
}

}  // namespace cpci

using cpci::agHash;
using cpci::bufferMargin;
using cpci::bumpGeneration;
using cpci::illegalState;
using cpci::initial_string_size;
using cpci::isGroupRecord;
using cpci::orNull;
using cpci::outstandingReqHashLock;
using cpci::outstandingRequests;
using cpci::state;
using cpci::writeMessage;

namespace {

// Removes the outstanding task request `requestId` in one step, so that two
// answers to one task cannot both pass. Returns false when the id is not
// outstanding or names a data request, which stays outstanding.
bool takeTaskRequest(const char* requestId, bool* isData) {
  *isData = false;
  if (requestId == nullptr) return false;
  SVC_GetLock(&outstandingReqHashLock);
  bool found = outstandingRequests->contains(requestId);
  if (found && isGroupRecord(outstandingRequests->get(requestId))) {
    *isData = true;
    // Clearing found skips the removal below, while isData lets the caller tell this case from an
    // unknown id.
    found = false;
  }
  if (found) {
    outstandingRequests->remove(requestId);
    bumpGeneration();
  }
  SVC_ReleaseLock(&outstandingReqHashLock);
  return found;
}

}  // namespace

// Appends `text` escaped (or as it is when it needs no escaping).
static void appendEscaped(VXR::String* buffer, const char* text) {
  if (text == nullptr) return;
  char* escaped = nullptr;
  substituteEntities(text, &escaped);
  buffer->append(escaped != nullptr ? escaped : text);
  std::free(escaped);
}

// Writes one output element per entry of outputs. A null output still gets an element with an
// empty value, so positions are kept. instances may be null, shorter than outputs or hold nulls;
// the inst attribute is then left out. Outputs "7" and null with the single instance "C:" give
// value 7 with inst C:, then an empty value without inst.
void buildActionXMLSegment(VXR::String* buffer, const char** outputs,
                           int outputCount, const char** instances,
                           int instanceCount) {
  for (int i = 0; outputs != nullptr && i < outputCount; i++) {
    buffer->append("<output value=\"");
    appendEscaped(buffer, outputs[i]);
    buffer->append("\"");
    if (instances != nullptr && i < instanceCount && instances[i] != nullptr) {
      buffer->append(" inst=\"");
      appendEscaped(buffer, instances[i]);
      buffer->append("\"");
    }
    buffer->append("/>");
  }
}

// Finds the group by comparing the handle's address, never reading through it, so an unknown
// handle gives null. The name returned is the group's own text, not a copy, and the walk takes no
// lock itself.
const char* getAttrGroup(const void* handle) {
  TRC_ENTER("getAttrGroup");
  const char* name = nullptr;
  if (agHash != nullptr) {
    HashMapIterator it = agHash->iterator();
    while (it.hasNext()) {
      it.next();
      const attrGroup* group = static_cast<const attrGroup*>(it.getData());
      if (group->handle == handle) {
        name = group->name;
        break;
      }
    }
  }
  trc_scope_.exitWith(__LINE__,
                      static_cast<int>(reinterpret_cast<intptr_t>(name)));
  return name;
}

// ---- Requests, events and task results sent to the agent ----

int cp_SendRequest(const char* attrGroupName) {
  return cp_SendSubnodeRequestWithFilter(attrGroupName, nullptr, nullptr);
}

int cp_SendSubnodeRequest(const char* attrGroupName, const char* subnode) {
  return cp_SendSubnodeRequestWithFilter(attrGroupName, subnode, nullptr);
}

// Returns the request number, or -4 when not registered, -10 when memory runs out and -5 when the
// write fails. Numbers below -10 are possible, so a negative result is not always an error.
int cp_SendSubnodeRequestWithFilter(const char* attrGroupName,
                                    const char* subnode, RequestInfo* filter) {
  TRC_ENTER("cp_SendSubnodeRequestWithFilter");
  if (state != REG_COMPLETE_STATE) {
    illegalState(TRC_SITE, REG_COMPLETE_STATE);
    TRC_RETURN(-4);
  }
  // Drawn before the message is composed, so a later failure leaves a gap in the numbers.
  int32_t number = cpci::takeRequestNumber();
  VXR::String message(initial_string_size);
  message.percentExtra = bufferMargin();
  if (message.textBuffer == nullptr) TRC_RETURN(-10);
  message.append("<dataRequest id=\"");
  message.appendItoa(number);
  if (subnode != nullptr) {
    message.append("\" subnode=\"");
    message.append(subnode);
  }
  message.append("\"><attrGroup name=\"");
  message.append(attrGroupName);
  // Each piece begins by closing the quote the previous one left open. An item can therefore end
  // after any of its optional attributes, and the append after the loop closes whichever came
  // last.
  for (const RequestInfo* item = filter; item != nullptr; item = item->next) {
    message.append("\"/><requestInfo name=\"");
    message.append(item->name);
    if (item->value != nullptr) {
      message.append("\" value=\"");
      message.append(item->value);
    }
    if (item->op != nullptr) {
      message.append("\" op=\"");
      message.append(item->op);
    }
    if (item->logOp != nullptr) {
      message.append("\" logicalOp=\"");
      message.append(item->logOp);
    }
  }
  message.append("\"/></dataRequest>\n");
  if (message.textBuffer == nullptr) TRC_RETURN(-10);
  int result = writeMessage(&message) == 0 ? number : -5;
  TRC_RETURN(result);
}

int cp_SendEventData(const char** values, int count, const void* handle) {
  return cp_SendSubnodeEventData(values, count, handle, nullptr);
}

// The checks both kinds of event make, then the start of the event up to
// the group name's closing quote. Returns 0, or -4 (not registered, with
// the caller's record) or -8 (no group has `handle`).
static int beginEvent(const TraceSite& site, const void* handle,
                      const char* subnode, VXR::String* message) {
  if (state != REG_COMPLETE_STATE) {
    illegalState(site, REG_COMPLETE_STATE);
    return -4;
  }
  const char* name = getAttrGroup(handle);
  if (name == nullptr) return -8;
  message->append("<pureEvent");
  if (subnode != nullptr) {
    message->append(" subnode=\"");
    message->append(subnode);
    message->append("\"");
  }
  message->append("><attrGroup name=\"");
  message->append(name);
  return 0;
}

int cp_SendSubnodeEventData(const char** values, int count, const void* handle,
                            const char* subnode) {
  TRC_ENTER("cp_SendSubnodeEventData");
  VXR::String message(256);
  int begun = beginEvent(TRC_SITE, handle, subnode, &message);
  if (begun != 0) TRC_RETURN(begun);
  message.append("\">");
  RowPlan plan;
  planRow(values, count, &plan);
  // Compared with INT_MAX before the cast, since reserve takes an int. With 60 bytes already
  // written and 1000 value bytes, 1700 are requested, so that writeRow finds the room prepared.
  int64_t estimate = message.length + 640 + plan.valueBytes;
  if (estimate < INT_MAX) message.reserve(static_cast<int>(estimate));
  // A failed reserve shows as a null textBuffer; it ends here, as does an estimate too large to
  // request, before writeRow runs.
  if (estimate >= INT_MAX || message.textBuffer == nullptr) {
    std::printf(
        "TwN cp_SendEventData Out of Memory attempting to obtain %d bytes\n",
        static_cast<int>(estimate < INT_MAX ? estimate : INT_MAX));
    TRC_RETURN(-10);
  }
  writeRow(&message, values, count, plan);
  message.append("</attrGroup></pureEvent>\n");
  if (message.textBuffer == nullptr) TRC_RETURN(-10);
  TRC_RETURN(writeMessage(&message));
}

int cp_SendEventError(int errorCode, const void* handle) {
  return cp_SendSubnodeEventError(errorCode, handle, nullptr);
}

int cp_SendSubnodeEventError(int errorCode, const void* handle,
                             const char* subnode) {
  TRC_ENTER("cp_SendSubnodeEventError");
  VXR::String message(256);
  int begun = beginEvent(TRC_SITE, handle, subnode, &message);
  if (begun != 0) TRC_RETURN(begun);
  message.append("\"><error rc=\"");
  message.appendItoa(errorCode);
  message.append("\"/></attrGroup></pureEvent>\n");
  // Running out of memory gives -5 here, while cp_SendSubnodeEventData gives -10 for it.
  if (message.textBuffer == nullptr) TRC_RETURN(-5);
  TRC_RETURN(writeMessage(&message));
}

int cp_SendTaskRC(int rc, const char* requestId) {
  TRC_ENTER("cp_SendTaskRC");
  TRC_RETURN(cp_SendTaskRCWithOutput(rc, requestId, nullptr, 0, nullptr, 0));
}

// Answers a task once: the id leaves the table before the message is composed, so a second call
// with it gives -9 even if the first could not be sent. The -4 check comes earlier and leaves the
// id outstanding. Running out of memory gives -5; otherwise the result is that of writeMessage.
int cp_SendTaskRCWithOutput(int rc, const char* requestId,
                            const char** instances, int instanceCount,
                            const char** outputs, int outputCount) {
  TRC_ENTER("cp_SendTaskRCWithOutput");
  if (state != REG_COMPLETE_STATE) TRC_RETURN(-4);
  bool isData = false;
  if (!takeTaskRequest(requestId, &isData)) {
    if (isData) {
      TRC_LOG(TRC_ERROR, "Id %s is a data request, not a task request",
              requestId);
    } else {
      TRC_LOG(TRC_ERROR, "Did not find id %s", orNull(requestId));
    }
    TRC_RETURN(-9);
  }
  VXR::String message(256);
  message.append("<taskResponse id=\"");
  message.append(requestId);
  message.append("\" rc=\"");
  message.appendItoa(rc);
  message.append("\"");
  // Instances alone produce no body; without outputs the element closes itself.
  if (outputs != nullptr && outputCount > 0) {
    message.append(">");
    buildActionXMLSegment(&message, outputs, outputCount, instances,
                          instanceCount);
    message.append("</taskResponse>\n");
  } else {
    message.append("/>\n");
  }
  if (message.textBuffer == nullptr) TRC_RETURN(-5);
  TRC_RETURN(writeMessage(&message));
}
