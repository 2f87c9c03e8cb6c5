// ResponseBuffer: the per-thread buffer in which the rows of a data response
// gather until the response is sent, and the list through which the
// connection (Connection.cpp) releases the buffers of every thread.
#ifndef CPCI_CPCI_RESPONSEBUFFER_H_
#define CPCI_CPCI_RESPONSEBUFFER_H_

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cpci/CPCIInternal.h"
#include "util/String.h"

namespace cpci {

// Each thread keeps its buffers under the groups' keys. All of them are also
// linked into one list, so that closing the connection releases the buffers
// of every thread, and a thread that ends releases its own (the keys'
// destructor) instead of leaving them until the close.
//
// A buffer also knows the request its unsent rows belong to, so that rows of
// one request never go out under another's id, and whether rows of that
// request were lost to a failed growth, so that what is left of them is
// never sent as the whole answer.
//
// Thread-safety: a buffer is used only by the thread whose key holds it;
// the list of all buffers is guarded by its own lock.
class ResponseBuffer : public VXR::String {
 public:
  explicit ResponseBuffer(int capacity) : VXR::String(capacity) {}
  ~ResponseBuffer() override { std::free(ownerLong_); }
  ResponseBuffer(const ResponseBuffer&) = delete;
  ResponseBuffer& operator=(const ResponseBuffer&) = delete;

  // The id of the request whose unsent response the buffer holds, or NULL.
  const char* owner() const {
    if (!owned_) return nullptr;
    return ownerLong_ != nullptr ? ownerLong_ : ownerShort_;
  }
  // The outstanding table's serial of the owner: a later request that
  // reuses the owner's id has another.
  uint64_t ownerSerial() const { return ownerSerial_; }
  // Whether the buffer's rows are those of request `requestId` entered with
  // `serial`.
  bool ownedBy(const char* requestId, uint64_t serial) const {
    return owned_ && ownerSerial_ == serial &&
           std::strcmp(owner(), requestId) == 0;
  }
  // Makes `requestId`, entered with `serial`, the owner; false when no copy
  // of a long id can be had.
  bool claim(const char* requestId, uint64_t serial) {
    size_t length = std::strlen(requestId);
    if (ownerLong_ != nullptr) {
      std::free(ownerLong_);
      ownerLong_ = nullptr;
    }
    if (length < sizeof ownerShort_) {
      std::memcpy(ownerShort_, requestId, length + 1);
    } else {
      ownerLong_ = copyText(requestId);
      if (ownerLong_ == nullptr) return false;
    }
    ownerSerial_ = serial;
    owned_ = true;
    return true;
  }
  // Drops the rows and forgets their request.
  void release() {
    setLength(0);
    if (ownerLong_ != nullptr) {
      std::free(ownerLong_);
      ownerLong_ = nullptr;
    }
    owned_ = false;
    rowsLost = false;
  }

  ResponseBuffer* prev = nullptr;
  ResponseBuffer* next = nullptr;
  // Rows of the owner were lost: it can only be answered with an error.
  bool rowsLost = false;

 private:
  char ownerShort_[48] = {0};
  char* ownerLong_ = nullptr;
  uint64_t ownerSerial_ = 0;
  bool owned_ = false;
};

// Puts `buffer` on the list of all buffers.
void linkBuffer(ResponseBuffer* buffer);
// Unlinks and deletes `buffer` if it is still listed. The list is searched
// by address before anything is read through the pointer, so a value that a
// close already released is left alone. The destructor of the groups'
// thread-specific keys.
void destroyBuffer(void* value);
// Deletes every listed buffer, of every thread.
void destroyAllBuffers();

}  // namespace cpci

#endif  // CPCI_CPCI_RESPONSEBUFFER_H_
