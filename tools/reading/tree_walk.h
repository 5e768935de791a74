// Walks over a history's tree in pre-order, with an explicit stack (no
// recursion on depth): the tree a host holds after init (walk_tree), or
// the tree that loading the file builds, from its scan (walk_saved_tree).
#ifndef TASKHIST_TREE_WALK_H
#define TASKHIST_TREE_WALK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "reading/history.h"
#include "text/record_fields.h"

namespace taskhist {

// One node met by walk_tree. The record is valid only during the call.
struct VisitedNode {
  NodeId id;
  size_t depth;  // 0 for the root
  const Record* record;
  const std::vector<std::string>* keys;  // category keys from below the root to the parent
  uint32_t sub_category_count;           // categories only
  uint32_t item_count;
  // walk_saved_tree: the node's block in the scan (nullptr for a root
  // the library makes without one, and in walk_tree).
  const ScannedBlock* block = nullptr;
};

class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  virtual void enter(const VisitedNode& node) = 0;        // every node, pre-order
  virtual void leave(const VisitedNode& /*category*/) {}  // after a category's children
};

// Walks the tree that a host holds after init, from the root in pre-order,
// with an explicit stack (no recursion on depth), through get_root_info,
// get_category_info and get_item_info. The exports enumerate
// sub-categories and items apart; the order in which they stand among each
// other comes from the scan of the loaded file (blocks in file order).
// Where the scan does not match the tree (or there is none), categories
// come before items. Returns the number of nodes visited.
uint64_t walk_tree(const History& history, TreeVisitor& visitor);

// Walks the tree that loading the source's file builds, from its scan,
// in pre-order and file order, with an explicit stack (records the scan
// did not keep are read again from the file, which throws ToolError when
// it changed meanwhile): the same nodes, records (older formats converted) and order that
// the exports give after init. A file without a block shows the root
// record the library makes for it (without a uid, which the library makes
// afresh on each load). Returns the number of nodes visited.
uint64_t walk_saved_tree(const HistorySource& source, TreeVisitor& visitor);

}  // namespace taskhist

#endif  // TASKHIST_TREE_WALK_H
