// Editing, queries and reordering of child lists.
#include <algorithm>

#include "platform/memory.h"
#include "tree/store.h"

namespace th {
namespace {

// Maintains each node's child list as a doubly linked chain of pool slots and answers queries over
// it. Inserting and unlinking keep the links, the entry count, the category count and the
// store-wide count of links below items in step, and the queries rely on these instead of
// recounting. Every change of a list ends in reshaped(), which moves the epoch on and so
// invalidates the cursor that nth_child leaves behind. The caller must hold the store's lock
// throughout.
bool of_kind(const Node* n, bool want_category) { return is_category(n->kind) == want_category; }

// Items have no counter of their own: with 5 entries of which 2 are categories, the items number
// 3. The unsigned subtraction needs category_count never to exceed the list's count.
uint32_t count_of_kind(const Node* n, bool want_category) {
  const uint32_t cats = static_cast<uint32_t>(n->category_count);
  return want_category ? cats : n->children.count - cats;
}

}  // namespace

NodeId Store::insert_child(Node* parent, Node* child) {
  ChildList& list = parent->children;
  child->parent = parent->self;
  child->prev = list.last;
  child->next = kNoSlot;
  if (list.last == kNoSlot) {
    list.first = child->self;
  } else {
    at(list.last)->next = child->self;
  }
  list.last = child->self;
  ++list.count;
  if (is_category(child->kind)) atomic_increment(&parent->category_count);
  // Counts links, not item parents: an item with three children adds three. tree_parent takes its
  // short way only while this is zero.
  if (!is_category(parent->kind)) ++below_item_links_;
  reshaped();
  return parent->id;
}

// Does not check that child is in parent's list; both callers compare the parent slot first.
void Store::unlink(Node* parent, Node* child) {
  ChildList& list = parent->children;
  if (child->prev == kNoSlot) {
    list.first = child->next;
  } else {
    at(child->prev)->next = child->next;
  }
  if (child->next == kNoSlot) {
    list.last = child->prev;
  } else {
    at(child->next)->prev = child->prev;
  }
  --list.count;
  if (is_category(child->kind)) atomic_decrement(&parent->category_count);
  if (!is_category(parent->kind)) --below_item_links_;
  child->parent = child->prev = child->next = kNoSlot;
  reshaped();
}

TreeEdit Store::detach_child(Node* parent, NodeId child) {
  Node* c = lookup(child);
  // The parent link proves membership, so the list need not be scanned.
  if (c == nullptr || c->parent != parent->self) return TreeEdit::kNotAChild;
  unlink(parent, c);
  return TreeEdit::kDone;
}

TreeEdit Store::remove_child(Node* parent, NodeId child) {
  Node* c = lookup(child);
  if (c == nullptr || c->parent != parent->self) return TreeEdit::kNotAChild;
  unlink(parent, c);
  destroy_node(c);
  return TreeEdit::kDone;
}

void Store::clear_children(Node* n) {
  for (Node* c = first_child(n); c != nullptr;) {
    // Read before destroy_node, because the node's links are cleared and the node is gone
    // afterwards.
    Node* next = next_sibling(c);
    if (!is_category(n->kind)) --below_item_links_;
    // Siblings are not patched as in unlink, since the whole list is reset after the loop.
    c->parent = c->prev = c->next = kNoSlot;
    destroy_node(c);
    c = next;
  }
  n->children = ChildList{};
  n->category_count = 0;
  reshaped();
}

// Climbs from the target instead of searching downwards. The kind of start itself is not tested,
// so start may be an item; a climb that runs past the top returns 0.
NodeId Store::find_parent(Node* start, NodeId target) const {
  const Node* t = lookup(target);
  if (t == nullptr || t == start) return 0;
  Node* parent = parent_of(t);
  // A depth-first search from start walks start's own list and, below it,
  // the lists of categories only: every node between the parent and start
  // must be a category for the search to reach the target.
  for (const Node* x = parent; x != start; x = parent_of(x)) {
    if (x == nullptr || !is_category(x->kind)) return 0;
  }
  return parent->id;
}

NodeId Store::tree_parent(NodeId target) const {
  if (below_item_links_ != 0) return find_parent(root(), target);
  // Every parent is a category, so the search from the root reaches every
  // node of its tree: the parent is the answer.
  const Node* t = lookup(target);
  if (t == nullptr || t->id == root_id) return 0;
  const Node* parent = parent_of(t);
  return parent != nullptr ? parent->id : 0;
}

NodeId Store::nth_child(Node* n, ChildKind kind, uint32_t index) {
  const bool want_category = kind == ChildKind::kCategories;
  if (index >= n->children.count || index >= count_of_kind(n, want_category)) return 0;
  Node* c = nullptr;
  uint32_t k = 0;
  // The cursor only helps forwards: left at index 4, a request for 6 takes two steps, while one
  // for 3 walks again from the first child.
  const bool cursor_hit = cursor_.epoch == epoch_ && cursor_.parent == n->self &&
                          cursor_.kind == kind && cursor_.index <= index;
  if (cursor_hit) {
    c = at(cursor_.slot);
    k = cursor_.index;
  } else {
    c = first_child(n);
    while (c != nullptr && !of_kind(c, want_category)) c = next_sibling(c);
  }
  while (c != nullptr && k < index) {
    c = next_sibling(c);
    while (c != nullptr && !of_kind(c, want_category)) c = next_sibling(c);
    ++k;
  }
  if (c == nullptr) return 0;
  cursor_ = Cursor{epoch_, n->self, kind, index, c->self};
  return c->id;
}

uint32_t Store::child_counts(Node* n, uint32_t* items, uint32_t* categories) const {
  const uint32_t total = n->children.count;
  const uint32_t cats = static_cast<uint32_t>(n->category_count);
  if (categories != nullptr) *categories = cats;
  if (items != nullptr) *items = total - cats;
  return total;
}

namespace {

// Temporary array from the library's allocator, released on every way out.
struct TempSlots {
  explicit TempSlots(uint32_t n) : p(static_cast<uint32_t*>(mem_alloc(sizeof(uint32_t) * n))) {}
  ~TempSlots() { mem_free(p); }
  TempSlots(const TempSlots&) = delete;
  TempSlots& operator=(const TempSlots&) = delete;
  uint32_t* p;
};

}  // namespace

TreeEdit Store::reorder_children(Node* n, ChildKind kind, const NodeId* order) {
  const bool want_category = kind == ChildKind::kCategories;
  const uint32_t k = count_of_kind(n, want_category);
  if (k == 0) return TreeEdit::kDone;
  if (order == nullptr) return TreeEdit::kWrongOrder;
  // Both arrays are obtained before any link changes, so a failure leaves the list intact. The
  // second holds children of both kinds.
  TempSlots ids(k), all(n->children.count);
  if (ids.p == nullptr || all.p == nullptr) return TreeEdit::kNoMemory;
  for (uint32_t i = 0; i < k; ++i) {
    const Node* c = lookup(order[i]);
    if (c == nullptr || c->parent != n->self || !of_kind(c, want_category)) {
      return TreeEdit::kWrongOrder;
    }
    ids.p[i] = order[i];
  }
  // Sorting a copy brings duplicates together and leaves order readable for the next pass. With k
  // valid, distinct entries, no child of the kind can be missing.
  std::sort(ids.p, ids.p + k);
  if (std::adjacent_find(ids.p, ids.p + k) != ids.p + k) return TreeEdit::kWrongOrder;
  // The array names exactly the k children of the kind: fill their places
  // in list order from it, then relink the list in the new order.
  uint32_t count = 0, j = 0;
  // For the list A, x, B with categories A and B, the order B, A yields B, x, A. Links are
  // rewritten only in the later loop, because this walk still follows the old ones.
  for (Node* c = first_child(n); c != nullptr; c = next_sibling(c)) {
    all.p[count++] = of_kind(c, want_category) ? lookup(order[j++])->self : c->self;
  }
  for (uint32_t i = 0; i < count; ++i) {
    Node* c = at(all.p[i]);
    c->prev = i == 0 ? kNoSlot : all.p[i - 1];
    c->next = i + 1 == count ? kNoSlot : all.p[i + 1];
  }
  // Since k is at least 1 here, count is too, and both ends exist.
  n->children.first = all.p[0];
  n->children.last = all.p[count - 1];
  reshaped();
  return TreeEdit::kDone;
}

}  // namespace th
