// The loader's parent search for files whose saved ids repeat: for a saved
// id and the last parent it gives the node the literal search would find
// (the first searchable node with that id in pre-order below the last
// parent, else the first one in the whole tree) without walking the tree.
//
// Every searchable node has an open mark, every searchable category also a
// close mark, in one list in pre-order, so that a node's subtree lies
// between its own two marks. A new last child's marks go just before its
// parent's close mark. Marks carry 64-bit labels in list order, relabelled
// over a small range now and then (list labelling, as Bender and others
// give it: O(log n) amortised per mark), so that two marks compare in
// constant time. An ordered set of (saved id, open mark) holds the nodes of
// every id that more than one node has; it answers "the first node with
// this id after a mark" in O(log n).
//
// Memory comes from mem_alloc; a failure is reported as false (the set's
// allocator turns mem_alloc's nullptr into std::bad_alloc, which never
// leaves this class). No lock is taken (the loader holds the store's lock).
#ifndef TASKHISTORY_HISTORYFILE_PREORDER_INDEX_H
#define TASKHISTORY_HISTORYFILE_PREORDER_INDEX_H

#include <cstdint>
#include <memory>
#include <set>

#include "historyfile/saved_id_index.h"
#include "platform/memory.h"
#include "tree/store.h"

namespace th {

// An allocator over mem_alloc for the standard containers: throws
// std::bad_alloc when memory cannot be allocated.
template <typename T>
struct MemAllocator {
  using value_type = T;
  MemAllocator() = default;
  template <typename U>
  MemAllocator(const MemAllocator<U>&) {}  // NOLINT: rebinding converts implicitly
  T* allocate(size_t n);
  void deallocate(T* p, size_t) { mem_free(p); }
  template <typename U>
  bool operator==(const MemAllocator<U>&) const {
    return true;
  }
  template <typename U>
  bool operator!=(const MemAllocator<U>&) const {
    return false;
  }
};

class PreorderIndex {
 public:
  explicit PreorderIndex(const Store& store);
  ~PreorderIndex();
  PreorderIndex(const PreorderIndex&) = delete;
  PreorderIndex& operator=(const PreorderIndex&) = delete;

  // Makes room for n nodes ahead; false when memory cannot be allocated.
  bool reserve(uint32_t n);
  // Adds `node` as the root (parent null) or as the last child of
  // `parent`, a searchable category added before. False when memory ran
  // out (the index is then unusable).
  bool add(const Node* parent, const Node* node);
  // The node the literal parent search finds for `id` with `last` as the
  // last parent (a node added before), or nullptr.
  Node* find(uint32_t id, const Node* last) const;

 private:
  static constexpr uint32_t kNoMark = 0xFFFFFFFFu;
  struct Mark {
    uint64_t label;
    uint32_t prev;
    uint32_t next;
  };
  struct Key {
    uint32_t id;
    uint32_t mark;  // the node's open mark
    uint32_t slot;  // the node's slot
  };
  struct KeyLess {
    const PreorderIndex* index;
    bool operator()(const Key& a, const Key& b) const {
      if (a.id != b.id) return a.id < b.id;
      return index->label(a.mark) < index->label(b.mark);
    }
  };
  using KeySet = std::set<Key, KeyLess, MemAllocator<Key>>;

  uint64_t label(uint32_t mark) const { return mark == kHead ? 0 : marks_[mark].label; }
  // A new mark just before `before` (kNoMark: at the end); kNoMark when
  // memory ran out.
  uint32_t insert_before(uint32_t before);
  // Spreads the labels around `mark` so that a gap opens after it; false
  // when the list is too long for the label space.
  bool relabel_after(uint32_t mark);
  bool add_key(const Node* node, uint32_t open);
  bool grow_marks();
  bool grow_slots(uint32_t slot);

  // A mark below every other, for searches from the start of an id.
  static constexpr uint32_t kHead = 0xFFFFFFFEu;

  const Store& store_;
  Mark* marks_ = nullptr;
  uint32_t mark_count_ = 0;
  uint32_t mark_cap_ = 0;
  uint32_t first_ = kNoMark;
  uint32_t last_ = kNoMark;
  // Per slot: the node's open and close marks (close: kNoMark for items).
  uint32_t* open_ = nullptr;
  uint32_t* close_ = nullptr;
  uint32_t slot_cap_ = 0;
  // Saved id -> slot of the first node in pre-order with it, with kMany
  // set for ids that several nodes have (all of them are in keys_).
  static constexpr uint32_t kMany = 0x80000000u;
  SavedIdIndex first_of_;
  std::unique_ptr<KeySet> keys_;
};

}  // namespace th

#endif  // TASKHISTORY_HISTORYFILE_PREORDER_INDEX_H
