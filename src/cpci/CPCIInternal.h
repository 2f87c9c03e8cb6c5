// Internals of the provider client interface that its units and the tests
// share: the module state of the one agent connection, the outstanding
// table, the attribute-group record, the message writer and the helpers
// that compose outgoing messages. The units (Connection, Dispatch,
// Responses with ResponseBuffer and Rows, AgentBound) all report under the
// one trace unit "CPCI.cpp".
//
// Thread-safety: the module state is written by open, registration and
// close, which run while no other thread uses the library; afterwards it is
// only read, except `outstandingRequests` (guarded by
// `outstandingReqHashLock`), `cp_clientIndex` and `cp_requestID` (atomic).
#ifndef CPCI_CPCI_CPCIINTERNAL_H_
#define CPCI_CPCI_CPCIINTERNAL_H_

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cpci/cpci.h"
#include "platform/BaseServices.h"
#include "transport/ClientSocket.h"

class HashMap;
class OutstandingTable;
struct TRC_FunctionRecord;
namespace VXR {
class String;
}

// What this header declares is defined in the library's own units, so the
// units reach the shared state directly rather than through the GOT, as they
// did when they were one file. (Hidden never reaches the exports: only the
// cp_ functions of cpci.h are exported.)
#pragma GCC visibility push(hidden)

// Connection states.
constexpr int OPEN_SOCKET_STATE = 1;   // connected; groups may be registered
constexpr int REG_COMPLETE_STATE = 2;  // registered; requests flow
constexpr int CLOSED_STATE = 3;        // no connection

// Version of the registration protocol sent in "cpciRegister".
constexpr int CPCI_PROTOCOL_VERSION = 6;

// Numbers of agent-bound requests: connection id times 2^28 plus a counter
// below 2^28.
constexpr uint32_t CPCI_CLIENT_INDEX_UNIT = 268435456u;
constexpr int32_t CPCI_MAX_REQUEST_ID = 0x0FFFFFFF;

// One registered attribute group. Allocated zero-filled; owned by `agHash`,
// keyed by its own `name` copy, released by cp_CloseConnection.
struct attrGroup {
  char* name;               // private copy of the registered name
  int version;              // sent in the registration message
  const void* handle;       // the provider's handle, compared by pointer
  pthread_key_t bufferKey;  // each thread's response buffer for the group
};

// Where the records of a helper belong: the calling function's record, its
// classes for this call, and the line of the call, so that each record names
// the statement in the caller that led to it.
struct TraceSite {
  TRC_FunctionRecord* record;
  unsigned flags;
  int line;
};
#define TRC_SITE (TraceSite{&trc_record_, trc_scope_.flags, __LINE__})

