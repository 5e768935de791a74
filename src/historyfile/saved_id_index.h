// The loader's index from a block's saved id to the slot of the node made
// for it, on the shared probe core (tree/probe_table.h). The saved ids of
// a file this library wrote come in runs, so ids are placed by value
// first; the first long walk moves the index to its seeded hash, so that
// no choice of ids in a file makes its probes long. It lives only while
// one file is read, so it keeps each id beside its slot (8 bytes an
// entry): a probe never reads a node, which would cost a cache miss per
// probe on a large tree. At most half full; never
// shrinks; nothing is ever removed. Memory comes from mem_alloc; no lock is
// taken (the loader holds the store's lock).
#ifndef TASKHISTORY_HISTORYFILE_SAVED_ID_INDEX_H
#define TASKHISTORY_HISTORYFILE_SAVED_ID_INDEX_H

#include <cstdint>

#include "tree/probe_table.h"

namespace th {

class SavedIdIndex {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  SavedIdIndex() : table_(Traits{}, 1, 2, Placement::kOrderedFirst) {}
  SavedIdIndex(const SavedIdIndex&) = delete;
  SavedIdIndex& operator=(const SavedIdIndex&) = delete;

  // Makes room for n entries in all; false when memory cannot be
  // allocated (the index is unchanged then).
  bool reserve(uint32_t n) { return table_.reserve(n); }
  // Adds id -> slot (slot is not kNone): kStored, kPresent when the id is
  // there already (nothing changes), kNoMemory when the index cannot grow.
  Insertion add(uint32_t id, uint32_t slot) { return table_.insert_unique(Entry{id, slot}); }
  // The slot stored under id, or kNone.
  uint32_t find(uint32_t id) const {
    const uint32_t place = table_.find(id);
    return place == Table::kNoPlace ? kNone : table_.at(place).slot;
  }
  // Stores `slot` under an id that is present.
  void replace(uint32_t id, uint32_t slot) { table_.at(table_.find(id)).slot = slot; }
  // Forgets every entry and releases the memory.
  void clear() { table_.clear(); }
  uint32_t size() const { return table_.size(); }
  // The most places a look-up of a present id compares (for tests).
  uint32_t longest_probe() const { return table_.longest_probe(); }
  // Asks the CPU to fetch the place of id ahead of an add or look-up.
  void prefetch(uint32_t id) const { table_.prefetch(id); }

 private:
  struct Entry {
    uint32_t id;
    uint32_t slot;  // kNone: free
  };
  struct Traits {
    using Entry = SavedIdIndex::Entry;
    static Entry empty() { return Entry{0, kNone}; }
    static bool is_empty(const Entry& e) { return e.slot == kNone; }
    uint32_t key(const Entry& e) const { return e.id; }
  };
  using Table = ProbeTable<Traits>;
  Table table_;
};

}  // namespace th

#endif  // TASKHISTORY_HISTORYFILE_SAVED_ID_INDEX_H
