// Test hook: allocation failures on demand, a count of allocations, and
// the budget for a history's size in memory, so that tests reach every
// path that runs out of memory. Only tests can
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

// Puts memory_budget() (platform/memory.h) at `budget` bytes, 0 standing
// for the platform's own, and returns the budget it had.
uint64_t exchange_memory_budget_for_testing(uint64_t budget);

}  // namespace th

#endif  // TASKHISTORY_TEST_HOOKS_ALLOCATION_H
