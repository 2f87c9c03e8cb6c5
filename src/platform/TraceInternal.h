// What the three units of the trace service share: the settings and the
// control file (TraceSettings.cpp), the destination of records with the
// trace file's rotation and reopen (TraceFile.cpp), and the building of
// records (Trace.cpp).
//
// Thread-safety: as Trace.h; the "Locked" functions want the lock they name.
#ifndef CPCI_PLATFORM_TRACEINTERNAL_H_
#define CPCI_PLATFORM_TRACEINTERNAL_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/Trace.h"

namespace trace_internal {

constexpr unsigned kAllClasses = TRC_DETAIL | TRC_STATE | TRC_FLOW | TRC_ERROR;
constexpr unsigned kDefaultClasses = TRC_ERROR;

// ---- Settings (TraceSettings.cpp) ----

// Serialises the changes of settings. Taken before the file's lock when
// both are held.
extern std::mutex settingsMutex;

// Reads the settings from the environment on the first call; every entry
// point of the service calls it first.
void EnsureLoaded();

// Moves the generation on, skipping 0. Lock-free, so a signal handler may
// call it too.
void BumpGeneration();

// ---- The destination (TraceFile.cpp) ----

// Writes one finished record: one write(2) as a rule, never raising
// SIGPIPE, rotating the trace file first when it would pass its limit.
void WriteRecord(const std::string& record);

// Points records at `path`, or at standard error for NULL or "". Caller
// holds settingsMutex. On failure errno tells why and nothing changed.
bool SetDestinationLocked(const char* path);

// Reads a size: digits with an optional suffix k, M or G (either case);
// NULL or "" is 0. False on anything else or on overflow.
bool ParseSize(const char* text, uint64_t* bytes);

// Sets the limit of the trace file in bytes (0: none).
void SetFileLimitBytes(uint64_t limit);

// Writes the record of a reopen that failed since the last call, if any.
// A signal handler's reopen cannot write it itself.
void ReportReopenFailure();

// Around fork(): the file's lock is held across it, so the child gets it
// unlocked, and the child starts with a fresh lock for its writers.
void LockFileBeforeFork();
void UnlockFileAfterFork();
void ResetFileInChild();

// How often a rotation was tried; for tests of the retry pace.
uint64_t RotationAttempts();

// Test seam: when not NULL, records are written through this instead of
// write(2), so that tests can hold a write under way or cut it short. Set
// it while no record is being written.
extern ssize_t (*writeHook)(int fd, const void* bytes, size_t length);

// ---- Records (Trace.cpp) ----

// Writes an "error" record of the service itself, whatever the classes.
void Complain(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes a "state" record of the service itself, whatever the classes.
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Forgets the calling thread's cached id: a forked child's only thread has
// another.
void ForgetThreadId();

}  // namespace trace_internal

#endif  // CPCI_PLATFORM_TRACEINTERNAL_H_
