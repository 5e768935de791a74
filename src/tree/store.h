// The node tree: every category and item is a Node holding its packed
// record; categories hold an ordered ChildList of children. One Store holds
// the whole tree, the root (`root_id`) and the one re-entrant lock (`lock`)
// that guards every list, counter and record pointer.
//
// Storage: nodes live in a chunked pool and link to each other by 32-bit
// slot numbers, so a child list costs no allocation per entry. A NodeId is
// a 32-bit number drawn from a counter (never 0, never ffffffff, never one
// that is live) and resolved to its slot through a hash table, so any
// 32-bit value can be checked in constant time, and the id of a destroyed
// node comes back only after the counter has gone round all 2^32 values.
//
// Locking (doc/design.md, "Locks"): every operation expects the caller to
// hold `lock`, or to own a store that no other thread can reach (a store
// being built, a test's store). Nothing here takes the lock itself, and
// nothing recurses on the tree's height.
#ifndef TASKHISTORY_TREE_STORE_H
#define TASKHISTORY_TREE_STORE_H

#include <cstdint>

#include "platform/platform.h"
#include "records/layout.h"
#include "taskhistory.h"
#include "tree/id_map.h"
#include "tree/record_pool.h"
#include "tree/save_state.h"

namespace th {

constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
// Never a node's id: a saved file reads it as "no parent".
constexpr NodeId kNoNodeId = 0xFFFFFFFFu;

// Which children an operation counts: the categories or the items.
enum class ChildKind { kCategories, kItems };
// The children of a record kind: 0 selects the categories, any other value
// the items (as is_category tells the kinds apart).
inline ChildKind child_kind_of(int32_t kind) {
  return is_category(kind) ? ChildKind::kCategories : ChildKind::kItems;
}

// How an edit of a child list ended.
enum class [[nodiscard]] TreeEdit{
    kDone,        // the list changed as asked
    kNotAChild,   // the id names no entry of the parent's list; nothing changed
    kWrongOrder,  // the order does not name exactly the children of the kind; nothing changed
    kNoMemory,    // the work arrays could not be allocated; nothing changed
};

// Ordered list of a node's children, linked through the children's
// prev/next slots. count is the number of entries of all kinds.
struct ChildList {
  uint32_t first = kNoSlot;
  uint32_t last = kNoSlot;
  uint32_t count = 0;
};

struct Node {
  uint8_t* record;         // packed record, owned (the store's new_record); null for none
  int32_t kind;            // 0 category, else item
  uint32_t record_size;    // bytes of record that count; 0 for none
  uint32_t saved_id;       // id the node had in the file it was loaded from
  int32_t category_count;  // category entries of children (atomic updates)
  NodeId id;               // this node's NodeId
  uint32_t self;           // this node's slot
  uint32_t parent;         // slot of the node whose list holds it, or kNoSlot
  uint32_t prev;           // siblings in the parent's list
  uint32_t next;
  ChildList children;
  // The record's own FCS-16 (from its start value, historyfile/
  // check_value.h: record_fcs), given with the record, so that a save
  // joins these instead of reading every record once more for the check
  // value. Meaningless without a record.
  uint16_t fcs;
};

class Store {
 public:
  Store();
  ~Store();  // destroys every node, in the tree or not
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  RecursiveLock lock;

  // The root category's id: a live node from create_store on.
  NodeId root_id TH_GUARDED_BY(lock) = 0;

  // ---- Nodes ----------------------------------------------------------
  // Constructs a node of `kind` with no record and no children, standing in
  // no list. Returns nullptr when memory cannot be allocated.
  Node* make_node(int32_t kind) TH_REQUIRES(lock);
  // Makes room in the id table for n nodes beyond the live ones, so that
  // making them never grows it (the loader knows how many a file can
  // hold). False when memory cannot be allocated; nothing changes then.
  // record_bytes() counts again after it.
  bool reserve_nodes(uint32_t n) TH_REQUIRES(lock);
  // Destroys a node that stands in no list, with its whole subtree and all
  // their records. Iterative.
  void destroy_node(Node* n) TH_REQUIRES(lock);
  // The live node with this id, or nullptr (0, destroyed, never made).
  Node* lookup(NodeId id) const TH_REQUIRES(lock);
  Node* at(uint32_t slot) const TH_REQUIRES(lock);

