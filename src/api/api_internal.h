// Shared helpers of the exported functions: the guard every export runs
// its body under, and record buffers for nodes.
//
// Every export follows one pattern: without a store it gives its failure
// result and touches nothing; otherwise it holds the store's lock (re-entrant) for
// its whole run, so that the checks it makes and the tree operations it
// combines are one step for every other thread; and no exception leaves
// it (std::bad_alloc becomes the "no memory" result).
#ifndef TASKHISTORY_API_API_INTERNAL_H
#define TASKHISTORY_API_API_INTERNAL_H

#include <cstdint>
#include <new>

#include "platform/memory.h"
#include "platform/platform.h"
#include "records/record.h"
#include "tree/store.h"

namespace th {
namespace api {

// The results an export gives when it cannot run its body.
template <typename R>
struct Fallback {
  R no_store;   // there is no store
  R no_memory;  // std::bad_alloc was thrown
  R failure;    // any other exception
};

// Runs body(store) with the store's lock held and gives its result; gives the
// fallback results when there is no store or when body (or taking the
// lock) throws. The lock is released on every way out.
template <typename R, typename Body>
R run_locked(const Fallback<R>& fallback, Body&& body) {
  Store* store = the_store();
  if (store == nullptr) return fallback.no_store;
  try {
    LockGuard guard(store->lock);
    return body(*store);
  } catch (const std::bad_alloc&) {
    return fallback.no_memory;
  } catch (...) {
    return fallback.failure;
  }
}

// Fallbacks of the status exports and of the exports that give an id.
constexpr Fallback<int32_t> kStatusFallback{-1, -2, -1};
constexpr Fallback<NodeId> kIdFallback{0, 0, 0};

// A record buffer for a node: the fixed record `record` of `kind` packed
// into a fresh mem_alloc block of its packed size plus one spare byte.
// On success *size is the packed size (without the spare byte) and the
// caller owns the block until it hands it to a node with set_record;
// nullptr when memory cannot be had. Takes no lock.
inline uint8_t* pack_into_buffer(int32_t kind, const void* record, uint32_t* size) {
  *size = pack_record(kind, record, nullptr);
  auto* buf = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(*size) + 1));
  if (buf != nullptr) pack_record(kind, record, buf);
  return buf;
}

// The live category with this id that the root reaches (the root itself,
// or a category whose ancestors are all categories up to the root), or
// nullptr: 0, destroyed, never handed out, an item, or a node hanging
// below an item, where no search and no save would find what is put
// there. O(1) unless a loaded file put nodes below an item. Caller holds the store's lock.
inline Node* reachable_category(Store& store, NodeId id) {
  Node* n = store.lookup(id);
  if (n == nullptr || !is_category(n->kind)) return nullptr;
  if (id == store.root_id || store.tree_parent(id) != 0) return n;
  return nullptr;
}

}  // namespace api
}  // namespace th

#endif  // TASKHISTORY_API_API_INTERNAL_H