namespace cpci {

// The module state of the process's one agent connection.
extern int state;           // OPEN_SOCKET_STATE ... CLOSED_STATE
extern int port;            // agent port; -1 until known
extern bool multiThreaded;  // set by CP_MULTITHREADED=, never reset
extern HashMap* agHash;     // group name -> attrGroup*
extern ClientSocket* clientSocket;
extern int initial_string_size;      // first capacity of message buffers
extern int percent_extra_increment;  // growth margin of response buffers
// Base of agent-bound request numbers; written by the dispatcher, read by
// any thread that sends a request.
extern std::atomic<int32_t> cp_clientIndex;
// Counter of agent-bound requests, 0 to CPCI_MAX_REQUEST_ID.
extern std::atomic<int32_t> cp_requestID;
extern SVC_Lock outstandingReqHashLock;
// Outstanding request id -> attrGroup* or, for a task request, a mark.
extern OutstandingTable* outstandingRequests;
// Bumped under the lock whenever an entry leaves the table or changes its
// group, and at every open and close: a lookup made at an unchanged
// generation still holds. Never reset, so it also tells connections apart.
extern std::atomic<uint64_t> outstandingGeneration;

inline void bumpGeneration() {
  outstandingGeneration.fetch_add(1, std::memory_order_release);
}

// The registered group records, beside `agHash`: entries of the outstanding
// table hold such a record for a data request and a mark of their own for a
// task request, and telling them apart must not cost a walk of the map on
// every row. Written only while registering and closing.
extern const attrGroup** groupRecords;
extern int groupRecordCount;

// Tells the calling thread's answer path that data request `id` of `group`
// was entered as the table's entry `serial` at `generation` (read under the
// table's lock), so that the first row for it needs no lookup of its own.
// Defined in Responses.cpp.
void rememberDataRequest(const char* id, attrGroup* group, uint64_t serial,
                         uint64_t generation);

// Whether `data` is one of the registered group records (compared by
// address only, never read through). Inline: every answer's lookup asks.
inline bool isGroupRecord(const void* data) {
  for (int i = 0; i < groupRecordCount; i++) {
    if (groupRecords[i] == data) return true;
  }
  return false;
}

// Text for a %s that may be NULL.
inline const char* orNull(const char* text) {
  return text == nullptr ? "(null)" : text;
}

// A heap copy of `text`, or NULL when `text` is NULL or memory is short.
inline char* copyText(const char* text) {
  return text == nullptr ? nullptr : strdup(text);
}

// A zero-filled block of `count` T, or NULL. glibc's calloc bypasses the
// per-thread cache that malloc serves small blocks from, so a record taken
// for every request is cleared here instead. The empty asm hides where the
// block came from, or the compiler would turn malloc and memset back into
// calloc.
template <typename T>
T* allocateZeroed(size_t count = 1) {
  if (count > SIZE_MAX / sizeof(T)) return nullptr;
  void* block = std::malloc(count * sizeof(T));
#if defined(__GNUC__)
  __asm__("" : "+r"(block));
#endif
  if (block != nullptr) std::memset(block, 0, count * sizeof(T));
  return static_cast<T*>(block);
}

// The growth margin of message buffers, never below 0.
inline int bufferMargin() {
  return percent_extra_increment < 0 ? 0 : percent_extra_increment;
}

// The illegal-state record of the calling cp_ function, which expected state
// `expected`.
void illegalState(const TraceSite& site, int expected);

// Writes `message` to the agent: 0, or -5 when it could not be written.
// Inline: every answer goes through it.
inline int writeMessage(VXR::String* message) {
  return clientSocket->write(message) ? 0 : -5;
}

// Takes the next agent-bound request number and advances the counter, as
// one atomic step. Numbers from -10 to -1 are passed over so that a number
// never reads as a failure code.
int32_t takeRequestNumber();

// The connection id of the agent times 2^28, wrapping in 32 bits.
int32_t clientIndexFor(int connectionId);

}  // namespace cpci

// Sets *result to a new copy of `text` with & < > " ' and newline written as
// entities, or to NULL when the text needs no escaping (or the copy could
// not be allocated: the caller then writes the text as it is). The caller
// frees a non-NULL result.
void substituteEntities(const char* text, char** result);

// Appends one row "<in><al><a v=.../>...</al></in>" of `valueCount` values,
// escaped; a NULL value is written empty. Grows the buffer as needed; a
// buffer that cannot grow is left without storage.
void buildInstanceXMLSegment(VXR::String* buffer, const char** values,
                             int valueCount);

// The same for callers that reserve room for a row before it is written.
// appendRowInPlace writes the row when it fits the spare room as it stands,
// with a few bytes to spare, and gives the values' lengths plus 18 each,
// summed, in *valueBytes; otherwise it returns false and leaves the
// buffer's text as it was (bytes past the terminator may change). planRow then
// measures the row once and writeRow writes it. The plan holds the lengths
// of the first kCached values; later ones are measured again while
// writing.
struct RowPlan {
  static constexpr int kCached = 16;
  int64_t valueBytes;  // each non-NULL value's length plus 18, summed
  int64_t rowBytes;    // the row as written
  size_t length[kCached];
  bool escape[kCached];
};

bool appendRowInPlace(VXR::String* buffer, const char** values, int count,
                      int64_t* valueBytes);
void planRow(const char** values, int count, RowPlan* plan);
void writeRow(VXR::String* buffer, const char** values, int count,
              const RowPlan& plan);

// Appends the output lines of a task result: "<output value=..."/>" per
// output, with inst=... when instance i is given.
void buildActionXMLSegment(VXR::String* buffer, const char** outputs,
                           int outputCount, const char** instances,
                           int instanceCount);

// The registered name of the group whose handle is `handle` (by pointer), or
// NULL. Reads the registry without a lock.
const char* getAttrGroup(const void* handle);

// The calling thread's response buffer for `group`, created on first use
// with capacity `initial_string_size`, and given fresh storage when a failed
// growth took it. NULL only when even the buffer object cannot be
// allocated; the caller tests `textBuffer` for a lack of storage.
VXR::String* getStringBuffer(attrGroup* group);

#pragma GCC visibility pop

#endif  // CPCI_CPCI_CPCIINTERNAL_H_
