// The list of every thread's response buffers (ResponseBuffer.h): buffers
// join it when a thread first answers for a group, and leave it when the
// thread ends or sends from a multi-threaded provider, or at the close.
#include "cpci/ResponseBuffer.h"

#include "platform/BaseServices.h"

namespace cpci {

namespace {

SVC_Lock bufferListLock;
ResponseBuffer* bufferListHead = nullptr;

}  // namespace

void linkBuffer(ResponseBuffer* buffer) {
  SVC_GetLock(&bufferListLock);
  buffer->next = bufferListHead;
  if (bufferListHead != nullptr) bufferListHead->prev = buffer;
  bufferListHead = buffer;
  SVC_ReleaseLock(&bufferListLock);
}

void destroyBuffer(void* value) {
  SVC_GetLock(&bufferListLock);
  ResponseBuffer* found = bufferListHead;
  while (found != nullptr && static_cast<VXR::String*>(found) != value)
    found = found->next;
  if (found != nullptr) {
    if (found->prev != nullptr) found->prev->next = found->next;
    if (found->next != nullptr) found->next->prev = found->prev;
    if (bufferListHead == found) bufferListHead = found->next;
  }
  SVC_ReleaseLock(&bufferListLock);
  delete found;
}

void destroyAllBuffers() {
  SVC_GetLock(&bufferListLock);
  ResponseBuffer* buffer = bufferListHead;
  bufferListHead = nullptr;
  SVC_ReleaseLock(&bufferListLock);
  while (buffer != nullptr) {
    ResponseBuffer* next = buffer->next;
    delete buffer;
    buffer = next;
  }
}

}  // namespace cpci
