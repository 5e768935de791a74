// The browsing and editing exports below the root: parents, the n-th
// sub-category or item, record updates, adds, deletes, moves and the
// reordering of children.
//
// Every id from the host is looked up before it is used: an id that is 0,
// names a destroyed node or was never handed out returns the failure result
// and is never followed. Records handed in must pass the fixed-form check
// of verify_data; one that does not is refused before anything changes.
// Each export holds the store's lock for its whole run (see api_internal.h).
#include "api/api_internal.h"
#include "records/uid.h"
#include "records/verify.h"

namespace th {
namespace {

// ---- Browsing ------------------------------------------------------------

// The child of `parent` at `index` among the children of the selected
// kind. Without `info`: its id, or 0. With `info`: unpacks the child's
// record into info, writes the child's counts (categories only) and id,
// and returns 0; returns 0 and writes nothing when there is no such child
// (or parent names no live node); returns the child's id and writes nothing
// when the child holds no record. Caller holds the store's lock.
NodeId child_info(Store& store, NodeId parent, uint32_t index, ChildKind kind, void* info) {
  store.lock.assert_held();
  Node* p = store.lookup(parent);
  if (p == nullptr) return 0;
  const NodeId child = store.nth_child(p, kind, index);
  if (child == 0 || info == nullptr) return child;
  Node* c = store.lookup(child);
  uint32_t size = 0;
  const uint8_t* record = Store::get_record(c, &size);
  if (record == nullptr) return child;
  if (kind == ChildKind::kCategories) {
    auto* cat = static_cast<CategoryInfo*>(info);
    unpack_record(kCategoryKind, record, size, cat);
    store.child_counts(c, &cat->item_count, &cat->sub_category_count);
    cat->id = child;
  } else {
    auto* item = static_cast<ItemInfo*>(info);
    unpack_record(kItemKind, record, size, item);
    item->id = child;
  }
  return 0;
}

// ---- Updating and adding ---------------------------------------------------

// The id field that starts both fixed forms.
NodeId record_id(const void* record) { return *static_cast<const uint32_t*>(record); }

uint32_t fixed_size(int32_t kind) {
  return is_category(kind) ? kCategoryFixedSize : kItemFixedSize;
}

// ---- Deleting and moving ---------------------------------------------------

// Deletes the node with its subtree, whatever its kind. kOk; kNoSuchNode
// for 0, the root, an id that names no node of the tree, or a node below an
// item. Caller holds the store's lock.
api::Result delete_node(Store& store, NodeId node) {
  store.lock.assert_held();
  if (node == 0) return api::kNoSuchNode;
  Node* parent = store.lookup(store.tree_parent(node));
  if (parent == nullptr || !is_category(parent->kind)) return api::kNoSuchNode;
  return store.remove_child(parent, node) == TreeEdit::kDone ? api::kOk : api::kNoSuchNode;
}

// Moves the node with its subtree to the end of the category
// `destination`. kOk; kNoSuchNode for an id that is 0 or names no node of
// the tree, the root, a node below an item, or a destination that is an
// item (or hangs below one); kWouldBreakTree for a destination that is the
// node itself or lies in its subtree. Caller holds the store's lock.
api::Result move_node(Store& store, NodeId destination, NodeId node) {
  store.lock.assert_held();
  if (destination == 0 || node == 0) return api::kNoSuchNode;
  Node* dest = api::reachable_category(store, destination);
  Node* parent = store.lookup(store.tree_parent(node));
  if (dest == nullptr || parent == nullptr) return api::kNoSuchNode;
  Node* n = store.lookup(node);
  if (store.in_subtree(n, dest)) return api::kWouldBreakTree;
  if (store.detach_child(parent, node) != TreeEdit::kDone) return api::kNoSuchNode;
  store.insert_child(dest, n);
  return api::kOk;
}

// The parent as get_parent_id returns it. Caller holds the store's lock.
NodeId parent_of_node(Store& store, NodeId node) {
  store.lock.assert_held();
  return node == 0 ? 0 : store.tree_parent(node);
}

// Reorders the children of `kind` of `parent` as adjust_sub_order does:
// kOk; kNoSuchNode for a parent that names no live node; kWouldBreakTree
// for an order that does not name exactly those children; kNoMemory.
// Caller holds the store's lock.
api::Result reorder(Store& store, int32_t kind, NodeId parent, const NodeId* order) {
  store.lock.assert_held();
  Node* p = store.lookup(parent);
  if (p == nullptr) return api::kNoSuchNode;
  switch (store.reorder_children(p, child_kind_of(kind), order)) {
    case TreeEdit::kDone: return api::kOk;
    case TreeEdit::kNoMemory: return api::kNoMemory;
    case TreeEdit::kNotAChild:
    case TreeEdit::kWrongOrder: break;
  }
  return api::kWouldBreakTree;
}

}  // namespace

namespace api {

// Replaces the record of the node named by the record's id. kOk;
// kRecordRefused for a record that fails the fixed check (a null one
// included); kNoSuchNode for an id that names no live node or a node of the
// other kind; kNoMemory when the buffer cannot be allocated or a longer
// record would take the history past the memory budget (the old record
// stays). Caller holds the store's lock.
Result update_record(Store& store, int32_t kind, const void* record) {
  store.lock.assert_held();
  if (verify_fixed(kind, record, fixed_size(kind)) != 0) return kRecordRefused;
  Node* n = store.lookup(record_id(record));
  if (n == nullptr || is_category(n->kind) != is_category(kind)) return kNoSuchNode;
  const uint32_t size = pack_record(kind, record, nullptr);
  if (size > n->record_size && !within_memory_budget(store, 0, size - n->record_size)) {
    return kNoMemory;
  }
  uint32_t packed = 0;
  uint8_t* buf = pack_into_buffer(store, kind, record, &packed);
  if (buf == nullptr) return kNoMemory;
  store.set_record(n, buf, packed, record_fcs(buf, packed));
  return kOk;
}

// Appends a new node of `kind` with `record` to the category `parent`.
// The record is checked as it will be stored, with a fresh uid in place of
// whatever uid and uid length the caller left in it; once the parent and
// the record have passed, the fresh uid is written into the record, and it
// stays there when the add then fails. kOk (the record's id names the new
// node); kNoSuchNode for a parent that is no live category of the tree;
// kRecordRefused for a record whose other lengths fail the fixed check
// (nothing written either way); kNoMemory when memory cannot be allocated
// or the new node would take the history past the memory budget (nothing
// added). Caller holds the store's lock.
Result add_record(Store& store, NodeId parent, int32_t kind, void* record, uint32_t* uid_len,
                  uint8_t* uid) {
  store.lock.assert_held();
  Node* p = reachable_category(store, parent);
  if (p == nullptr) return kNoSuchNode;
  if (verify_fixed_as_added(kind, record, fixed_size(kind)) != 0) return kRecordRefused;
  *uid_len = make_record_uid(uid);
  uint32_t size = pack_record(kind, record, nullptr);
  if (!within_memory_budget(store, 1, size)) return kNoMemory;
  uint8_t* buf = pack_into_buffer(store, kind, record, &size);
  if (buf == nullptr) return kNoMemory;
  Node* n = store.make_node(kind);
  if (n == nullptr) {
    store.free_record(buf);
    return kNoMemory;
  }
  store.insert_child(p, n);
  store.set_record(n, buf, size, record_fcs(buf, size));
  *static_cast<uint32_t*>(record) = n->id;
  return kOk;
}

}  // namespace api
}  // namespace th

