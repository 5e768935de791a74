// The probe and rehash core of the library's open-addressing hash tables
// (the store's id table, the loader's saved-id indexes): a table of
// entries with linear probing, a capacity of any number, a load limit, and
// backward-shift deletion (no tombstones).
//
// A key's home place is a hash drawn from a random family (multiply, add
// and keep the high half, with a multiplier and addend picked per table
// from hash_seed()), scaled to the capacity, so that no set of keys a file
// chooses makes probes long but by chance.
//
// `Traits` gives the entry type and how to read it:
//   using Entry = ...;
//   static Entry empty();             // the free entry
//   static bool is_empty(const Entry&);
//   uint32_t key(const Entry&) const; // the entry's key
// Memory comes from mem_alloc; nothing throws. No lock is taken.
#ifndef TASKHISTORY_TREE_PROBE_TABLE_H
#define TASKHISTORY_TREE_PROBE_TABLE_H

#include <cstddef>
#include <cstdint>

#include "platform/memory.h"

namespace th {

// A fresh 64-bit value for seeding a table's hash: different for every
// call and every process, from a counter, the clock and addresses, mixed.
uint64_t hash_seed();

// How an insert of a key that may be present ended.
enum class [[nodiscard]] Insertion {
  kStored,    // the entry was stored
  kPresent,   // an entry with its key was there already; nothing changed
  kNoMemory,  // the table could not grow; nothing changed
};

template <typename Traits>
class ProbeTable {
 public:
  using Entry = typename Traits::Entry;
  static constexpr uint32_t kNoPlace = 0xFFFFFFFFu;

  // At most load_num / load_den of the places are used; a table that must
  // grow grows by half at least.
  ProbeTable(Traits traits, uint32_t load_num, uint32_t load_den)
      : traits_(traits), load_num_(load_num), load_den_(load_den) {
    const uint64_t s = hash_seed();
    mul_ = s | 1;
    add_ = hash_seed() ^ (s >> 17);
  }
  ~ProbeTable() { mem_free(table_); }
  ProbeTable(const ProbeTable&) = delete;
  ProbeTable& operator=(const ProbeTable&) = delete;

  uint32_t size() const { return size_; }
  // The place of the entry with this key, or kNoPlace.
  uint32_t find(uint32_t key) const {
    if (size_ == 0) return kNoPlace;
    for (uint32_t i = home(key);; i = after(i)) {
      if (Traits::is_empty(table_[i])) return kNoPlace;
      if (traits_.key(table_[i]) == key) return i;
    }
  }
  Entry& at(uint32_t place) { return table_[place]; }
  const Entry& at(uint32_t place) const { return table_[place]; }
  // Stores an entry whose key is not present yet. False when the table
  // could not grow (no memory); nothing changes then.
  bool insert_new(const Entry& e) {
    if (!reserve(size_ + 1)) return false;
    place_new(e);
    ++size_;
    return true;
  }
  // Stores e unless an entry with its key is present.
  Insertion insert_unique(const Entry& e) {
    if (!reserve(size_ + 1)) return Insertion::kNoMemory;
    const uint32_t key = traits_.key(e);
    uint32_t i = home(key);
    for (; !Traits::is_empty(table_[i]); i = after(i)) {
      if (traits_.key(table_[i]) == key) return Insertion::kPresent;
    }
    table_[i] = e;
    ++size_;
    return Insertion::kStored;
  }
  // Removes the entry with this key, if present.
  void erase(uint32_t key) {
    const uint32_t i = find(key);
    if (i == kNoPlace) return;
    // Pull later entries of the probe run into the hole where their home
    // place allows it, so that look-ups need no tombstones.
    uint32_t hole = i;
    for (uint32_t j = after(i); !Traits::is_empty(table_[j]); j = after(j)) {
      const uint32_t h = home(traits_.key(table_[j]));
      const bool movable = (hole <= j) ? (h <= hole || h > j) : (h <= hole && h > j);
      if (movable) {
        table_[hole] = table_[j];
        hole = j;
      }
    }
    table_[hole] = Traits::empty();
    --size_;
  }
  // Makes room for n entries in all, so that n inserts cannot fail.
  bool reserve(uint32_t n) {
    const uint64_t needed = uint64_t{n} * load_den_ / load_num_ + 1;
    if (needed <= cap_) return true;
    uint64_t cap = uint64_t{cap_} + cap_ / 2;
    if (cap < needed) cap = needed;
    if (cap < kMinCapacity) cap = kMinCapacity;
    if (cap > kMaxCapacity) cap = kMaxCapacity;
    if (needed > cap || cap * sizeof(Entry) > SIZE_MAX) return false;
    return rehash(static_cast<uint32_t>(cap));
  }
  // Forgets every entry and releases the memory.
  void clear() {
    mem_free(table_);
    table_ = nullptr;
    cap_ = 0;
    size_ = 0;
  }
  // The most places a look-up of a present key compares.
  uint32_t longest_probe() const {
    uint32_t most = 0;
    for (uint32_t i = 0; i < cap_; ++i) {
      if (Traits::is_empty(table_[i])) continue;
      const uint32_t h = home(traits_.key(table_[i]));
      const uint32_t dist = (i >= h ? i - h : i + cap_ - h) + 1;
      if (dist > most) most = dist;
    }
    return most;
  }
  // Asks the CPU to fetch the home place of key ahead of an insert or a
  // look-up.
  void prefetch(uint32_t key) const {
    if (table_ != nullptr) __builtin_prefetch(&table_[home(key)], 1);
  }

 private:
  static constexpr uint64_t kMinCapacity = 16;
  // Places are below kNoPlace.
  static constexpr uint64_t kMaxCapacity = 0xFFFFFFF0u;

  uint32_t home(uint32_t key) const {
    const uint32_t h = static_cast<uint32_t>((uint64_t{key} * mul_ + add_) >> 32);
    return static_cast<uint32_t>((uint64_t{h} * cap_) >> 32);
  }
  uint32_t after(uint32_t i) const { return i + 1 == cap_ ? 0 : i + 1; }
  void place_new(const Entry& e) {
    uint32_t i = home(traits_.key(e));
    while (!Traits::is_empty(table_[i])) i = after(i);
    table_[i] = e;
  }
  bool rehash(uint32_t new_cap) {
    auto* fresh = static_cast<Entry*>(mem_alloc(size_t{new_cap} * sizeof(Entry)));
    if (fresh == nullptr) return false;
    for (uint32_t i = 0; i < new_cap; ++i) fresh[i] = Traits::empty();
    Entry* old = table_;
    const uint32_t old_cap = cap_;
    table_ = fresh;
    cap_ = new_cap;
    for (uint32_t j = 0; j < old_cap; ++j) {
      if (!Traits::is_empty(old[j])) place_new(old[j]);
    }
    mem_free(old);
    return true;
  }

  Traits traits_;
  uint32_t load_num_;
  uint32_t load_den_;
  uint64_t mul_;
  uint64_t add_;
  Entry* table_ = nullptr;
  uint32_t cap_ = 0;  // places (0 while empty)
  uint32_t size_ = 0;
};

}  // namespace th

#endif  // TASKHISTORY_TREE_PROBE_TABLE_H
