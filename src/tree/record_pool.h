// The memory of one store's records: chunks that the pool takes from
// mem_alloc (64 KiB for the first, doubling up to kRecordChunkBytes, so
// that a store of a few records holds little) and hands out in slots, each a multiple of 8
// bytes with a 4-byte header in front of the record that names the slot's
// size, so that a record goes back without its size being given.
//
// Records lie in the order they were taken: a load, which takes each one
// from the chunk space not yet handed out (take_in_order), lays them out in
// file order, the order in which every save reads them. A slot given back
// goes onto the free list of its size, from which take() serves the records
// of a session's changes first (an update of the same size takes the slot
// its old record left). Records too large for a slot are blocks of
// mem_alloc of their own, behind the same header.
//
// Every record taken counts as one allocation of the library's allocator
// (mem_alloc, or mem_grant where a chunk has room), so that the tests make
// the k-th record fail as they make any allocation fail. Not thread-safe:
// the lock of the store that owns the pool guards it (the store's pins keep
// a record that a save reads without the lock from being given back).
#ifndef TASKHISTORY_TREE_RECORD_POOL_H
#define TASKHISTORY_TREE_RECORD_POOL_H

#include <cstddef>
#include <cstdint>

namespace th {

// Bytes of a chunk of records once the pool has a few: large enough that
// the space a chunk's tail loses to a record that does not fit is at most
// 1/64 of it, small enough to need no large contiguous reservation in a
// 32-bit process.
constexpr size_t kRecordChunkBytes = size_t{1} << 20;
// Bytes the pool adds to each record at most, as a load lays them out:
// the header, the spare byte behind the record and the rounding to 8.
constexpr size_t kRecordSlotOverhead = 12;

class RecordPool {
 public:
  RecordPool() = default;
  ~RecordPool();  // frees every chunk; large records must have gone back
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;

  // Room for `size` bytes and one spare byte behind them, from the
  // free list of its slot size when it has one, else as take_in_order.
  // nullptr when memory cannot be had.
  uint8_t* take(uint32_t size);
  // The same, always from the chunk space not handed out yet, so that
  // records taken one after the other lie one after the other.
  uint8_t* take_in_order(uint32_t size);
  // Gives back a record from take or take_in_order; nullptr is ignored.
  void give_back(uint8_t* record);

  // Where a record of `size` bytes taken in order right after `record`
  // (of `record_size` bytes, in a chunk) would start, room allowing.
  static const uint8_t* next_in_order(const uint8_t* record, uint32_t record_size);

  // Takes over the other pool's chunks, large records and free slots,
  // leaving it empty; the records it handed out now belong to this one.
  // Records taken in order go on in this pool's own free space. False,
  // changing nothing, when the chunk table cannot grow.
  bool adopt(RecordPool& other);
  // True when adopt(other) cannot fail (the chunk table has room, or was
  // made to have it).
  bool can_adopt(const RecordPool& other) { return grow_table(chunk_count_ + other.chunk_count_); }
  // Exchanges the contents of the two pools.
  void swap(RecordPool& other);

  // Bytes the pool holds from mem_alloc: its chunks and its large records.
  uint64_t held_bytes() const { return chunk_bytes_ + large_bytes_; }

 private:
  static constexpr uint32_t kLargestSlot = 16384;
  static constexpr uint32_t kClasses = kLargestSlot / 8 + 1;

  uint8_t* from_chunk(uint32_t slot);
  uint8_t* large(uint32_t size);
  void free_slot(uint8_t* slot, uint32_t bytes);
  // Puts the chunk space [begin, end) on the free lists.
  void free_span(uint8_t* begin, uint8_t* end);
  bool add_chunk();
  bool grow_table(uint32_t need);

  uint8_t** chunks_ = nullptr;  // chunk_cap_ entries (mem_alloc)
  uint32_t chunk_count_ = 0;
  uint32_t chunk_cap_ = 0;
  uint8_t* at_ = nullptr;  // the chunk space not handed out: [at_, end_)
  uint8_t* end_ = nullptr;
  uint64_t chunk_bytes_ = 0;
  uint64_t large_bytes_ = 0;
  uint8_t* free_[kClasses] = {};  // by slot bytes / 8: slots given back, linked
};

}  // namespace th

#endif  // TASKHISTORY_TREE_RECORD_POOL_H
