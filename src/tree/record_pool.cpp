// The record pool: slots in chunks, free lists by slot size, large records
// on their own.
#include "tree/record_pool.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/memory.h"

// Under AddressSanitizer the pool marks the chunk space that holds no
// record as unreadable, as the heap does its free blocks, so that the
// sanitizer legs report a record read after it went back (a save reading
// a record its pins should have kept) as they would a freed block.
#if defined(__SANITIZE_ADDRESS__)
#define TH_RECORD_POOL_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TH_RECORD_POOL_POISON 1
#endif
#endif
#if defined(TH_RECORD_POOL_POISON)
#include <sanitizer/asan_interface.h>
#define TH_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define TH_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define TH_POISON(p, n) ((void)(p), (void)(n))
#define TH_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace th {
namespace {

constexpr uint32_t kHeaderBytes = 4;
// The first chunk's bytes, and the chunks made before one has
// kRecordChunkBytes (64 KiB, 128 KiB, ..., 512 KiB).
constexpr size_t kFirstChunkBytes = size_t{64} << 10;
constexpr uint32_t kChunkDoublings = 4;
static_assert((kFirstChunkBytes << kChunkDoublings) == kRecordChunkBytes, "the chunks double");
// The smallest slot holds the header and a free list's link.
constexpr uint32_t kSmallestSlot = 16;
// The header of a large record: it lies in a block of its own.
constexpr uint32_t kLargeRecord = 0;

// The slot bytes a record of `size` bytes takes (its header and spare byte
// included), rounded up to 8; 0 when that is more than `largest`.
uint32_t slot_bytes(uint32_t size, uint32_t largest) {
  if (size > largest) return 0;
  const uint32_t bytes = (kHeaderBytes + size + 1 + 7) & ~uint32_t{7};
  if (bytes > largest) return 0;
  return bytes < kSmallestSlot ? kSmallestSlot : bytes;
}

uint32_t header_of(const uint8_t* slot) {
  uint32_t h = 0;
  std::memcpy(&h, slot, sizeof h);
  return h;
}

void set_header(uint8_t* slot, uint32_t h) { std::memcpy(slot, &h, sizeof h); }

uint8_t* link_of(const uint8_t* slot) {
  uint8_t* next = nullptr;
  std::memcpy(&next, slot + kHeaderBytes, sizeof next);
  return next;
}

void set_link(uint8_t* slot, uint8_t* next) {
  std::memcpy(slot + kHeaderBytes, &next, sizeof next);
}

static_assert(kHeaderBytes + sizeof(uint8_t*) <= kSmallestSlot, "a free slot holds its link");

}  // namespace

RecordPool::~RecordPool() {
  // The heap takes its blocks back whatever the pool marked in them.
  for (uint32_t c = 0; c < chunk_count_; ++c) mem_free(chunks_[c]);
  mem_free(chunks_);
}

bool RecordPool::grow_table(uint32_t need) {
  if (need <= chunk_cap_) return true;
  uint32_t cap = chunk_cap_ != 0 ? chunk_cap_ : 16;
  while (cap < need) cap *= 2;
  auto* grown = static_cast<uint8_t**>(mem_alloc(sizeof(uint8_t*) * cap));
  if (grown == nullptr) return false;
  for (uint32_t c = 0; c < chunk_count_; ++c) grown[c] = chunks_[c];
  mem_free(chunks_);
  chunks_ = grown;
  chunk_cap_ = cap;
  return true;
}

bool RecordPool::add_chunk() {
  if (!grow_table(chunk_count_ + 1)) return false;
  const size_t bytes =
      chunk_count_ < kChunkDoublings ? kFirstChunkBytes << chunk_count_ : kRecordChunkBytes;
  auto* chunk = static_cast<uint8_t*>(mem_alloc(bytes));
  if (chunk == nullptr) return false;
  // The old chunk's tail serves later records of its size.
  free_span(at_, end_);
  TH_POISON(chunk, bytes);
  chunks_[chunk_count_++] = chunk;
  at_ = chunk;
  end_ = chunk + bytes;
  chunk_bytes_ += bytes;
  return true;
}

uint8_t* RecordPool::from_chunk(uint32_t slot) {
  if (static_cast<size_t>(end_ - at_) < slot) {
    // The chunk's allocation is the record's.
    if (!add_chunk()) return nullptr;
  } else if (!mem_grant()) {
    return nullptr;
  }
  uint8_t* s = at_;
  at_ += slot;
  TH_UNPOISON(s, slot);
  set_header(s, slot / 8);
  return s + kHeaderBytes;
}

