#include "tree/id_map.h"

#include <cstring>

#include "platform/memory.h"

namespace th {

IdMap::~IdMap() { mem_free(table_); }

void IdMap::clear() {
  mem_free(table_);
  table_ = nullptr;
  bits_ = 0;
  shift_ = 32;
  size_ = 0;
}

uint32_t IdMap::find(uint32_t key) const {
  if (size_ == 0) return kEmpty;
  const uint32_t mask = (1u << bits_) - 1;
  for (uint32_t i = home(key);; i = (i + 1) & mask) {
    const uint32_t slot = table_[i];
    if (slot == kEmpty) return kEmpty;
    if (key_(ctx_, slot) == key) return slot;
  }
}

bool IdMap::rehash(uint32_t new_bits) {
  const size_t cap = size_t{1} << new_bits;
  auto* fresh = static_cast<uint32_t*>(mem_alloc(cap * sizeof(uint32_t)));
  if (fresh == nullptr) return false;
  std::memset(fresh, 0xFF, cap * sizeof(uint32_t));
  uint32_t* old = table_;
  const size_t old_cap = bits_ ? size_t{1} << bits_ : 0;
  table_ = fresh;
  bits_ = new_bits;
  shift_ = 32 - new_bits;
  const uint32_t mask = static_cast<uint32_t>(cap - 1);
  for (size_t j = 0; j < old_cap; ++j) {
    if (old[j] == kEmpty) continue;
    uint32_t i = home(key_(ctx_, old[j]));
    while (table_[i] != kEmpty) i = (i + 1) & mask;
    table_[i] = old[j];
  }
  mem_free(old);
  return true;
}

bool IdMap::reserve(uint32_t n) {
  uint32_t bits = bits_ ? bits_ : 4;
  // Keep the load at or below 3/4 after n entries.
  while (bits < 31 && (uint64_t{n} * 4 > (uint64_t{1} << bits) * 3)) ++bits;
  return bits == bits_ || rehash(bits);
}

bool IdMap::insert(uint32_t slot) {
  if (!reserve(size_ + 1)) return false;
  const uint32_t mask = (1u << bits_) - 1;
  uint32_t i = home(key_(ctx_, slot));
  while (table_[i] != kEmpty) i = (i + 1) & mask;
  table_[i] = slot;
  ++size_;
  return true;
}

void IdMap::erase(uint32_t key) {
  if (size_ == 0) return;
  const uint32_t mask = (1u << bits_) - 1;
  uint32_t i = home(key);
  while (table_[i] != kEmpty && key_(ctx_, table_[i]) != key) i = (i + 1) & mask;
  if (table_[i] == kEmpty) return;
  // Backward-shift deletion: pull later entries of the probe run into the
  // hole when their home position allows it, so lookups never need
  // tombstones.
  uint32_t hole = i;
  for (uint32_t j = (i + 1) & mask; table_[j] != kEmpty; j = (j + 1) & mask) {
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
