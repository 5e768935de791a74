// IdMap: a hash table from a 32-bit key to a 32-bit slot, 4 bytes per
// entry, on the shared probe core (probe_table.h). The table keeps only
// slots; the key of an entry is read back through a key function (for the
// store: the node's id), so the node and the table never disagree about
// it. The table is at most 4/5 full and grows by half, so it costs 5 to
// 7.5 bytes per entry, and reserve() sizes it exactly for a count known
// ahead (5 bytes per entry). Node ids come from a counter, so the table
// places them by value first (Placement::kOrderedFirst): the nodes a load
// makes fill it front to back instead of at random places.
#ifndef TASKHISTORY_TREE_ID_MAP_H
#define TASKHISTORY_TREE_ID_MAP_H

#include <cstdint>

#include "tree/probe_table.h"

namespace th {

class IdMap {
 public:
  using KeyFn = uint32_t (*)(const void* ctx, uint32_t slot);
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;

  IdMap(KeyFn key, const void* ctx) : table_(Traits{key, ctx}, 4, 5, Placement::kOrderedFirst) {}
  IdMap(const IdMap&) = delete;
  IdMap& operator=(const IdMap&) = delete;

  // The slot stored under key, or kEmpty.
  uint32_t find(uint32_t key) const {
    const uint32_t place = table_.find(key);
    return place == Table::kNoPlace ? kEmpty : table_.at(place);
  }
  // Stores slot under its key (which must not be present yet). False when
  // the table could not grow (no memory); nothing changes then.
  bool insert(uint32_t slot) { return table_.insert_new(slot); }
  // Removes the entry of key, if present.
  void erase(uint32_t key) { table_.erase(key); }
  // Makes room for n entries in all, so that n inserts cannot fail.
  bool reserve(uint32_t n) { return table_.reserve(n); }
  uint32_t size() const { return table_.size(); }
  // The most places a look-up of a present key compares (for tests).
  uint32_t longest_probe() const { return table_.longest_probe(); }
  // Asks the CPU to fetch the place of key ahead of an insert or look-up.
  void prefetch(uint32_t key) const { table_.prefetch(key); }

 private:
  struct Traits {
    using Entry = uint32_t;
    KeyFn key_of;
    const void* ctx;
    static Entry empty() { return kEmpty; }
    static bool is_empty(Entry e) { return e == kEmpty; }
    uint32_t key(Entry e) const { return key_of(ctx, e); }
  };
  using Table = ProbeTable<Traits>;
  Table table_;
};

}  // namespace th

#endif  // TASKHISTORY_TREE_ID_MAP_H
