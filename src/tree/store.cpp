// Node storage, ids, records and the store's lifecycle. The list editing,
// queries and reordering are in tree_ops.cpp.
#include "tree/store.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "platform/memory.h"
#include "test_hooks/node_ids.h"

namespace th {
namespace {

constexpr uint32_t kChunkNodes = 1024;

// Ids come from one counter for the whole process, so that even a store
// made after uninit does not hand out the ids of the previous one soon. The
// counter has a lock of its own: stores of tests that run side by side
// share it.
struct IdCounter {
  RecursiveLock lock;
  uint32_t next TH_GUARDED_BY(lock) = 1;
  // Until the counter has gone round once, every id it gives is new and
  // needs no look-up.
  bool wrapped TH_GUARDED_BY(lock) = false;
};

IdCounter& id_counter() {
  static IdCounter counter;
  return counter;
}

// The counter's next value, moved on by one; 0 and ffffffff are skipped
// (ffffffff reads as "no parent" in a saved file), and passing them marks
// the counter as gone round.
uint32_t take_counter_value(IdCounter& c) {
  LockGuard guard(c.lock);
  for (;;) {
    const uint32_t id = c.next++;
    if (id != 0 && id != kNoNodeId) return id;
    c.wrapped = true;
  }
}

bool counter_wrapped(IdCounter& c) {
  LockGuard guard(c.lock);
  return c.wrapped;
}

// The id table's key function. The table is used only by the store's own
// operations, which run with the store's lock held or on a store that no
// other thread reaches.
uint32_t node_id_of(const void* ctx, uint32_t slot) TH_NO_THREAD_SAFETY_ANALYSIS {
  return static_cast<const Store*>(ctx)->at(slot)->id;
}

// Moves the first `used` entries of the table of chunk pointers *table to
// a new one of `cap` entries, freeing the old. False, changing nothing,
// when the new table cannot be allocated.
template <typename Chunk>
bool grow_table(Chunk*** table, uint32_t used, uint32_t cap) {
  auto* grown = static_cast<Chunk**>(mem_alloc(sizeof(Chunk*) * cap));
  if (grown == nullptr) return false;
  for (uint32_t c = 0; c < used; ++c) grown[c] = (*table)[c];
  mem_free(*table);
  *table = grown;
  return true;
}

}  // namespace

Store::Store() : ids_(&node_id_of, this) {}

Store::~Store() {
  for (uint32_t c = 0; c < chunk_count_; ++c) {
    for (uint32_t i = 0; i < kChunkNodes; ++i) {
      if (chunks_[c][i].id != 0) records_.give_back(chunks_[c][i].record);
    }
    mem_free(chunks_[c]);
  }
  mem_free(chunks_);
}

Node* Store::at(uint32_t slot) const {
  if (slot == kNoSlot) return nullptr;
  return &chunks_[slot / kChunkNodes][slot % kChunkNodes];
}

Node* Store::lookup(NodeId id) const {
  if (id == 0) return nullptr;
  // Enumerating callers look up the child nth_child has just found: its
  // slot is at hand. A slot whose node has another id (or none, 0) is not
  // the one asked for, so the check holds whatever happened since.
  if (cursor_.slot != kNoSlot && at(cursor_.slot)->id == id) return at(cursor_.slot);
  const uint32_t slot = ids_.find(id);
  return slot == IdMap::kEmpty ? nullptr : at(slot);
}

bool Store::grow_pool() {
  if (chunk_count_ == chunk_cap_) {
    const uint32_t cap = chunk_cap_ ? chunk_cap_ * 2 : 16;
    if (!grow_table(&chunks_, chunk_count_, cap)) return false;
    chunk_cap_ = cap;
  }
  auto* chunk = static_cast<Node*>(mem_alloc(sizeof(Node) * kChunkNodes));
  if (chunk == nullptr) return false;
  const uint32_t base = chunk_count_ * kChunkNodes;
  for (uint32_t i = kChunkNodes; i-- > 0;) {
    Node* n = new (&chunk[i]) Node{};
    n->self = base + i;
    n->next = free_slot_;
    free_slot_ = base + i;
  }
  chunks_[chunk_count_++] = chunk;
  return true;
}

bool Store::reserve_nodes(uint32_t n) {
  record_bytes_known_ = false;
  const uint64_t total = uint64_t{ids_.size()} + n;
  return total <= 0xFFFFFFFFu && ids_.reserve(static_cast<uint32_t>(total));
}

NodeId Store::next_free_id() {
  IdCounter& counter = id_counter();
  for (;;) {
    const NodeId id = take_counter_value(counter);
    if (!counter_wrapped(counter) || ids_.find(id) == IdMap::kEmpty) return id;
  }
}

Node* Store::make_node(int32_t kind) {
  if (free_slot_ == kNoSlot && !grow_pool()) return nullptr;
  if (!ids_.reserve(ids_.size() + 1)) return nullptr;
  const uint32_t slot = free_slot_;
  Node* n = at(slot);
  free_slot_ = n->next;
  *n = Node{};
  n->kind = kind;
  n->self = slot;
  n->parent = n->prev = n->next = kNoSlot;
  n->id = next_free_id();
  ids_.insert(slot);         // cannot fail after reserve
  ids_.prefetch(n->id + 1);  // nodes are as a rule made in runs
  return n;
}

void Store::free_node(Node* n) {
  if (record_bytes_known_) record_bytes_ -= n->record_size;
  saves.record_dropped(n->self, n->record);
  n->record = nullptr;
  ids_.erase(n->id);
  n->id = 0;
  n->next = free_slot_;
  free_slot_ = n->self;
}

void Store::destroy_node(Node* top) {
  // Post-order without a stack: descend by taking the first child off the
  // list, free a node once it has no children left, then climb back up.
  Node* cur = top;
  for (;;) {
    if (cur->children.first != kNoSlot) {
      Node* child = at(cur->children.first);
      cur->children.first = child->next;
      cur = child;
      continue;
    }
    Node* up = (cur == top) ? nullptr : at(cur->parent);
    if (up != nullptr && !is_category(up->kind)) --below_item_links_;
    free_node(cur);
    if (up == nullptr) break;
    cur = up;
  }
  reshaped();
}

const uint8_t* Store::get_record(const Node* n, uint32_t* size) {
  if (size != nullptr) *size = n->record_size;
  return n->record;
}

void Store::set_record(Node* n, uint8_t* buf, uint32_t size, uint16_t fcs) {
  if (record_bytes_known_) record_bytes_ = record_bytes_ - n->record_size + size;
  saves.record_replaced(n->self, n->record, n->record_size, buf, size);
  n->record = buf;
  n->record_size = size;
  n->fcs = fcs;
}

void Store::replace_root(Node* new_root) {
  Node* old = root();
  if (old != nullptr) destroy_node(old);
  root_id = new_root->id;
  reshaped();
  record_bytes_known_ = false;
}

uint64_t Store::record_bytes() {
  if (!record_bytes_known_) {
    uint64_t total = 0;
    for (uint32_t c = 0; c < chunk_count_; ++c) {
      for (uint32_t i = 0; i < kChunkNodes; ++i) {
        if (chunks_[c][i].id != 0) total += chunks_[c][i].record_size;
      }
    }
    record_bytes_ = total;
    record_bytes_known_ = true;
  }
  return record_bytes_;
}

void Store::take_relaid_records(RecordPool& copies, const RecordCopy* by_slot, uint32_t slots) {
  // Taking the copies' chunks must not fail once a node points into them.
  if (!records_.can_adopt(copies)) return;
  bool whole = true;  // every record lies in `copies` so far
  const auto copy_into = [&](const uint8_t* record, uint32_t size) -> uint8_t* {
    if (!whole) return nullptr;
    uint8_t* c = copies.take_in_order(size);
    if (c == nullptr) {
      whole = false;
      return nullptr;
    }
    std::memcpy(c, record, size);
    return c;
  };
  const uint32_t all = pool_slots();
  for (uint32_t s = 0; s < all; ++s) {
    Node* n = at(s);
    uint8_t* copy = s < slots ? by_slot[s].copy : nullptr;
    if (n->id != 0 && n->record != nullptr) {
      uint8_t* held = n->record;
      if (copy != nullptr && held == by_slot[s].held) {
        n->record = copy;
        copy = nullptr;
      } else if (uint8_t* c = copy_into(held, n->record_size)) {
        n->record = c;
      } else {
        continue;
      }
      records_.give_back(held);
    }
    if (copy != nullptr) copies.give_back(copy);  // its node changed since
  }
  uint32_t changes = 0;
  SaveState::RecordChange* kept = saves.record_changes_to_move(&changes);
  for (uint32_t i = 0; i < changes; ++i) {
    if (uint8_t* c = copy_into(kept[i].saved, at(kept[i].slot)->record_size)) {
      records_.give_back(kept[i].saved);
      kept[i].saved = c;
    }
  }
  if (whole) {
    records_.swap(copies);
  } else {
    records_.adopt(copies);
  }
}

uint32_t Store::pool_slots() const { return chunk_count_ * kChunkNodes; }

bool Store::in_subtree(const Node* ancestor, const Node* n) const {
  for (const Node* x = n; x != nullptr; x = parent_of(x)) {
    if (x == ancestor) return true;
  }
  return false;
}

Node* Store::next_preorder(const Node* n, const Node* top, bool descend) const {
  if (descend && n->children.first != kNoSlot) return first_child(n);
  for (const Node* x = n; x != nullptr && x != top; x = parent_of(x)) {
    if (x->next != kNoSlot) return next_sibling(x);
  }
  return nullptr;
}

void create_store(Store** slot) {
  if (*slot != nullptr) return;
  void* mem = mem_alloc(sizeof(Store));
  if (mem == nullptr) return;
  Store* s = new (mem) Store();
  NodeId root_id = 0;
  {
    LockGuard guard(s->lock);
    Node* root = s->make_node(kCategoryKind);
    if (root != nullptr) root_id = s->root_id = root->id;
  }
  if (root_id == 0) {
    s->~Store();
    mem_free(mem);
    return;
  }
  *slot = s;
}

void destroy_store(Store** slot) {
  Store* s = *slot;
  if (s == nullptr) return;
  *slot = nullptr;
  s->~Store();
  mem_free(s);
}

Store*& the_store() {
  static Store* store = nullptr;
  return store;
}

}  // namespace th

namespace th {

NodeIdCounter exchange_node_id_counter_for_testing(NodeIdCounter state) {
  IdCounter& c = id_counter();
  LockGuard guard(c.lock);
  const NodeIdCounter old{c.next, c.wrapped};
  c.next = state.next;
  c.wrapped = state.wrapped;
  return old;
}

}  // namespace th
