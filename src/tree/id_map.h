// IdMap: an open-addressing hash table from a 32-bit key to a 32-bit slot,
// 4 bytes per entry. The table keeps only slots; the key of an entry is
// read back through a key function (for the store: the node's id), so
// the node and the table never disagree about it. Linear probing with
// backward-shift deletion (no tombstones). The capacity is any number, not
// a power of two: it grows by half when the load would pass 4/5, so the
// table costs 5 to 7.5 bytes per entry, and reserve() sizes it exactly
// for a count known ahead (5 bytes per entry).
#ifndef TASKHISTORY_TREE_ID_MAP_H
#define TASKHISTORY_TREE_ID_MAP_H

#include <cstdint>

namespace th {

class IdMap {
 public:
  using KeyFn = uint32_t (*)(const void* ctx, uint32_t slot);
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;

  IdMap(KeyFn key, const void* ctx) : key_(key), ctx_(ctx) {}
  ~IdMap();
  IdMap(const IdMap&) = delete;
  IdMap& operator=(const IdMap&) = delete;

  // The slot stored under key, or kEmpty.
  uint32_t find(uint32_t key) const;
  // Stores slot under its key (which must not be present yet). False when
  // the table could not grow (no memory); nothing changes then.
  bool insert(uint32_t slot);
  // Removes the entry of key, if present.
  void erase(uint32_t key);
  // Makes room for n entries in all, so that n inserts cannot fail.
  bool reserve(uint32_t n);
  uint32_t size() const { return size_; }
  // Asks the CPU to fetch the place of key ahead of an insert or look-up.
  void prefetch(uint32_t key) const {
    if (table_ != nullptr) __builtin_prefetch(&table_[home(key)], 1);
  }

 private:
  // The key's place: its Fibonacci hash scaled to the capacity.
  uint32_t home(uint32_t key) const {
    return static_cast<uint32_t>((uint64_t{key * 0x9E3779B1u} * cap_) >> 32);
  }
  uint32_t after(uint32_t i) const { return i + 1 == cap_ ? 0 : i + 1; }
  bool rehash(uint32_t new_cap);

  KeyFn key_;
  const void* ctx_;
  uint32_t* table_ = nullptr;
  uint32_t cap_ = 0;  // entries the table has room for (0 while empty)
  uint32_t size_ = 0;
};

}  // namespace th

#endif  // TASKHISTORY_TREE_ID_MAP_H
