// The library's allocator for record buffers and tree storage. Every
// allocation the library makes on behalf of the tree goes through here, so
// that tests can make the k-th allocation fail (test_hooks/allocation.h).
#ifndef TASKHISTORY_PLATFORM_MEMORY_H
#define TASKHISTORY_PLATFORM_MEMORY_H

#include <cstddef>
#include <cstdint>

namespace th {

// Returns a block of at least n bytes (n may be 0), or nullptr when it
// cannot be allocated or a test made this allocation fail. Never throws.
void* mem_alloc(size_t n);
// Releases a block from mem_alloc; nullptr is ignored.
void mem_free(void* p);
// Counts an allocation that the library serves from memory it holds
// already (a record from its pool's chunks) as mem_alloc counts its own:
// false when a test made this allocation fail.
bool mem_grant();

// The budget for a history: the most memory that a load of it may need
// (as historyfile/load.h reckons it), so that a history the library writes
// can always be loaded back in a process of its own. Where addresses are
// 32 bits wide, 1 GiB: about half of the 2 GiB that a 32-bit process has
// (a Windows host without /LARGEADDRESSAWARE can allocate about 1.8 GiB in
// all), leaving the rest for the host, the loader's passing needs and a
// fragmented address space. Elsewhere kNoMemoryBudget: no bound. Tests
// may lower it (test_hooks/allocation.h).
constexpr uint64_t kNoMemoryBudget = UINT64_MAX;
uint64_t memory_budget();

}  // namespace th

#endif  // TASKHISTORY_PLATFORM_MEMORY_H