  // ---- Records --------------------------------------------------------
  // The node's record (nullptr when none); writes record_size to *size
  // when size is given.
  static const uint8_t* get_record(const Node* n, uint32_t* size);
  // Replaces the node's record with buf (from new_record, ownership
  // passes to the node) of `size` bytes, whose own FCS is `fcs` (record_fcs
  // of those bytes), releasing the old one. A null buf with size 0 leaves
  // the node without a record.
  void set_record(Node* n, uint8_t* buf, uint32_t size, uint16_t fcs) TH_REQUIRES(lock);
  // A buffer for a record of `size` bytes (and one spare byte behind
  // them) from the store's record pool (tree/record_pool.h): a slot that a
  // record of that size gave back, else the pool's next free space; with
  // `in_order` (a load) always the next free space, so that records taken
  // one after the other lie one after the other. nullptr when memory
  // cannot be had. Counts as one allocation (test_hooks/allocation.h).
  uint8_t* new_record(uint32_t size, bool in_order = false) TH_REQUIRES(lock) {
    return in_order ? records_.take_in_order(size) : records_.take(size);
  }
  // Gives back a buffer from new_record that no node holds; null is ignored.
  void free_record(uint8_t* buf) TH_REQUIRES(lock) { records_.give_back(buf); }
  // Bytes the record pool holds: its chunks and its large records.
  uint64_t record_pool_bytes() const TH_REQUIRES(lock) { return records_.held_bytes(); }

  // ---- Records laid out again by a save ---------------------------------
  // What a save copied of the node at one slot: the record the node held
  // when the save took its snapshot, and the save's copy (null: none).
  struct RecordCopy {
    const uint8_t* held;
    uint8_t* copy;
  };
  // After a full save copied the tree's records, in file order, into a
  // pool of its own (`copies`), with `by_slot` (`slots` entries) saying
  // which: every node that still holds the record copied from it takes
  // the copy; the records of the other nodes (changed or made since, or
  // not saved) and those the change list keeps are copied behind them;
  // then `copies` becomes the store's record pool and the old one is left
  // in `copies` for the caller to free, so that the records lie in file
  // order and the old chunks go. Should memory for a copy lack, the store
  // takes `copies`' chunks beside its own instead (every record stays
  // where it is valid; the old chunks stay). Only after end_pins (no
  // record may be kept for a save). O(pool slots), in the pool's order.
  void take_relaid_records(RecordPool& copies, const RecordCopy* by_slot, uint32_t slots)
      TH_REQUIRES(lock);

  // ---- Editing (Node must be a live node of this store) ----------------
  // Appends child (standing in no list) to parent's list; adjusts
  // category_count. Returns parent's id.
  NodeId insert_child(Node* parent, Node* child) TH_REQUIRES(lock);
  // Takes the child with this id out of parent's list and destroys it with
  // its subtree: kDone, or kNotAChild when no entry of parent's list holds
  // that id (any value is safe).
  TreeEdit remove_child(Node* parent, NodeId child) TH_REQUIRES(lock);
  // As remove_child, but the child survives, standing in no list.
  TreeEdit detach_child(Node* parent, NodeId child) TH_REQUIRES(lock);
  // Destroys every child of n; n keeps its record.
  void clear_children(Node* n) TH_REQUIRES(lock);

  // ---- Queries --------------------------------------------------------
  // The id of the node whose list holds `target`, as a depth-first search
  // from `start` would find it: start's list is searched, and below it only
  // categories' lists. 0 when target is start, names no live node, or is
  // not reachable that way. O(depth) through parent links; the target is
  // looked up, never followed blindly.
  NodeId find_parent(Node* start, NodeId target) const TH_REQUIRES(lock);
  // The same as find_parent(root(), target), for a store in which every
  // live node that stands in a list lies in the root's tree (as between
  // any two exports). O(1) while no node hangs below an item, which only
  // a loaded file can make; O(depth) otherwise.
  NodeId tree_parent(NodeId target) const TH_REQUIRES(lock);
  // True while some node's parent is an item.
  bool has_nodes_below_items() const TH_REQUIRES(lock) { return below_item_links_ != 0; }
  // The index-th child (0-based) among the children of the given kind, or
  // 0. Enumerating 0, 1, 2, ... costs O(1) per call through a cursor that
  // any change of a list drops.
  NodeId nth_child(Node* n, ChildKind kind, uint32_t index) TH_REQUIRES(lock);
  // Total number of children; writes the item and category counts to the
  // locations that are given.
  uint32_t child_counts(Node* n, uint32_t* items, uint32_t* categories) const TH_REQUIRES(lock);
  // Puts the children of the given kind into the order of `order`, other
  // children keeping their places, and returns kDone. The first k entries
  // (k = children of that kind) must be exactly those children, each once;
  // otherwise kWrongOrder (a null order included) and nothing changes;
  // kNoMemory when the work arrays cannot be allocated. With k = 0 the
  // array is not read.
  TreeEdit reorder_children(Node* n, ChildKind kind, const NodeId* order) TH_REQUIRES(lock);

