// The probe and rehash core of the library's open-addressing hash tables
// (the store's id table, the loader's saved-id indexes): a table of
// entries with linear probing in Robin Hood order (within a run, entries
// lie in the order of their home places, so that a look-up of an absent
// key stops early), a capacity of any number, a load limit, and
// backward-shift deletion (no tombstones).
//
// A key's home place is a hash drawn from a random family (the key plus a
// 64-bit seed picked per table from hash_seed(), through mix64, SplitMix64's
// finaliser), scaled to the capacity, so that no set of keys a file
// chooses makes probes long but by chance; or, for keys that come in runs,
// the key's value first (see Placement). The mix is not linear in the key:
// a multiply-and-add family lets some multipliers fold an arithmetic
// progression of keys (1, c+1, 2c+1, ...) into a few runs of places.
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
#include "platform/mix64.h"

namespace th {

// A fresh 64-bit value for seeding a table's hash: different for every
// call and every process, from a counter, the clock and addresses, mixed.
uint64_t hash_seed();

// How an insert of a key that may be present ended.
enum class [[nodiscard]] Insertion{
    kStored,    // the entry was stored
    kPresent,   // an entry with its key was there already; nothing changed
    kNoMemory,  // the table could not grow; nothing changed
};

// Where a table puts a key's home place.
enum class Placement {
  // A hash drawn from the seeded family: for keys from outside input.
  kSeeded,
  // The key modulo the capacity first, so that keys that come in runs (the
  // store's ids from its counter, the saved ids of a file this library
  // wrote) fill runs of places in their order and a run of look-ups walks
  // the table from front to back; an insert that has to walk more than
  // kOrderedWalk places moves the table to the seeded hash for good (one
  // rehash), so that no choice of keys makes probes long.
  kOrderedFirst,
};

template <typename Traits>
class ProbeTable {
 public:
  using Entry = typename Traits::Entry;
  static constexpr uint32_t kNoPlace = 0xFFFFFFFFu;
  static constexpr uint32_t kOrderedWalk = 64;

  // At most load_num / load_den of the places are used; a table that must
  // grow grows by half at least.
  ProbeTable(Traits traits, uint32_t load_num, uint32_t load_den,
             Placement placement = Placement::kSeeded)
      : traits_(traits),
        load_num_(load_num),
        load_den_(load_den),
        ordered_first_(placement == Placement::kOrderedFirst),
        ordered_(ordered_first_),
        seed_(hash_seed()) {}
  ~ProbeTable() { mem_free(table_); }
  ProbeTable(const ProbeTable&) = delete;
  ProbeTable& operator=(const ProbeTable&) = delete;

