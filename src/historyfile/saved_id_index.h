// The loader's index from a block's saved id to the slot of the node made
// for it. It lives only while one file is read, so it keeps each id beside
// its slot (8 bytes an entry): a probe never reads a node, which would cost
// a cache miss per probe on a large tree. Open addressing with linear
// probing, at most half full, never shrinks; nothing is ever removed.
// Memory comes from mem_alloc; no lock is taken (the loader holds the
// store's lock).
#ifndef TASKHISTORY_HISTORYFILE_SAVED_ID_INDEX_H
#define TASKHISTORY_HISTORYFILE_SAVED_ID_INDEX_H

#include <cstdint>

namespace th {

class SavedIdIndex {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  SavedIdIndex() = default;
  ~SavedIdIndex();
  SavedIdIndex(const SavedIdIndex&) = delete;
  SavedIdIndex& operator=(const SavedIdIndex&) = delete;

  // Makes room for n entries in all; false when memory cannot be had
  // (the index is unchanged then).
  bool reserve(uint32_t n);
  // Adds id -> slot (slot is not kNone). 1 when added, 0 when the id is
  // there already (nothing changes), -1 when memory to grow ran out.
  int add(uint32_t id, uint32_t slot);
  // The slot stored under id, or kNone.
  uint32_t find(uint32_t id) const;
  // Forgets every entry and releases the memory.
  void clear();
  uint32_t size() const { return size_; }
  // Asks the CPU to fetch the place of id ahead of an add or look-up.
  void prefetch(uint32_t id) const {
    if (entries_ != nullptr) __builtin_prefetch(&entries_[home(id)], 1);
  }

 private:
  struct Entry {
    uint32_t id;
    uint32_t slot;  // kNone: free
  };
  uint32_t home(uint32_t id) const { return (id * 0x9E3779B1u) >> shift_; }
  bool rehash(uint32_t bits);

  Entry* entries_ = nullptr;
  uint32_t bits_ = 0;  // capacity 1 << bits_ (0 while empty)
  uint32_t shift_ = 32;
  uint32_t size_ = 0;
};

}  // namespace th

#endif  // TASKHISTORY_HISTORYFILE_SAVED_ID_INDEX_H
