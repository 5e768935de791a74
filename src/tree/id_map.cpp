#include "tree/id_map.h"

#include <cstring>

#include "platform/memory.h"

namespace th {

IdMap::~IdMap() { mem_free(table_); }

namespace {

constexpr uint32_t kMinCapacity = 16;
// Slot values are below kEmpty, and so is every position.
constexpr uint64_t kMaxCapacity = 0xFFFFFFF0u;

// The capacity that keeps n entries at a load of at most 4/5.
uint64_t capacity_for(uint64_t n) { return n + n / 4 + 1; }

}  // namespace

uint32_t IdMap::find(uint32_t key) const {
  if (size_ == 0) return kEmpty;
  for (uint32_t i = home(key);; i = after(i)) {
    const uint32_t slot = table_[i];
    if (slot == kEmpty) return kEmpty;
    if (key_(ctx_, slot) == key) return slot;
  }
}

bool IdMap::rehash(uint32_t new_cap) {
  auto* fresh = static_cast<uint32_t*>(mem_alloc(size_t{new_cap} * sizeof(uint32_t)));
  if (fresh == nullptr) return false;
  std::memset(fresh, 0xFF, size_t{new_cap} * sizeof(uint32_t));
  uint32_t* old = table_;
  const uint32_t old_cap = cap_;
  table_ = fresh;
  cap_ = new_cap;
  for (uint32_t j = 0; j < old_cap; ++j) {
    if (old[j] == kEmpty) continue;
    uint32_t i = home(key_(ctx_, old[j]));
    while (table_[i] != kEmpty) i = after(i);
    table_[i] = old[j];
  }
  mem_free(old);
  return true;
}

bool IdMap::reserve(uint32_t n) {
  const uint64_t needed = capacity_for(n);
  if (needed <= cap_) return true;
  // Grow by half at least, so that growing one entry at a time costs
  // constant amortised time.
  uint64_t cap = uint64_t{cap_} + cap_ / 2;
  if (cap < needed) cap = needed;
  if (cap < kMinCapacity) cap = kMinCapacity;
  if (cap > kMaxCapacity) cap = kMaxCapacity;
  return needed <= cap && rehash(static_cast<uint32_t>(cap));
}

bool IdMap::insert(uint32_t slot) {
  if (!reserve(size_ + 1)) return false;
  uint32_t i = home(key_(ctx_, slot));
  while (table_[i] != kEmpty) i = after(i);
  table_[i] = slot;
  ++size_;
  return true;
}

void IdMap::erase(uint32_t key) {
  if (size_ == 0) return;
  uint32_t i = home(key);
  while (table_[i] != kEmpty && key_(ctx_, table_[i]) != key) i = after(i);
  if (table_[i] == kEmpty) return;
  // Backward-shift deletion: pull later entries of the probe run into the
  // hole when their home position allows it, so lookups never need
  // tombstones.
  uint32_t hole = i;
  for (uint32_t j = after(i); table_[j] != kEmpty; j = after(j)) {
    const uint32_t h = home(key_(ctx_, table_[j]));
    const bool movable = (hole <= j) ? (h <= hole || h > j) : (h <= hole && h > j);
    if (movable) {
      table_[hole] = table_[j];
      hole = j;
    }
  }
  table_[hole] = kEmpty;
  --size_;
}

}  // namespace th