  uint32_t size() const { return size_; }
  // True while keys are placed by their value (kOrderedFirst, before a
  // long walk).
  bool ordered() const { return ordered_; }
  // The place of the entry with this key, or kNoPlace. Entries of a probe
  // run lie in the order of their home places (Robin Hood), so that a
  // look-up of an absent key stops at the first entry nearer its home than
  // the key would be.
  uint32_t find(uint32_t key) const {
    if (size_ == 0) return kNoPlace;
    uint32_t i = home(key);
    for (uint32_t d = 0;; i = after(i), ++d) {
      if (Traits::is_empty(table_[i])) return kNoPlace;
      const uint32_t k = traits_.key(table_[i]);
      if (k == key) return i;
      if (distance(k, i) < d) return kNoPlace;
    }
  }
  Entry& at(uint32_t place) { return table_[place]; }
  const Entry& at(uint32_t place) const { return table_[place]; }
  // Stores an entry whose key is not present yet. False when the table
  // could not grow (no memory); nothing changes then.
  bool insert_new(const Entry& e) {
    if (!reserve(size_ + 1)) return false;
    const uint32_t walked = place_from(home(traits_.key(e)), 0, e);
    ++size_;
    after_walk(walked);
    return true;
  }
  // Stores e unless an entry with its key is present.
  Insertion insert_unique(const Entry& e) {
    if (!reserve(size_ + 1)) return Insertion::kNoMemory;
    const uint32_t key = traits_.key(e);
    uint32_t i = home(key);
    uint32_t d = 0;
    for (; !Traits::is_empty(table_[i]); i = after(i), ++d) {
      const uint32_t k = traits_.key(table_[i]);
      if (k == key) return Insertion::kPresent;
      if (distance(k, i) < d) break;  // absent: it goes here
    }
    const uint32_t walked = d + place_from(i, d, e);
    ++size_;
    after_walk(walked);
    return Insertion::kStored;
  }
  // Removes the entry with this key, if present.
  void erase(uint32_t key) {
    const uint32_t i = find(key);
    if (i == kNoPlace) return;
    // Shift the rest of the run back by one place up to an entry at its
    // home, so that runs keep their order and need no tombstones.
    uint32_t hole = i;
    for (uint32_t j = after(i); !Traits::is_empty(table_[j]); j = after(j)) {
      if (distance(traits_.key(table_[j]), j) == 0) break;
      table_[hole] = table_[j];
      hole = j;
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
    return rehash(static_cast<uint32_t>(cap), ordered_);
  }
  // Forgets every entry and releases the memory; the placement starts over.
  void clear() {
    mem_free(table_);
    table_ = nullptr;
    cap_ = 0;
    size_ = 0;
    ordered_ = ordered_first_;
  }
  // The most places a look-up of a present key compares.
  uint32_t longest_probe() const {
    uint32_t most = 0;
    for (uint32_t i = 0; i < cap_; ++i) {
      if (Traits::is_empty(table_[i])) continue;
      const uint32_t dist = distance(traits_.key(table_[i]), i) + 1;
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
    if (ordered_) return key % cap_;
    const uint32_t h = static_cast<uint32_t>(mix64(uint64_t{key} + seed_) >> 32);
    return static_cast<uint32_t>((uint64_t{h} * cap_) >> 32);
  }
  uint32_t after(uint32_t i) const { return i + 1 == cap_ ? 0 : i + 1; }
  // How far place i lies behind the home of key.
  uint32_t distance(uint32_t key, uint32_t i) const {
    const uint32_t h = home(key);
    return i >= h ? i - h : i + cap_ - h;
  }
  // Puts e (its key absent) at place i, d places from its home, or
  // further on: an entry nearer its own home gives way and is carried on
  // in turn. Returns the places walked beyond i.
  uint32_t place_from(uint32_t i, uint32_t d, Entry e) {
    uint32_t walked = 0;
    for (; !Traits::is_empty(table_[i]); i = after(i), ++d, ++walked) {
      const uint32_t here = distance(traits_.key(table_[i]), i);
      if (here < d) {
        const Entry carried = table_[i];
        table_[i] = e;
        e = carried;
        d = here;
      }
    }
    table_[i] = e;
    return walked;
  }
  // After an insert: a long walk in the ordered placement moves the table
  // to the seeded hash (without memory for it, the ordered one stays: the
  // table is right either way).
  void after_walk(uint32_t walked) {
    if (ordered_ && walked > kOrderedWalk) rehash(cap_, false);
  }
  // Places every entry anew in a table of new_cap places; false (nothing
  // changed) without memory.
  bool rehash(uint32_t new_cap, bool ordered) {
    auto* fresh = static_cast<Entry*>(mem_alloc(size_t{new_cap} * sizeof(Entry)));
    if (fresh == nullptr) return false;
    for (uint32_t i = 0; i < new_cap; ++i) fresh[i] = Traits::empty();
    Entry* old = table_;
    const uint32_t old_cap = cap_;
    table_ = fresh;
    cap_ = new_cap;
    ordered_ = ordered;
    uint32_t longest = 0;
    for (uint32_t j = 0; j < old_cap; ++j) {
      if (Traits::is_empty(old[j])) continue;
      const uint32_t walked = place_from(home(traits_.key(old[j])), 0, old[j]);
      if (walked > longest) longest = walked;
    }
    mem_free(old);
    if (ordered_ && longest > kOrderedWalk) rehash(cap_, false);
    return true;
  }

  Traits traits_;
  uint32_t load_num_;
  uint32_t load_den_;
  bool ordered_first_;
  bool ordered_;   // home places by key value (see Placement)
  uint64_t seed_;  // the seeded family's member
  Entry* table_ = nullptr;
  uint32_t cap_ = 0;  // places (0 while empty)
  uint32_t size_ = 0;
};

}  // namespace th

#endif  // TASKHISTORY_TREE_PROBE_TABLE_H
