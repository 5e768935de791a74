// IdMap: an open-addressing hash table from a 32-bit key to a 32-bit slot,
// 4 bytes per entry. The table keeps only slots; the key of an entry is
// read back through a key function (for the store: the node's id), so
// the node and the table never disagree about it. Linear probing with
// backward-shift deletion (no tombstones), load between 3/8 and 3/4.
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
  void clear();

 private:
  uint32_t home(uint32_t key) const { return (key * 0x9E3779B1u) >> shift_; }
  bool rehash(uint32_t new_bits);

  KeyFn key_;
  const void* ctx_;
  uint32_t* table_ = nullptr;
  uint32_t bits_ = 0;   // capacity is 1 << bits_ (0 while empty)
  uint32_t shift_ = 32;
  uint32_t size_ = 0;
};

}  // namespace th

#endif  // TASKHISTORY_TREE_ID_MAP_H
