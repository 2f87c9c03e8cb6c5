// AllocationHook: records the blocks that malloc, calloc and realloc hand
// out, and the blocks given to free, on the calling thread while a watch is
// open. The program's malloc family forwards to the C library's own.
//
// Where a sanitizer owns the allocator the hook is not installed and
// `installed()` is false.
//
// Thread-safety: a watch sees only the thread that opened it.
#ifndef CPCI_TESTS_STEADY_STATE_ALLOCATIONHOOK_H_
#define CPCI_TESTS_STEADY_STATE_ALLOCATIONHOOK_H_

#include <cstddef>

class AllocationHook {
 public:
  // Room for the blocks of one watch; a watch that sees more overflows.
  static constexpr int kMaxBlocks = 256;

  // Whether the counting allocator is in place.
  static bool installed();

  // Starts a watch on this thread, forgetting the previous one.
  static void start();
  // Ends the watch; what it saw stays readable until the next start.
  static void stop();

  // The blocks allocated (a realloc counts as one) and freed during the
  // last watch, in order; `overflowed` when there were more than kMaxBlocks.
  static int allocatedCount();
  static void* allocated(int i);
  static int freedCount();
  static void* freed(int i);
  static bool overflowed();
};

#endif  // CPCI_TESTS_STEADY_STATE_ALLOCATIONHOOK_H_
