// What the store keeps for the next save, beside the tree itself: the
// records changed since the last save (SaveState), where the last full
// save put each block (SaveState tells whether they are known, BlockPlaces
// holds them), and the records a save that writes without the store's
// lock has pinned (SaveState). The store holds one of each, as
// `Store::saves` and `Store::places`, and tells its SaveState of every
// record it replaces or gives up and of every change of the tree's shape.
// Nodes are named by their slot in the store's pool.
//
// Locks (doc/design.md, "Locks"): a SaveState is guarded by the store's
// lock, BlockPlaces by the flush lock, since a flush notes the places
// while other threads hold the store's lock.
#ifndef TASKHISTORY_TREE_SAVE_STATE_H
#define TASKHISTORY_TREE_SAVE_STATE_H

#include <cstdint>

#include "platform/platform.h"
#include "tree/record_pool.h"

namespace th {

// The flush lock: held by every flush for its whole run, and by init and
// uninit around the store's life, so that flushes take turns and what a
// flush uses without the store's lock (BlockPlaces, the state of the
// history's files) does not go from under it. Its place among the other
// locks: doc/design.md, "Locks".
extern RecursiveLock g_flush_lock;

// Where the last full save put each block, by slot: the block's index in
// the file (0 for the first block) and the offset of its record. 12 bytes
// a slot of the pool, allocated by the first save that notes them and
// kept until the store goes. Whether they are those of the tree as it
// stands is SaveState's to tell (places_known); these tables are written
// only by the save that began noting them (SaveState::begin_places), with
// or without the store's lock, and read by patches.
class BlockPlaces {
 public:
  BlockPlaces() = default;
  ~BlockPlaces();
  BlockPlaces(const BlockPlaces&) = delete;
  BlockPlaces& operator=(const BlockPlaces&) = delete;

  // Makes room for the slots below `slots` (a multiple of the pool's
  // chunk, 1024). False when the memory cannot be allocated.
  bool make_room(uint32_t slots);
  // Marks every slot as not written.
  void clear();
  // Notes the block of the node at `slot` (below make_room's `slots`).
  void note(uint32_t slot, uint32_t block, uint64_t offset);
  // True when the node at `slot` was noted as written; writes its block's
  // index and its record's offset.
  bool find(uint32_t slot, uint32_t* block, uint64_t* offset) const;

 private:
  struct Chunk;
  Chunk** chunks_ = nullptr;  // cap_ entries (mem_alloc)
  uint32_t count_ = 0;        // chunks allocated
  uint32_t cap_ = 0;
};

class SaveState {
 public:
  // Over the pool the store's records come from: the records it frees go
  // back there.
  explicit SaveState(RecordPool& records) : records_(records) {}
  ~SaveState();  // frees every record it keeps
  SaveState(const SaveState&) = delete;
  SaveState& operator=(const SaveState&) = delete;

  // ---- What the store tells it ----------------------------------------
  // Some child list or the root changed.
  void tree_reshaped();
  // The node at `slot` trades its record `old` of `old_size` bytes for
  // `buf` of `size`: follows the change, and frees `old` or keeps it (for
  // the change list, or for a save that pinned it).
  void record_replaced(uint32_t slot, uint8_t* old, uint32_t old_size, const uint8_t* buf,
                       uint32_t size);
  // The node at `slot` gives up `record` (destroyed): frees it, or keeps
  // it while a save pinned it.
  void record_dropped(uint32_t slot, uint8_t* record) { release_record(slot, record, false); }

  // ---- Changes since the last save ------------------------------------
  // A record replaced by one of the same size since mark_saved: the node's
  // slot and the record it held then (kept here until the next
  // mark_saved).
  struct RecordChange {
    uint32_t slot;
    uint8_t* saved;
  };
  // At most this many records are followed; one more counts as a change
  // beyond records.
  static constexpr uint32_t kMaxRecordChanges = 4096;
  // True when the tree may differ from the one mark_saved saw in more
  // than same-sized records: a change of any child list or of the root, a
  // record given another size, added or removed, more record changes than
  // are followed (or no memory to follow them), or no mark_saved yet.
  bool changed_beyond_records() const { return reshaped_since_saved_ || changes_overflowed_; }
  // The records changed since mark_saved, each node once, in the order of
  // their first change; *count gets their number. Meaningful only while
  // changed_beyond_records() is false.
  const RecordChange* record_changes(uint32_t* count) const {
    *count = change_count_;
    return changes_;
  }
  // The tree as it stands is the one saved: forgets every change and
  // releases the records kept for them.
  void mark_saved();
  // The same list for a store that lays its records out anew (no pins
  // begun): it may put each record somewhere else (a copy of the same
  // bytes), the old one then being its own.
  RecordChange* record_changes_to_move(uint32_t* count) {
    *count = change_count_;
    return changes_;
  }

