// Shared helpers of the exported functions: the guard every export runs
// its body under, and record buffers for nodes.
//
// Every export follows one pattern: without a store it returns its failure
// result and touches nothing; otherwise it holds the store's lock for its
// whole run (doc/design.md, "Locks"); and no exception leaves it
// (std::bad_alloc becomes the "no memory" result).
#ifndef TASKHISTORY_API_API_INTERNAL_H
#define TASKHISTORY_API_API_INTERNAL_H

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "historyfile/check_value.h"
#include "historyfile/load.h"
#include "platform/failure.h"
#include "platform/memory.h"
#include "platform/platform.h"
#include "records/record.h"
#include "tree/store.h"

namespace th {
namespace api {

// The results of the exports, by name, each with a value of its own, so
// that no comparison can take one for another. These values never leave
// the library: exported_result gives the number the public header names
// for each (several results share one number there).
enum Result : int32_t {
  kOk = 0,
  // An id that is 0, names no live node of the tree, names the root where
  // the root cannot go, or a node of the wrong kind or below an item.
  kNoSuchNode = 1,
  // A null record, or one that fails the fixed-form check.
  kRecordRefused,
  // A move into the node's own subtree, or an order that does not name
  // exactly the children it reorders.
  kWouldBreakTree,
  // The status exports without a store.
  kNoStore,
  // An exception other than std::bad_alloc.
  kUnexpected,
  kNoMemory,
  // flush_to_disk: no file holds the tree completely (also without a
  // store or a usable path).
  kNothingSaved,
  // init: neither file loaded; the store holds the default tree.
  kDefaultTreeBuilt,
  // create_default_content: there is no store to fill.
  kNoStoreForDefaults,
};

// The number an export returns for a result: the one place where the
// results meet the numbers of the public header.
constexpr int32_t exported_result(Result r) {
  switch (r) {
    case kOk: return 0;
    case kNoSuchNode:
    case kRecordRefused:
    case kWouldBreakTree:
    case kNoStore:
    case kUnexpected: return -1;
    case kNoMemory: return -2;
    case kNothingSaved: return -3;
    case kDefaultTreeBuilt: return -4;
    case kNoStoreForDefaults: return -5;
  }
  return -1;
}

// exported_result for init and flush_to_disk, the exports that touch the
// files: after a failure hands its reason to the host (publish_failure:
// errno, or the thread's last error on Windows), as the export's last
// step, once every lock is released; after a success sets nothing.
inline int32_t exported_with_reason(Result r, const Failure& why) {
  if (r != kOk) publish_failure(why.reason != Reason::kNone ? why : Failure{Reason::kOther, 0});
  return exported_result(r);
}

// The results an export returns when it cannot run its body.
template <typename R>
struct Fallback {
  R no_store;   // there is no store
  R no_memory;  // std::bad_alloc was thrown
  R failure;    // any other exception
};

// Runs body(store) with the store's lock held and returns its result; returns
// the fallback results when there is no store or when body (or taking the
// lock) throws. The lock is released on every way out. The functions a body
// calls begin with store.lock.assert_held(), which debug builds check and
// which tells the thread-safety analysis that the lock is held.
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

// run_locked for the exports that return a status: the body's result, or
// the fallback's, as the number the public header gives for it.
template <typename Body>
int32_t run_status(const Fallback<Result>& fallback, Body&& body) {
  return exported_result(run_locked(fallback, std::forward<Body>(body)));
}

// Fallbacks of the status exports and of the exports that return an id.
constexpr Fallback<Result> kStatusFallback{kNoStore, kNoMemory, kUnexpected};
constexpr Fallback<NodeId> kIdFallback{0, 0, 0};

// A record buffer for a node: the fixed record `record` of `kind` packed
// into a fresh buffer of the store's (Store::new_record) of its packed size
// plus one spare byte. On success *size is the packed size (without the
// spare byte) and the caller owns the buffer until it hands it to a node
// with set_record or gives it back (Store::free_record); nullptr when
// memory cannot be allocated. Caller holds the store's lock.
inline uint8_t* pack_into_buffer(Store& store, int32_t kind, const void* record, uint32_t* size)
    TH_REQUIRES(store.lock) {
  *size = pack_record(kind, record, nullptr);
  uint8_t* buf = store.new_record(*size);
  if (buf != nullptr) pack_record(kind, record, buf);
  return buf;
}

// True when the store's history, grown by `more_nodes` nodes and
// `more_bytes` record bytes, could still be loaded back within
// memory_budget() (load_memory_bound over every live node). Without a
// budget it counts nothing.
inline bool within_memory_budget(Store& store, uint32_t more_nodes, uint64_t more_bytes)
    TH_REQUIRES(store.lock) {
  const uint64_t budget = memory_budget();
  if (budget == kNoMemoryBudget) return true;
  const uint64_t nodes = uint64_t{store.live_nodes()} + more_nodes;
  return load_memory_bound(nodes, store.record_bytes() + more_bytes) <= budget;
}

// The live category with this id that the root reaches (the root itself,
// or a category whose ancestors are all categories up to the root), or
// nullptr: 0, destroyed, never handed out, an item, or a node hanging
// below an item, where no search and no save would find what is put
// there. O(1) unless a loaded file put nodes below an item.
inline Node* reachable_category(Store& store, NodeId id) TH_REQUIRES(store.lock) {
  Node* n = store.lookup(id);
  if (n == nullptr || !is_category(n->kind)) return nullptr;
  if (id == store.root_id || store.tree_parent(id) != 0) return n;
  return nullptr;
}

// Copies n bytes into a string field and sets its length.
inline void set_bytes(uint32_t* len, uint8_t* field, const char* bytes, uint32_t n) {
  *len = n;
  std::memcpy(field, bytes, n);
}

// Copies a zero-terminated text into a string field and sets its length.
inline void set_text(uint32_t* len, uint8_t* field, const char* text) {
  set_bytes(len, field, text, static_cast<uint32_t>(std::strlen(text)));
}

// ---- The store's operations behind the exports ------------------------
// Each returns what its export returns. The caller holds the store's lock (each
// begins with store.lock.assert_held()).

// get_root_info with a record: fills info with the root's record (built on
// first demand), its child counts and its id. kOk, or kNoMemory when the
// built-in record cannot be allocated.
Result fill_root_info(Store& store, CategoryInfo* info);
// update_category_info (kind 0) and update_item_info.
Result update_record(Store& store, int32_t kind, const void* record);
// add_category_to_category (kind 0) and add_item_to_category, the fresh
// uid going to *uid_len and uid.
Result add_record(Store& store, NodeId parent, int32_t kind, void* record, uint32_t* uid_len,
                  uint8_t* uid);
// delete_content: destroys every child of the node, if it names one.
void clear_node(Store& store, NodeId node);
// create_default_content with a store.
Result build_default_tree(Store& store);

}  // namespace api
}  // namespace th

#endif  // TASKHISTORY_API_API_INTERNAL_H
