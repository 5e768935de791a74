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

}  // namespace th

#endif  // TASKHISTORY_PLATFORM_MEMORY_H
