// Node storage, ids, records and the store's lifecycle. The list editing,
// queries and reordering are in tree_ops.cpp.
#include "tree/store.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/memory.h"
#include "test_hooks/node_ids.h"

namespace th {
namespace {

constexpr uint32_t kChunkNodes = 1024;
constexpr uint32_t kNoBlock = 0xFFFFFFFFu;  // a slot whose node the save did not write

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
  forget_record_changes();
  end_pins();
  std::free(changes_);
  for (uint32_t c = 0; c < place_chunks_; ++c) mem_free(places_[c]);
  mem_free(places_);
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
    n->id = 0;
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
  n->record = nullptr;
  n->kind = kind;
  n->record_size = 0;
  n->saved_id = 0;
  n->category_count = 0;
  n->self = slot;
  n->parent = n->prev = n->next = kNoSlot;
  n->id = next_free_id();
  ids_.insert(slot);         // cannot fail after reserve
  ids_.prefetch(n->id + 1);  // nodes are as a rule made in runs
  return n;
}

void Store::free_node(Node* n) {
  if (record_bytes_known_) record_bytes_ -= n->record_size;
  release_record(n->self, n->record, false);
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
  ++epoch_;
}

const uint8_t* Store::get_record(const Node* n, uint32_t* size) {
  if (size != nullptr) *size = n->record_size;
  return n->record;
}

void Store::set_record(Node* n, uint8_t* buf, uint32_t size, uint16_t fcs) {
  if (record_bytes_known_) record_bytes_ = record_bytes_ - n->record_size + size;
  if (size != n->record_size) places_epoch_ = noting_epoch_ = 0;  // the blocks behind it moved
  if (note_record_change(n, buf, size)) {
    // The change list holds the old record now; it keeps it alive for a
    // save that reads it.
    if (n->self < pin_slots_) pinned_[n->self / 32] &= ~(uint32_t{1} << n->self % 32);
  } else {
    release_record(n->self, n->record, false);
  }
  n->record = buf;
  n->record_size = size;
  n->fcs = fcs;
}

void Store::replace_root(Node* new_root) {
  Node* old = root();
  if (old != nullptr) destroy_node(old);
  root_id = new_root->id;
  ++epoch_;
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

bool Store::note_record_change(const Node* n, const uint8_t* buf, uint32_t size) {
  if (changed_beyond_records()) {
    forget_record_changes();  // the next save writes everything anyway
    return false;
  }
  if (n->record == nullptr || buf == nullptr || size != n->record_size || size == 0) {
    changes_overflowed_ = true;
    forget_record_changes();
    return false;
  }
  for (uint32_t i = 0; i < change_count_; ++i) {
    if (changes_[i].slot == n->self) return false;  // the saved record is kept already
  }
  if (changes_ == nullptr) {
    changes_ = static_cast<RecordChange*>(std::malloc(sizeof(RecordChange) * kMaxRecordChanges));
  }
  if (changes_ == nullptr || change_count_ == kMaxRecordChanges) {
    changes_overflowed_ = true;
    forget_record_changes();
    return false;
  }
  changes_[change_count_++] = RecordChange{n->self, n->record};
  return true;
}

void Store::forget_record_changes() {
  for (uint32_t i = 0; i < change_count_; ++i)
    release_record(changes_[i].slot, changes_[i].saved, true);
  change_count_ = 0;
}

void Store::release_record(uint32_t slot, uint8_t* record, bool from_changes) {
  if (record == nullptr) return;
  if (pinned_ != nullptr) {
    bool keep = from_changes;
    if (!from_changes && slot < pin_slots_) {
      uint32_t& bits = pinned_[slot / 32];
      const uint32_t bit = uint32_t{1} << slot % 32;
      keep = (bits & bit) != 0;
      bits &= ~bit;
    }
    // begin_pins made room for every record that can come here: each
    // pinned one once, and the change list's, filled at most twice while
    // pins last (it is dropped on overflow and then stays empty). Were
    // the room ever short, the record would be left unfreed rather than
    // freed under a save that reads it.
    if (keep) {
      if (kept_count_ < kept_cap_) kept_[kept_count_++] = record;
      return;
    }
  }
  records_.give_back(record);
}

bool Store::begin_pins(uint32_t most) {
  end_pins();
  const uint32_t slots = chunk_count_ * kChunkNodes;
  const uint64_t cap = uint64_t{most} + 2 * uint64_t{kMaxRecordChanges};
  if (cap > UINT32_MAX || cap > SIZE_MAX / sizeof(uint8_t*)) return false;
  auto* bits = static_cast<uint32_t*>(mem_alloc((size_t{slots} / 32 + 1) * sizeof(uint32_t)));
  auto* kept = static_cast<uint8_t**>(mem_alloc(static_cast<size_t>(cap) * sizeof(uint8_t*)));
  if (bits == nullptr || kept == nullptr) {
    mem_free(bits);
    mem_free(kept);
    return false;
  }
  std::memset(bits, 0, (size_t{slots} / 32 + 1) * sizeof(uint32_t));
  pinned_ = bits;
  pin_slots_ = slots;
  kept_ = kept;
  kept_count_ = 0;
  kept_cap_ = static_cast<uint32_t>(cap);
  return true;
}

bool Store::pin_more(uint32_t more) {
  if (pinned_ == nullptr) return begin_pins(more);
  const uint64_t cap = uint64_t{kept_cap_} + more;
  if (cap > UINT32_MAX || cap > SIZE_MAX / sizeof(uint8_t*)) return false;
  auto* kept = static_cast<uint8_t**>(mem_alloc(static_cast<size_t>(cap) * sizeof(uint8_t*)));
  if (kept == nullptr) return false;
  for (uint32_t i = 0; i < kept_count_; ++i) kept[i] = kept_[i];
  mem_free(kept_);
  kept_ = kept;
  kept_cap_ = static_cast<uint32_t>(cap);
  return true;
}

void Store::pin(const Node* n) {
  if (n->self < pin_slots_) pinned_[n->self / 32] |= uint32_t{1} << n->self % 32;
}

void Store::end_pins() {
  if (pinned_ == nullptr) return;
  for (uint32_t i = 0; i < kept_count_; ++i) records_.give_back(kept_[i]);
  mem_free(kept_);
  mem_free(pinned_);
  pinned_ = nullptr;
  kept_ = nullptr;
  pin_slots_ = kept_count_ = kept_cap_ = 0;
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
  for (uint32_t i = 0; i < change_count_; ++i) {
    uint8_t* saved = changes_[i].saved;
    if (uint8_t* c = copy_into(saved, at(changes_[i].slot)->record_size)) {
      changes_[i].saved = c;
      records_.give_back(saved);
    }
  }
  if (whole) {
    records_.swap(copies);
  } else {
    records_.adopt(copies);
  }
}

void Store::mark_saved() {
  forget_record_changes();
  saved_epoch_ = epoch_;
  changes_overflowed_ = false;
}

// One slot's place in 12 bytes, so that noting it in a save's walk (which
// meets the slots in tree order, not in slot order) touches one line of
// the cache, seldom two.
struct Store::PlaceChunk {
  struct Place {
    uint32_t block;  // kNoBlock: not written
    uint32_t offset_low;
    uint32_t offset_high;
  } at[kChunkNodes];
};

bool Store::begin_places() {
  places_epoch_ = noting_epoch_ = 0;
  if (place_cap_ < chunk_count_) {
    if (!grow_table(&places_, place_chunks_, chunk_cap_)) return false;
    place_cap_ = chunk_cap_;
  }
  while (place_chunks_ < chunk_count_) {
    auto* chunk = static_cast<PlaceChunk*>(mem_alloc(sizeof(PlaceChunk)));
    if (chunk == nullptr) return false;
    places_[place_chunks_++] = chunk;
  }
  noting_epoch_ = epoch_;
  return true;
}

void Store::clear_places() {
  for (uint32_t c = 0; c < place_chunks_; ++c) {
    for (PlaceChunk::Place& p : places_[c]->at) p.block = kNoBlock;
  }
}

void Store::note_place(uint32_t slot, uint32_t block, uint64_t offset) {
  places_[slot / kChunkNodes]->at[slot % kChunkNodes] = {block, static_cast<uint32_t>(offset),
                                                         static_cast<uint32_t>(offset >> 32)};
}

void Store::end_places(uint32_t blocks, uint64_t length) {
  places_epoch_ = noting_epoch_;
  noting_epoch_ = 0;
  place_blocks_ = blocks;
  place_length_ = length;
}

uint32_t Store::pool_slots() const { return chunk_count_ * kChunkNodes; }

bool Store::places_known(uint32_t* blocks, uint64_t* length) const {
  if (places_epoch_ != epoch_) return false;
  *blocks = place_blocks_;
  *length = place_length_;
  return true;
}

bool Store::place_of(const Node* n, uint32_t* block, uint64_t* offset) const {
  if (places_epoch_ != epoch_ || n->self / kChunkNodes >= place_chunks_) return false;
  const PlaceChunk::Place& p = places_[n->self / kChunkNodes]->at[n->self % kChunkNodes];
  *block = p.block;
  *offset = uint64_t{p.offset_high} << 32 | p.offset_low;
  return *block != kNoBlock;
}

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
    Node* root = s->make_node(0);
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
