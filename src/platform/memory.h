// The library's allocator for record buffers and tree storage. Every
// allocation the library makes on behalf of the tree goes through here, so
// that tests can make the k-th allocation fail.
#ifndef TASKHISTORY_PLATFORM_MEMORY_H
#define TASKHISTORY_PLATFORM_MEMORY_H

#include <cstddef>
#include <cstdint>

namespace th {

// Returns a block of at least n bytes (n may be 0), or nullptr when memory
// cannot be had or a test made this allocation fail. Never throws.
void* mem_alloc(size_t n);
// Releases a block from mem_alloc; nullptr is ignored.
void mem_free(void* p);

// Test hooks: after set_alloc_failure(k, persistent), the k-th following
// allocation (1-based) fails, and every one after it too when persistent.
// k = 0 turns failures off. alloc_count() counts allocations since the last
// reset_alloc_count().
void set_alloc_failure(uint64_t k, bool persistent);
uint64_t alloc_count();
void reset_alloc_count();

}  // namespace th

#endif  // TASKHISTORY_PLATFORM_MEMORY_H