  // True when `n` is `ancestor` or lies below it.
  bool in_subtree(const Node* ancestor, const Node* n) const TH_REQUIRES(lock);

  // ---- Traversal ------------------------------------------------------
  Node* first_child(const Node* n) const TH_REQUIRES(lock) { return at(n->children.first); }
  Node* next_sibling(const Node* n) const TH_REQUIRES(lock) { return at(n->next); }
  Node* parent_of(const Node* n) const TH_REQUIRES(lock) { return at(n->parent); }
  // The node after n in pre-order within top's subtree, or nullptr. Enters
  // n's children when `descend` is true.
  Node* next_preorder(const Node* n, const Node* top, bool descend) const TH_REQUIRES(lock);

  // Makes new_root (a node standing in no list) the root, destroying the
  // old root's tree. record_bytes() counts again after it.
  void replace_root(Node* new_root) TH_REQUIRES(lock);
  Node* root() const TH_REQUIRES(lock) { return lookup(root_id); }

  uint32_t live_nodes() const TH_REQUIRES(lock) { return ids_.size(); }
  // The record bytes (record_size) of all live nodes, in the tree or not.
  // Kept up to date by set_record and the destruction of nodes; a loader
  // fills the records of the nodes it makes itself, between reserve_nodes
  // and replace_root (or the destruction of what it built), so after
  // either call the next query counts them again over every node, once.
  uint64_t record_bytes() TH_REQUIRES(lock);

  // The slots of the pool: every live node's slot is below it.
  uint32_t pool_slots() const TH_REQUIRES(lock);

  // ---- The state of the next save (tree/save_state.h) -----------------
 private:
  // Every record of the store's nodes; declared before `saves`, which
  // gives the records it keeps back to it, so that it outlives it.
  RecordPool records_ TH_GUARDED_BY(lock);

 public:
  // Told of every record this store replaces or gives up and of every
  // change of its shape.
  SaveState saves TH_GUARDED_BY(lock){records_};
  // Where the last full save put each block; written by a flush without
  // the store's lock.
  BlockPlaces places TH_GUARDED_BY(g_flush_lock);

 private:
  // A change of some child list or of the root.
  void reshaped() TH_REQUIRES(lock) {
    ++epoch_;
    saves.tree_reshaped();
  }
  void unlink(Node* parent, Node* child) TH_REQUIRES(lock);
  void free_node(Node* n) TH_REQUIRES(lock);
  bool grow_pool() TH_REQUIRES(lock);
  NodeId next_free_id() TH_REQUIRES(lock);

  Node** chunks_ TH_GUARDED_BY(lock) = nullptr;  // chunk table, each chunk holds kChunkNodes
  uint32_t chunk_count_ TH_GUARDED_BY(lock) = 0;
  uint32_t chunk_cap_ TH_GUARDED_BY(lock) = 0;
  uint32_t free_slot_ TH_GUARDED_BY(lock) = kNoSlot;  // free slots, linked through next
  IdMap ids_ TH_GUARDED_BY(lock);                     // NodeId -> slot of every live node

  struct Cursor {
    uint64_t epoch = 0;
    uint32_t parent = kNoSlot;
    ChildKind kind = ChildKind::kCategories;
    uint32_t index = 0;
    uint32_t slot = kNoSlot;
  } cursor_ TH_GUARDED_BY(lock);
  uint64_t epoch_ TH_GUARDED_BY(lock) = 1;  // bumped by every change of any child list
  // Nodes whose parent is an item. Zero in every tree the exports build;
  // while it is zero, every node's ancestors are categories.
  uint32_t below_item_links_ TH_GUARDED_BY(lock) = 0;
  uint64_t record_bytes_ TH_GUARDED_BY(lock) = 0;       // see record_bytes()
  bool record_bytes_known_ TH_GUARDED_BY(lock) = true;  // false: count them again
};

// Makes the store in *slot unless one exists there already (a second call
// keeps the existing tree). On no memory *slot stays null. Not thread-safe.
void create_store(Store** slot);
// Destroys the store in *slot, if any, and sets it to null.
void destroy_store(Store** slot);

// The library's one store; null while there is none.
Store*& the_store();

}  // namespace th

#endif  // TASKHISTORY_TREE_STORE_H
