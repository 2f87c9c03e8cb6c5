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
// The returned text stays valid until the variable is set again; the caller
// does not free it. Thread-safe.
const char* SVC_GetEnv(const char* name, const char* defaultValue);

// Sets an agent variable from "NAME=value". Takes ownership of `text`, which
// must come from malloc/strdup. A text without '=' is freed and ignored.
// Thread-safe.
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
// Disposes of a lock nobody holds; it returns to its zero-filled state.
void SVC_DestroyLock(SVC_Lock* lock);

// Suspends the calling thread for `seconds` whole seconds (restarted after
// signals). Values of 0 or less return at once.
void SVC_Sleep(int seconds);

// Test seam: when not NULL, SVC_Sleep calls this instead of sleeping, so
// tests of retry loops neither wait nor lose the requested durations.
extern void (*SVC_sleepHook)(int seconds);

#endif  // CPCI_PLATFORM_BASESERVICES_H_
