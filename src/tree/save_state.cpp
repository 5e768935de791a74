// The store's state for the next save: record changes, pins, and the
// block places of the last full save.
#include "tree/save_state.h"

#include <cstdint>
#include <cstring>

#include "platform/memory.h"

namespace th {

RecursiveLock g_flush_lock;

namespace {

constexpr uint32_t kPlacesPerChunk = 1024;  // the pool's chunk
constexpr uint32_t kNoBlock = 0xFFFFFFFFu;  // a slot whose node the save did not write

}  // namespace

// ---- BlockPlaces ------------------------------------------------------

// One slot's place in 12 bytes, so that noting it in a save's walk (which
// meets the slots in tree order, not in slot order) touches one line of
// the cache, seldom two.
struct BlockPlaces::Chunk {
  struct Place {
    uint32_t block;  // kNoBlock: not written
    uint32_t offset_low;
    uint32_t offset_high;
  } at[kPlacesPerChunk];
};

BlockPlaces::~BlockPlaces() {
  for (uint32_t c = 0; c < count_; ++c) mem_free(chunks_[c]);
  mem_free(chunks_);
}

bool BlockPlaces::make_room(uint32_t slots) {
  const uint32_t chunks = slots / kPlacesPerChunk;
  if (cap_ < chunks) {
    // The table grows as the pool's does: to the next power of two times 16.
    uint32_t cap = cap_ ? cap_ : 16;
    while (cap < chunks) cap *= 2;
    auto* grown = static_cast<Chunk**>(mem_alloc(sizeof(Chunk*) * cap));
    if (grown == nullptr) return false;
    for (uint32_t c = 0; c < count_; ++c) grown[c] = chunks_[c];
    mem_free(chunks_);
    chunks_ = grown;
    cap_ = cap;
  }
  while (count_ < chunks) {
    auto* chunk = static_cast<Chunk*>(mem_alloc(sizeof(Chunk)));
    if (chunk == nullptr) return false;
    chunks_[count_++] = chunk;
  }
  return true;
}

void BlockPlaces::clear() {
  for (uint32_t c = 0; c < count_; ++c) {
    for (Chunk::Place& p : chunks_[c]->at) p.block = kNoBlock;
  }
}

void BlockPlaces::note(uint32_t slot, uint32_t block, uint64_t offset) {
  chunks_[slot / kPlacesPerChunk]->at[slot % kPlacesPerChunk] = {
      block, static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32)};
}

bool BlockPlaces::find(uint32_t slot, uint32_t* block, uint64_t* offset) const {
  if (slot / kPlacesPerChunk >= count_) return false;
  const Chunk::Place& p = chunks_[slot / kPlacesPerChunk]->at[slot % kPlacesPerChunk];
  *block = p.block;
  *offset = uint64_t{p.offset_high} << 32 | p.offset_low;
  return *block != kNoBlock;
}

// ---- SaveState --------------------------------------------------------

SaveState::~SaveState() {
  forget_record_changes();
  end_pins();
  mem_free(changes_);
}

void SaveState::tree_reshaped() {
  reshaped_since_saved_ = true;
  places_known_ = noting_ = false;
}

void SaveState::record_replaced(uint32_t slot, uint8_t* old, uint32_t old_size, const uint8_t* buf,
                                uint32_t size) {
  if (size != old_size) places_known_ = noting_ = false;  // the blocks behind it moved
  if (note_record_change(slot, old, old_size, buf, size)) {
    // The change list holds the old record now; it keeps it alive for a
    // save that reads it.
    if (slot < pin_slots_) pinned_[slot / 32] &= ~(uint32_t{1} << slot % 32);
  } else {
    release_record(slot, old, false);
  }
}

bool SaveState::note_record_change(uint32_t slot, uint8_t* old, uint32_t old_size,
                                   const uint8_t* buf, uint32_t size) {
  if (changed_beyond_records()) {
    forget_record_changes();  // the next save writes everything anyway
    return false;
  }
  if (old == nullptr || buf == nullptr || size != old_size || size == 0) {
    changes_overflowed_ = true;
    forget_record_changes();
    return false;
  }
  for (uint32_t i = 0; i < change_count_; ++i) {
    if (changes_[i].slot == slot) return false;  // the saved record is kept already
  }
  if (changes_ == nullptr) {
    changes_ = static_cast<RecordChange*>(mem_alloc(sizeof(RecordChange) * kMaxRecordChanges));
  }
  if (changes_ == nullptr || change_count_ == kMaxRecordChanges) {
    changes_overflowed_ = true;
    forget_record_changes();
    return false;
  }
  changes_[change_count_++] = RecordChange{slot, old};
  return true;
}