  // ---- Whether the block places are known -----------------------------
  // Noting runs in three steps. begin_places forgets what was noted and
  // makes room in `places` for the pool's `slots`: true when the save may
  // note; false when the memory cannot be allocated (nothing is known
  // then). Then the save that began clears and notes the places (with
  // or without the store's lock, holding the flush lock). end_places
  // makes them known, with the number of blocks and the file's length,
  // until the tree changes in more than same-sized records (a change of
  // any child list or of the root, or a record given another size, added
  // or removed); never when it changed so since begin_places.
  bool begin_places(BlockPlaces& places, uint32_t slots);
  void end_places(uint32_t blocks, uint64_t length);
  // Forgets the places noted: none are known until the next end_places.
  void forget_places() { places_known_ = noting_ = false; }
  // True while the places noted are those of the tree as it stands;
  // writes the count of blocks and the length noted with them.
  bool places_known(uint32_t* blocks, uint64_t* length) const;

  // ---- Records a save reads without the store's lock ------------------
  // A save that writes its files while other threads use the tree pins
  // the records it will read. Until end_pins, a pinned record that its
  // node gives up (replaced, or destroyed with the node) is kept alive
  // instead of freed, and so is every record the change list drops
  // (mark_saved, a change of the tree's shape): the save may read those
  // as the records it saved before. Records made after a pin, and those
  // of nodes not pinned, are freed as usual.
  //
  // Makes room to pin up to `most` records: a bit for every slot of the
  // pool as it is now (`slots`), and a word for each record that may have
  // to be kept (`most`, and twice the change list's room). False when the
  // memory cannot be allocated; nothing is pinned then. Pins that were
  // begun already are ended first.
  bool begin_pins(uint32_t slots, uint32_t most);
  // Makes room to pin `more` records beside those begin_pins made room
  // for (begins pins over `slots` when none were begun), keeping what is
  // pinned and kept. Only while no node was made since begin_pins. False
  // when the memory cannot be allocated; nothing changes then.
  bool pin_more(uint32_t slots, uint32_t more);
  // Keeps the record of the node at `slot` (which must not be null) alive
  // until end_pins. At most `most` nodes, each at most once, and only
  // between begin_pins and end_pins.
  void pin(uint32_t slot);
  // Frees the records kept alive since begin_pins and the room; pins
  // nothing any more. Does nothing when no pins were begun.
  void end_pins();

 private:
  // Follows a change of the record at `slot` to buf of `size` bytes;
  // true when the old record is kept in the change list (the caller must
  // not free it).
  bool note_record_change(uint32_t slot, uint8_t* old, uint32_t old_size, const uint8_t* buf,
                          uint32_t size);
  void forget_record_changes();
  // Frees a record its node (at `slot`) gives up, or, while a save reads
  // it (pinned, or dropped from the change list), keeps it until end_pins.
  void release_record(uint32_t slot, uint8_t* record, bool from_changes);

  RecordPool& records_;               // where the records it frees go
  bool reshaped_since_saved_ = true;  // since mark_saved (or none yet)
  RecordChange* changes_ = nullptr;   // kMaxRecordChanges entries (mem_alloc)
  uint32_t change_count_ = 0;
  bool changes_overflowed_ = false;
  bool places_known_ = false;  // end_places made them known, and the tree kept its shape since
  bool noting_ = false;        // begin_places began, and the tree kept its shape since
  uint32_t place_blocks_ = 0;
  uint64_t place_length_ = 0;
  // Pins (begin_pins): a bit a slot, and the records kept for the save.
  uint32_t* pinned_ = nullptr;  // pin_slots_ bits (mem_alloc); null: none
  uint32_t pin_slots_ = 0;
  uint8_t** kept_ = nullptr;  // kept_cap_ entries (mem_alloc)
  uint32_t kept_count_ = 0;
  uint32_t kept_cap_ = 0;
};

}  // namespace th

#endif  // TASKHISTORY_TREE_SAVE_STATE_H
