// A byte string that tells two trees of the library's store apart exactly
// when they differ in shape, child order, kinds or packed records; node
// ids do not count (a load gives every node a new one). Read under
// lock from the store's own structure, iteratively.
#ifndef TASKHISTORY_TESTS_UNIT_FINGERPRINT_H
#define TASKHISTORY_TESTS_UNIT_FINGERPRINT_H

#include <cstdint>
#include <string>
#include <unordered_map>

#include "tree/store.h"

namespace tree_dump {

// "" when there is no store. For each node in pre-order: the pre-order
// number of its parent, its kind, its record length and bytes.
inline std::string tree_fingerprint() {
  th::Store* s = th::the_store();
  if (s == nullptr) return std::string();
  th::LockGuard guard(s->lock);
  std::string out = "T";
  std::unordered_map<uint32_t, uint32_t> order;  // slot -> pre-order number
  const th::Node* root = s->root();
  uint32_t next = 0;
  for (const th::Node* n = root; n != nullptr; n = s->next_preorder(n, root, true)) {
    order[n->self] = next++;
    const th::Node* p = s->parent_of(n);
    const uint32_t head[3] = {p != nullptr ? order[p->self] : 0xFFFFFFFFu,
                              uint32_t(n->kind != 0), n->record_size};
    out.append(reinterpret_cast<const char*>(head), sizeof head);
    if (n->record != nullptr) out.append(reinterpret_cast<const char*>(n->record), n->record_size);
  }
  return out;
}

}  // namespace tree_dump

#endif  // TASKHISTORY_TESTS_UNIT_FINGERPRINT_H