uint8_t* RecordPool::large(uint32_t size) {
  // The block: the record's size, the header, the record, the spare byte.
  const uint64_t bytes = uint64_t{kHeaderBytes} * 2 + size + 1;
  if (bytes > SIZE_MAX) return nullptr;
  auto* block = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(bytes)));
  if (block == nullptr) return nullptr;
  set_header(block, size);
  set_header(block + kHeaderBytes, kLargeRecord);
  large_bytes_ += bytes;
  return block + 2 * kHeaderBytes;
}

uint8_t* RecordPool::take_in_order(uint32_t size) {
  const uint32_t slot = slot_bytes(size, kLargestSlot);
  return slot == 0 ? large(size) : from_chunk(slot);
}

uint8_t* RecordPool::take(uint32_t size) {
  const uint32_t slot = slot_bytes(size, kLargestSlot);
  if (slot == 0) return large(size);
  uint8_t*& head = free_[slot / 8];
  if (head == nullptr) return from_chunk(slot);
  if (!mem_grant()) return nullptr;
  uint8_t* s = head;
  TH_UNPOISON(s, slot);
  head = link_of(s);
  set_header(s, slot / 8);
  return s + kHeaderBytes;
}

void RecordPool::free_span(uint8_t* begin, uint8_t* end) {
  // Slots of the largest size, then what is left, when it holds a link.
  while (begin != nullptr && static_cast<size_t>(end - begin) >= kSmallestSlot) {
    const size_t left = static_cast<size_t>(end - begin) & ~size_t{7};
    const uint32_t bytes = left < kLargestSlot ? static_cast<uint32_t>(left) : kLargestSlot;
    free_slot(begin, bytes);
    begin += bytes;
  }
}

void RecordPool::free_slot(uint8_t* slot, uint32_t bytes) {
  TH_UNPOISON(slot, bytes);
  set_header(slot, bytes / 8);
  uint8_t*& head = free_[bytes / 8];
  set_link(slot, head);
  head = slot;
  TH_POISON(slot, bytes);
}

const uint8_t* RecordPool::next_in_order(const uint8_t* record, uint32_t record_size) {
  const uint32_t slot = slot_bytes(record_size, kLargestSlot);
  return slot == 0 ? nullptr : record + slot;
}

bool RecordPool::adopt(RecordPool& other) {
  if (!grow_table(chunk_count_ + other.chunk_count_)) return false;
  for (uint32_t c = 0; c < other.chunk_count_; ++c) chunks_[chunk_count_++] = other.chunks_[c];
  chunk_bytes_ += other.chunk_bytes_;
  large_bytes_ += other.large_bytes_;
  free_span(other.at_, other.end_);
  for (uint32_t k = 0; k < kClasses; ++k) {
    for (uint8_t* s = other.free_[k]; s != nullptr;) {
      TH_UNPOISON(s, k * 8);
      uint8_t* next = link_of(s);
      free_slot(s, k * 8);
      s = next;
    }
  }
  mem_free(other.chunks_);
  other.chunks_ = nullptr;
  other.chunk_count_ = other.chunk_cap_ = 0;
  other.at_ = other.end_ = nullptr;
  other.chunk_bytes_ = other.large_bytes_ = 0;
  for (uint8_t*& head : other.free_) head = nullptr;
  return true;
}

void RecordPool::swap(RecordPool& other) {
  std::swap(chunks_, other.chunks_);
  std::swap(chunk_count_, other.chunk_count_);
  std::swap(chunk_cap_, other.chunk_cap_);
  std::swap(at_, other.at_);
  std::swap(end_, other.end_);
  std::swap(chunk_bytes_, other.chunk_bytes_);
  std::swap(large_bytes_, other.large_bytes_);
  for (uint32_t k = 0; k < kClasses; ++k) std::swap(free_[k], other.free_[k]);
}

void RecordPool::give_back(uint8_t* record) {
  if (record == nullptr) return;
  uint8_t* slot = record - kHeaderBytes;
  const uint32_t units = header_of(slot);
  if (units == kLargeRecord) {
    uint8_t* block = slot - kHeaderBytes;
    large_bytes_ -= uint64_t{kHeaderBytes} * 2 + header_of(block) + 1;
    mem_free(block);
    return;
  }
  free_slot(slot, units * 8);
}

}  // namespace th