using th::Store;
using th::api::kIdFallback;
using th::api::kStatusFallback;
using th::api::run_locked;
using th::api::run_status;

extern "C" TH_API NodeId TH_CALL get_parent_id(NodeId node) {
  return run_locked(kIdFallback, [node](Store& store) { return th::parent_of_node(store, node); });
}

extern "C" TH_API NodeId TH_CALL get_category_info(NodeId parent, uint32_t index,
                                                   CategoryInfo* info) {
  return run_locked(kIdFallback, [=](Store& store) {
    return th::child_info(store, parent, index, th::ChildKind::kCategories, info);
  });
}

extern "C" TH_API NodeId TH_CALL get_item_info(NodeId parent, uint32_t index, ItemInfo* info) {
  return run_locked(kIdFallback, [=](Store& store) {
    return th::child_info(store, parent, index, th::ChildKind::kItems, info);
  });
}

extern "C" TH_API int32_t TH_CALL update_category_info(const CategoryInfo* info) {
  return run_status(kStatusFallback, [info](Store& store) {
    return th::api::update_record(store, th::kCategoryKind, info);
  });
}

extern "C" TH_API int32_t TH_CALL update_item_info(const ItemInfo* info) {
  return run_status(kStatusFallback, [info](Store& store) {
    return th::api::update_record(store, th::kItemKind, info);
  });
}

extern "C" TH_API int32_t TH_CALL add_category_to_category(NodeId parent, CategoryInfo* info) {
  return run_status(kStatusFallback, [=](Store& store) -> th::api::Result {
    if (info == nullptr) return th::api::kRecordRefused;
    return th::api::add_record(store, parent, th::kCategoryKind, info, &info->uid_len, info->uid);
  });
}

extern "C" TH_API int32_t TH_CALL add_item_to_category(NodeId parent, ItemInfo* info) {
  return run_status(kStatusFallback, [=](Store& store) -> th::api::Result {
    if (info == nullptr) return th::api::kRecordRefused;
    return th::api::add_record(store, parent, th::kItemKind, info, &info->uid_len, info->uid);
  });
}

extern "C" TH_API int32_t TH_CALL delete_category(NodeId node) {
  return run_status(kStatusFallback, [node](Store& store) { return th::delete_node(store, node); });
}

extern "C" TH_API int32_t TH_CALL delete_item(NodeId node) {
  return run_status(kStatusFallback, [node](Store& store) { return th::delete_node(store, node); });
}

extern "C" TH_API int32_t TH_CALL move_category(NodeId destination, NodeId node) {
  return run_status(kStatusFallback,
                    [=](Store& store) { return th::move_node(store, destination, node); });
}

extern "C" TH_API int32_t TH_CALL move_item(NodeId destination, NodeId node) {
  return run_status(kStatusFallback,
                    [=](Store& store) { return th::move_node(store, destination, node); });
}

extern "C" TH_API int32_t TH_CALL adjust_sub_order(int32_t kind, NodeId parent, const NodeId* order,
                                                   uint32_t /*unused*/) {
  return run_status(kStatusFallback,
                    [=](Store& store) { return th::reorder(store, kind, parent, order); });
}
