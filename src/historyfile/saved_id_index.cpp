// The loader's saved-id index: (id, slot) pairs in one open-addressing
// table, grown by doubling while it is at most half full.
#include "historyfile/saved_id_index.h"

#include <cstddef>

#include "platform/memory.h"

namespace th {

SavedIdIndex::~SavedIdIndex() { mem_free(entries_); }

void SavedIdIndex::clear() {
  mem_free(entries_);
  entries_ = nullptr;
  // Zero bits means no table: rehash then moves nothing, and reserve starts again at 16 entries.
  bits_ = 0;
  shift_ = 32;
  size_ = 0;
}

bool SavedIdIndex::rehash(uint32_t bits) {
  const size_t cap = size_t{1} << bits;
  auto* fresh = static_cast<Entry*>(mem_alloc(cap * sizeof(Entry)));
  // No member has changed yet, so the old table stays in use.
  if (fresh == nullptr) return false;
  for (size_t i = 0; i < cap; ++i) fresh[i] = Entry{0, kNone};
  Entry* old = entries_;
  const size_t old_cap = bits_ != 0 ? size_t{1} << bits_ : 0;
  entries_ = fresh;
  bits_ = bits;
  shift_ = 32 - bits;
  const uint32_t mask = static_cast<uint32_t>(cap - 1);
  for (size_t j = 0; j < old_cap; ++j) {
    if (old[j].slot == kNone) continue;
    // Ids in the old table are distinct, so the probe seeks a free entry without comparing ids.
    uint32_t i = home(old[j].id);
    while (entries_[i].slot != kNone) i = (i + 1) & mask;
    entries_[i] = old[j];
  }
  mem_free(old);
  return true;
}

bool SavedIdIndex::reserve(uint32_t n) {
  // For n = 9, 18 exceeds 16, so bits goes from 4 to 5, giving 32 entries.
  uint32_t bits = bits_ != 0 ? bits_ : 4;
  while (bits < 31 && uint64_t{n} * 2 > (uint64_t{1} << bits)) ++bits;
  if (uint64_t{n} * 2 > (uint64_t{1} << bits)) return false;
  return bits == bits_ || rehash(bits);
}

int SavedIdIndex::add(uint32_t id, uint32_t slot) {
  // Making room first keeps half the entries free, so the probe below ends; even an id already
  // present can trigger growth.
  if (!reserve(size_ + 1)) return -1;
  const uint32_t mask = (1u << bits_) - 1;
  uint32_t i = home(id);
  for (; entries_[i].slot != kNone; i = (i + 1) & mask) {
    if (entries_[i].id == id) return 0;
  }
  entries_[i] = Entry{id, slot};
  ++size_;
  return 1;
}

uint32_t SavedIdIndex::find(uint32_t id) const {
  // Before the first reserve or add there is no table to probe.
  if (size_ == 0) return kNone;
  const uint32_t mask = (1u << bits_) - 1;
  for (uint32_t i = home(id); entries_[i].slot != kNone; i = (i + 1) & mask) {
    if (entries_[i].id == id) return entries_[i].slot;
  }
  return kNone;
}

}  // namespace th
