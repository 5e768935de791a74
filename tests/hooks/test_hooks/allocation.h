// Test hook: allocation failures on demand and a count of allocations, so
// that tests reach every path that runs out of memory. Only tests can
// include this header; the library's own code cannot.
#ifndef TASKHISTORY_TEST_HOOKS_ALLOCATION_H
#define TASKHISTORY_TEST_HOOKS_ALLOCATION_H

#include <cstdint>

namespace th {

// After set_alloc_failure(k, persistent), the k-th following mem_alloc
// (1-based) fails, and every one after it too when persistent. k = 0 turns
// failures off.
void set_alloc_failure(uint64_t k, bool persistent);
// Allocations since the last reset_alloc_count().
uint64_t alloc_count();
void reset_alloc_count();

}  // namespace th

#endif  // TASKHISTORY_TEST_HOOKS_ALLOCATION_H
