// The counting malloc family of AllocationHook.h. The records live in
// thread-local arrays, so recording allocates nothing.
#include "AllocationHook.h"

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under a sanitizer the definitions below are compiled out, so its own malloc family stays in
// place and a watch records nothing.
#define CPCI_NO_ALLOCATION_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define CPCI_NO_ALLOCATION_HOOK 1
#endif
#endif

namespace {

// Only entries below each count belong to the current watch; start() resets the counts and leaves
// old pointers in the arrays.
struct Watch {
  bool on;
  bool overflowed;
  int allocatedCount;
  int freedCount;
  void* allocated[AllocationHook::kMaxBlocks];
  void* freed[AllocationHook::kMaxBlocks];
};

// Zero-initialised per thread, so `on` is false and allocations made before the first start() go
// unrecorded.
thread_local Watch watch;

#ifndef CPCI_NO_ALLOCATION_HOOK
// Failed allocations are skipped. The 256th block fills the last slot; a 257th sets `overflowed`
// and is dropped, leaving the count at 256.
void noteAllocated(void* p) {
  if (!watch.on || p == nullptr) return;
  if (watch.allocatedCount == AllocationHook::kMaxBlocks)
    watch.overflowed = true;
  else
    watch.allocated[watch.allocatedCount++] = p;
}

void noteFreed(void* p) {
  if (!watch.on || p == nullptr) return;
  if (watch.freedCount == AllocationHook::kMaxBlocks)
    watch.overflowed = true;
  else
    watch.freed[watch.freedCount++] = p;
}
#endif

}  // namespace

#ifndef CPCI_NO_ALLOCATION_HOOK
extern "C" {
// The C library's own entry points; calling malloc from the replacement malloc would recurse
// without end.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) {
  void* p = __libc_malloc(size);
  noteAllocated(p);
  return p;
}

void* calloc(size_t count, size_t size) {
  void* p = __libc_calloc(count, size);
  noteAllocated(p);
  return p;
}

// Only the result is recorded, even when the block stays in place; `old` never enters the freed
// list.
void* realloc(void* old, size_t size) {
  void* p = __libc_realloc(old, size);
  noteAllocated(p);
  return p;
}

void free(void* p) {
  noteFreed(p);
  __libc_free(p);
}
}
#endif

bool AllocationHook::installed() {
#ifdef CPCI_NO_ALLOCATION_HOOK
  return false;
#else
  return true;
#endif
}

void AllocationHook::start() {
  watch.on = false;
  watch.overflowed = false;
  watch.allocatedCount = 0;
  watch.freedCount = 0;
  watch.on = true;
}

void AllocationHook::stop() { watch.on = false; }
int AllocationHook::allocatedCount() { return watch.allocatedCount; }
// No bounds check: `i` must be from 0 to allocatedCount() - 1.
void* AllocationHook::allocated(int i) { return watch.allocated[i]; }
int AllocationHook::freedCount() { return watch.freedCount; }
void* AllocationHook::freed(int i) { return watch.freed[i]; }
bool AllocationHook::overflowed() { return watch.overflowed; }
