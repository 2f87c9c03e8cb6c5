// Base services: the agent environment, process-wide locks and sleeping.
//
// The agent environment is a table of NAME=value texts owned by this module,
// guarded by its own lock, seeded on first use with a copy of the process
// environment. Changing it never touches the process environment, so it is
// safe to use from any thread and during static initialisation.
#ifndef CPCI_PLATFORM_BASESERVICES_H_
#define CPCI_PLATFORM_BASESERVICES_H_

#include <pthread.h>

// Returns the agent variable `name`, or `defaultValue` when it is not set.
// The caller does not free the result. Every text returned stays valid until
// the process ends, also after the variable is set again: a replaced text is
// kept rather than freed, since another thread may still be reading it.
// Thread-safe.
const char* SVC_GetEnv(const char* name, const char* defaultValue);

// Sets an agent variable from "NAME=value" (the name ends at the first '=').
// Takes ownership of `text`, which must come from malloc/strdup. A text
// without '=' or with an empty name is freed and ignored; a text equal to the
// current one is freed and the current one kept. Each change of value keeps
// the old text alive (see SVC_GetEnv), so memory grows with the number of
// changes, not with the number of calls. Thread-safe.
void SVC_PutEnv(char* text);

// A lock that works when zero-filled (static storage, memset or calloc) and
// again after SVC_DestroyLock, so owners never have to initialise it.
struct SVC_Lock {
  pthread_mutex_t mutex;  // set up on first use, under a module-wide guard
  int ready;              // 1 once `mutex` has been initialised
};

// Blocks until the calling thread holds `lock`.
void SVC_GetLock(SVC_Lock* lock);
// Releases a lock the calling thread holds.
void SVC_ReleaseLock(SVC_Lock* lock);
// Disposes of a lock nobody holds; the next SVC_GetLock sets it up afresh.
// A lock never used is left as it is.
void SVC_DestroyLock(SVC_Lock* lock);

// Suspends the calling thread for `seconds` whole seconds (restarted after
// signals). Values of 0 or less return at once.
void SVC_Sleep(int seconds);

// Returns `fd` when it is 3 or above; otherwise a close-on-exec duplicate of
// it numbered 3 or above, closing `fd`. A process may start with standard
// input, output or error closed, and a descriptor of ours that took one of
// their numbers would receive what the program means for them. -1 (with
// errno) when `fd` is -1 or no duplicate can be had, `fd` then closed.
// Async-signal-safe.
int SVC_AboveStandardStreams(int fd);

// Test seam: when not NULL, SVC_Sleep hands every request (also 0 or less)
// to this instead of sleeping, so tests of retry loops neither wait nor lose
// the requested durations. Set it while no thread is sleeping.
extern void (*SVC_sleepHook)(int seconds);

#endif  // CPCI_PLATFORM_BASESERVICES_H_
