// The tree of a store as a list, for tests that compare trees: every node
// in pre-order with its depth, its parent's place in the list and its
// packed record, read from the store's own structure, iteratively. And a
// byte string that tells two trees of the library's store apart exactly
// when they differ in shape, child order, kinds or packed records; node
// ids do not count there (a load gives every node a new one).
#ifndef TASKHISTORY_TESTS_UNIT_TREE_DUMP_H
#define TASKHISTORY_TESTS_UNIT_TREE_DUMP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tree/store.h"

namespace tree_dump {

constexpr size_t kNoParent = static_cast<size_t>(-1);

struct DumpedNode {
  NodeId id;
  NodeId parent_id;  // 0 for the root
  size_t parent;     // the parent's index in the list; kNoParent for the root
  size_t depth;      // 0 for the root
  int32_t kind;
  uint32_t saved_id;
  bool has_record;
  std::vector<uint8_t> record;  // the packed record; empty when there is none
};

// Every node of the store's tree in pre-order. The caller keeps the tree
// from changing meanwhile (holds its lock, or owns the store alone).
inline std::vector<DumpedNode> nodes(const th::Store& s) {
  std::vector<DumpedNode> out;
  std::unordered_map<uint32_t, size_t> index;  // slot -> place in out
  const th::Node* root = s.root();
  for (const th::Node* n = root; n != nullptr; n = s.next_preorder(n, root, true)) {
    const th::Node* p = n == root ? nullptr : s.parent_of(n);
    const size_t parent = p != nullptr ? index.at(p->self) : kNoParent;
    index[n->self] = out.size();
    DumpedNode d{n->id,
                 p != nullptr ? p->id : 0,
                 parent,
                 parent == kNoParent ? 0 : out[parent].depth + 1,
                 n->kind,
                 n->saved_id,
                 n->record != nullptr,
                 {}};
    if (n->record != nullptr) d.record.assign(n->record, n->record + n->record_size);
    out.push_back(std::move(d));
  }
  return out;
}

// "" when there is no store. For each node in pre-order: the pre-order
// number of its parent, its kind, its record length and bytes.
inline std::string tree_fingerprint() {
  th::Store* s = th::the_store();
  if (s == nullptr) return std::string();
  th::LockGuard guard(s->lock);
  std::string out = "T";
  for (const DumpedNode& d : nodes(*s)) {
    const uint32_t head[3] = {d.parent != kNoParent ? static_cast<uint32_t>(d.parent) : 0xFFFFFFFFu,
                              uint32_t(d.kind != 0), static_cast<uint32_t>(d.record.size())};
    out.append(reinterpret_cast<const char*>(head), sizeof head);
    out.append(reinterpret_cast<const char*>(d.record.data()), d.record.size());
  }
  return out;
}

}  // namespace tree_dump

#endif  // TASKHISTORY_TESTS_UNIT_TREE_DUMP_H