void SaveState::forget_record_changes() {
  for (uint32_t i = 0; i < change_count_; ++i)
    release_record(changes_[i].slot, changes_[i].saved, true);
  change_count_ = 0;
}

void SaveState::release_record(uint32_t slot, uint8_t* record, bool from_changes) {
  if (record == nullptr) return;
  if (pinned_ != nullptr) {
    bool keep = from_changes;
    if (!from_changes && slot < pin_slots_) {
      uint32_t& bits = pinned_[slot / 32];
      const uint32_t bit = uint32_t{1} << slot % 32;
      keep = (bits & bit) != 0;
      bits &= ~bit;
    }
    // begin_pins made room for every record that can come here: each
    // pinned one once, and the change list's, filled at most twice while
    // pins last (it is dropped on overflow and then stays empty). Were
    // the room ever short, the record would be left unfreed rather than
    // freed under a save that reads it.
    if (keep) {
      if (kept_count_ < kept_cap_) kept_[kept_count_++] = record;
      return;
    }
  }
  records_.give_back(record);
}

void SaveState::mark_saved() {
  forget_record_changes();
  reshaped_since_saved_ = false;
  changes_overflowed_ = false;
}

bool SaveState::begin_places(BlockPlaces& places, uint32_t slots) {
  places_known_ = noting_ = false;
  if (!places.make_room(slots)) return false;
  noting_ = true;
  return true;
}

void SaveState::end_places(uint32_t blocks, uint64_t length) {
  places_known_ = noting_;
  noting_ = false;
  place_blocks_ = blocks;
  place_length_ = length;
}

bool SaveState::places_known(uint32_t* blocks, uint64_t* length) const {
  if (!places_known_) return false;
  *blocks = place_blocks_;
  *length = place_length_;
  return true;
}

bool SaveState::begin_pins(uint32_t slots, uint32_t most) {
  end_pins();
  const uint64_t cap = uint64_t{most} + 2 * uint64_t{kMaxRecordChanges};
  if (cap > UINT32_MAX || cap > SIZE_MAX / sizeof(uint8_t*)) return false;
  auto* bits = static_cast<uint32_t*>(mem_alloc((size_t{slots} / 32 + 1) * sizeof(uint32_t)));
  auto* kept = static_cast<uint8_t**>(mem_alloc(static_cast<size_t>(cap) * sizeof(uint8_t*)));
  if (bits == nullptr || kept == nullptr) {
    mem_free(bits);
    mem_free(kept);
    return false;
  }
  std::memset(bits, 0, (size_t{slots} / 32 + 1) * sizeof(uint32_t));
  pinned_ = bits;
  pin_slots_ = slots;
  kept_ = kept;
  kept_count_ = 0;
  kept_cap_ = static_cast<uint32_t>(cap);
  return true;
}

bool SaveState::pin_more(uint32_t slots, uint32_t more) {
  if (pinned_ == nullptr) return begin_pins(slots, more);
  const uint64_t cap = uint64_t{kept_cap_} + more;
  if (cap > UINT32_MAX || cap > SIZE_MAX / sizeof(uint8_t*)) return false;
  auto* kept = static_cast<uint8_t**>(mem_alloc(static_cast<size_t>(cap) * sizeof(uint8_t*)));
  if (kept == nullptr) return false;
  for (uint32_t i = 0; i < kept_count_; ++i) kept[i] = kept_[i];
  mem_free(kept_);
  kept_ = kept;
  kept_cap_ = static_cast<uint32_t>(cap);
  return true;
}

void SaveState::pin(uint32_t slot) {
  if (slot < pin_slots_) pinned_[slot / 32] |= uint32_t{1} << slot % 32;
}

void SaveState::end_pins() {
  if (pinned_ == nullptr) return;
  for (uint32_t i = 0; i < kept_count_; ++i) records_.give_back(kept_[i]);
  mem_free(kept_);
  mem_free(pinned_);
  pinned_ = nullptr;
  kept_ = nullptr;
  pin_slots_ = kept_count_ = kept_cap_ = 0;
}

}  // namespace th
