// The pre-order index of the parent search: marks in a labelled list, and
// the ordered set of nodes whose saved id repeats.
#include "historyfile/preorder_index.h"

#include <cstring>
#include <new>

namespace th {
namespace {

// Labels lie in [1, kTop); 0 is the head's.
constexpr unsigned kLabelBits = 62;
// Stands in as the upper bound when a mark goes at the end of the list, so the first mark lands
// halfway, at 2^61.
constexpr uint64_t kTop = uint64_t{1} << kLabelBits;
// A range of 2^i labels may hold at most (2 / kDensity)^i marks before it
// is spread over a larger one (kDensity between 1 and 2).
constexpr double kDensity = 1.4;

}  // namespace

template <typename T>
T* MemAllocator<T>::allocate(size_t n) {
  // Checked before the multiplication below, which could otherwise wrap round and give a block too
  // small for n elements.
  if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
  void* p = mem_alloc(n * sizeof(T));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<T*>(p);
}

PreorderIndex::PreorderIndex(const Store& store) : store_(store) {}

PreorderIndex::~PreorderIndex() {
  keys_.reset();
  mem_free(marks_);
  mem_free(open_);
  mem_free(close_);
}

bool PreorderIndex::grow_marks() {
  const uint64_t cap = mark_cap_ == 0 ? 1024 : uint64_t{mark_cap_} * 2;
  // Mark numbers must stay below kHead and kNoMark, which are reserved values of the same type.
  if (cap >= kHead) return false;
  auto* fresh = static_cast<Mark*>(mem_alloc(static_cast<size_t>(cap) * sizeof(Mark)));
  if (fresh == nullptr) return false;
  if (mark_count_ != 0) std::memcpy(fresh, marks_, size_t{mark_count_} * sizeof(Mark));
  mem_free(marks_);
  marks_ = fresh;
  mark_cap_ = static_cast<uint32_t>(cap);
  return true;
}

bool PreorderIndex::grow_slots(uint32_t slot) {
  uint64_t cap = slot_cap_ == 0 ? 1024 : uint64_t{slot_cap_};
  while (cap <= slot) cap *= 2;
  // Bit 31 of a slot number is kMany in first_of_, so slots from 2^31 up are refused. Slot 5000
  // takes a first capacity of 1024 to 8192.
  if (cap > kMany) cap = kMany;
  if (slot >= cap) return false;
  const size_t bytes = static_cast<size_t>(cap) * sizeof(uint32_t);
  auto* open = static_cast<uint32_t*>(mem_alloc(bytes));
  auto* close = static_cast<uint32_t*>(mem_alloc(bytes));
  if (open == nullptr || close == nullptr) {
    mem_free(open);
    mem_free(close);
    return false;
  }
  // Filling with 0xFF bytes makes each entry kNoMark. add writes a close mark for categories
  // alone, so an item's entry keeps this value, which find tests.
  std::memset(open, 0xFF, bytes);
  std::memset(close, 0xFF, bytes);
  if (slot_cap_ != 0) {
    std::memcpy(open, open_, size_t{slot_cap_} * sizeof(uint32_t));
    std::memcpy(close, close_, size_t{slot_cap_} * sizeof(uint32_t));
  }
  mem_free(open_);
  mem_free(close_);
  open_ = open;
  close_ = close;
  slot_cap_ = static_cast<uint32_t>(cap);
  return true;
}

bool PreorderIndex::reserve(uint32_t n) {
  if (!first_of_.reserve(n)) return false;
  // Two marks a node, as if all were categories: n = 3000 needs 6000 and gets 8192. The per-slot
  // arrays are not reserved here; add grows them.
  while (uint64_t{mark_cap_} < uint64_t{n} * 2) {
    if (!grow_marks()) return false;
  }
  return true;
}

// Changes labels but not their order, so the keys in keys_, which compare by label, stay correctly
// sorted. With marks at 9 and 10 and no others below 16, ranges of 2, 4 and 8 labels are too
// dense. The range 0 to 15 allows about 4.16, so gap is 16 / 3 = 5 and the labels become 5 and 10.
bool PreorderIndex::relabel_after(uint32_t mark) {
  // Widen the range around the mark until it is sparse enough, then
  // spread its marks evenly over it.
  uint32_t lo = mark;  // first and last mark of the range so far
  uint32_t hi = mark;
  uint64_t count = 1;
  double allowed = 1.0;
  for (unsigned bits = 1; bits <= kLabelBits; ++bits) {
    allowed *= 2.0 / kDensity;
    const uint64_t size = uint64_t{1} << bits;
    // Clearing the low bits gives aligned ranges that nest, so lo and hi move outwards only and
    // each mark is counted once.
    const uint64_t base = marks_[mark].label & ~(size - 1);
    while (marks_[lo].prev != kNoMark && marks_[marks_[lo].prev].label >= base) {
      lo = marks_[lo].prev;
      ++count;
    }
    while (marks_[hi].next != kNoMark && marks_[marks_[hi].next].label - base < size) {
      hi = marks_[hi].next;
      ++count;
    }
    // Room for one more mark after each of them.
    if (static_cast<double>(count + 1) > allowed || size / (count + 1) < 2) continue;
    const uint64_t gap = size / (count + 1);
    // Label 0 belongs to the head, so a range starting at 0 begins one gap in. The last label
    // still ends at least one gap short of the range's end.
    uint64_t next_label = base == 0 ? gap : base;
    for (uint32_t m = lo;; m = marks_[m].next) {
      marks_[m].label = next_label;
      next_label += gap;
      if (m == hi) break;
    }
    return true;
  }
  return false;
}

uint32_t PreorderIndex::insert_before(uint32_t before) {
  if (mark_count_ == mark_cap_ && !grow_marks()) return kNoMark;
  const uint32_t after = before == kNoMark ? last_ : marks_[before].prev;
  // Lambdas rather than stored values, because relabelling changes the labels between the test and
  // the midpoint.
  auto gap_low = [&] { return after == kNoMark ? 0 : marks_[after].label; };
  auto gap_high = [&] { return before == kNoMark ? kTop : marks_[before].label; };
  // A gap below 2 has no whole number strictly between its ends.
  if (gap_high() - gap_low() < 2) {
    if (after == kNoMark || !relabel_after(after)) return kNoMark;
  }
  const uint32_t m = mark_count_++;
  marks_[m] = Mark{gap_low() + (gap_high() - gap_low()) / 2, after, before};
  if (after == kNoMark) {
    first_ = m;
  } else {
    marks_[after].next = m;
  }
  if (before == kNoMark) {
    last_ = m;
  } else {
    marks_[before].prev = m;
  }
  return m;
}

bool PreorderIndex::add_key(const Node* node, uint32_t open) {
  const uint32_t id = node->saved_id;
  const Insertion added = first_of_.add(id, node->self);
  if (added == Insertion::kNoMemory) return false;
  if (added == Insertion::kStored) return true;
  uint32_t first = first_of_.find(id);
  try {
    if (!keys_) keys_.reset(new KeySet(KeyLess{this}));
    // First repeat of this id: the earlier node was known to first_of_ alone and must join the set
    // too, or find would miss it inside a subtree.
    if ((first & kMany) == 0) {
      keys_->insert(Key{id, open_[first], first});
      first |= kMany;
    }
    keys_->insert(Key{id, open, node->self});
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The new node may come before the first one so far in pre-order.
  const uint32_t first_slot = first & ~kMany;
  // This happens when a category early in the tree gets a child after a later category already got
  // one with the same id.
  if (label(open) < label(open_[first_slot])) first = node->self | kMany;
  first_of_.replace(id, first);
  return true;
}

bool PreorderIndex::add(const Node* parent, const Node* node) {
  const uint32_t slot = node->self;
  if (slot >= slot_cap_ && !grow_slots(slot)) return false;
  // The parent must be a category: an item's kNoMark here would put the node at the end of the
  // list, outside its parent.
  const uint32_t before = parent == nullptr ? kNoMark : close_[parent->self];
  const uint32_t open = insert_before(before);
  if (open == kNoMark) return false;
  open_[slot] = open;
  if (is_category(node->kind)) {
    // Inserted before the same mark as the open one, so it falls just after it. A root gets 2^61
    // and 3 * 2^60; its first child then opens between them, at 5 * 2^59.
    const uint32_t close = insert_before(before);
    if (close == kNoMark) return false;
    close_[slot] = close;
  }
  return add_key(node, open);
}

Node* PreorderIndex::find(uint32_t id, const Node* last) const {
  store_.lock.assert_held();
  if (last->saved_id == id) return const_cast<Node*>(last);  // the first node of its subtree
  const uint32_t first = first_of_.find(id);
  if (first == SavedIdIndex::kNone) return nullptr;
  // With a single holder of the id, it is the answer whether it lies below `last` or elsewhere.
  if ((first & kMany) == 0) return store_.at(first);
  const uint32_t close = close_[last->self];
  if (close != kNoMark) {
    // `last` itself does not have this id, so the key found, if it has the id, opens after `last`;
    // opening before its close mark then puts it in the subtree. The slot in the search key is not
    // compared. keys_ exists here, since kMany is set only after the set is made.
    const auto it = keys_->lower_bound(Key{id, open_[last->self], 0});
    if (it != keys_->end() && it->id == id && label(it->mark) < label(close)) {
      return store_.at(it->slot);
    }
  }
  return store_.at(first & ~kMany);
}

}  // namespace th
