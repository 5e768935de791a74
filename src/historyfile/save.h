// Saving a tree to a history file (the layout is in format.h).
//
// Every save of a file follows one protocol of three commits: 50 zero bytes
// where the header goes, committed; the blocks (or, in a patched save, the
// changed records) written and committed; then the header, committed. A
// power cut therefore leaves the file's earlier content, a file that begins
// with zeros (which the loader refuses), or the new content.
//
// A full save writes over the existing file in place (it is opened without
// truncation, written and cut to its new length before the data commit),
// or, where the file's earlier content must survive until the new one is
// complete, into a temporary file beside it that then replaces it in one
// atomic step. Either way the bytes are exactly those of the format.
#ifndef TASKHISTORY_HISTORYFILE_SAVE_H
#define TASKHISTORY_HISTORYFILE_SAVE_H

#include <cstdint>
#include <vector>

#include "historyfile/check_value.h"
#include "historyfile/format.h"
#include "platform/failure.h"
#include "platform/platform.h"
#include "tree/store.h"

namespace th {

// What a save of a tree writes, beside the blocks themselves: the same for
// every file saved from one tree.
struct SaveTotals {
  uint32_t node_count = 0;
  uint16_t fcs = kFcsInit;             // running FCS over the records
  uint64_t length = kHeaderBlockSize;  // of the whole file
  uint64_t count = 0;                  // the save count in the header (0: none)
};

// The header block a save of major.minor with these totals writes, its
// save count included.
void saved_header_block(int32_t major, int32_t minor, const SaveTotals& totals,
                        uint8_t out[kHeaderBlockSize]);

// What one save of a file knew and learned.
struct SaveRun {
  // In: totals holds what the tree's save gives (another file of the same
  // flush was written from the same tree), so the check value is not
  // computed again.
  bool totals_known = false;
  SaveTotals totals;     // out when not known: what this save computed
  uint64_t count = 0;    // in: the save count the header carries (0: none)
  bool touched = false;  // out: the file at the path was changed at all
  // In: a file whose permission bits (and owner, where allowed) a file
  // this save creates takes (FileSystem::take_mode); none when null.
  const char* mode_from = nullptr;
  // Out, after a save that failed: why (the platform's note of the step
  // that failed, taken before the clean-up after it); kNone when no step
  // noted one.
  Failure failure;
};

// One block of a full save in a snapshot: its node line, formatted once
// for every file the snapshot is written to, and the record behind it.
struct SavedBlock {
  const uint8_t* record;  // the node's record (or the save's copy of it), not owned
  uint32_t size;          // bytes of record
  uint32_t slot;          // the node's slot in the store's pool
  uint8_t line[kNodeLineSize];
};

// One slot of the store's node pool as a snapshot copied it: what a save
// needs of the node there.
struct SavedSlot {
  const uint8_t* record;  // the node's record, not owned; null for none
  uint32_t size;          // bytes of record
  NodeId id;              // 0: no node in this slot
  uint32_t first;         // the first child's slot, kNoSlot for none, kItemSlot for an item
  uint32_t next;          // the next sibling's slot, or kNoSlot
  uint32_t parent;        // the parent's slot, or kNoSlot
  uint16_t fcs;           // the record's own FCS (Node::fcs)
};
// SavedSlot::first of an item: a save never writes an item's children.
constexpr uint32_t kItemSlot = 0xFFFFFFFEu;

// The blocks of a full save, taken from the tree while its lock is held,
// so that the files can then be written from it without the lock: a save
// from a snapshot writes the bytes that a save of the tree at the moment
// of the snapshot writes. Taking it copies the store's node pool slot by
// slot (a SavedSlot each: 28 bytes where addresses are 32 bits wide, 32
// elsewhere), in the order of the pool's memory, so that the lock is held
// for one pass over the pool whatever order the nodes lie in; arrange then
// walks the copy without the lock, lists the blocks in file order with
// their node lines formatted (a SavedBlock each: 48 bytes, 56 elsewhere),
// joins the records' own FCS values into the check value's, and frees the
// copy, so that every file is written by a pass over that list that
// formats nothing and reads each record once. The records are the
// nodes' own; they stay alive while the lock is held, or while the store
// pins them (SaveState::begin_pins). Memory from mem_alloc.
class SaveSnapshot {
 public:
  SaveSnapshot() = default;
  ~SaveSnapshot();
  SaveSnapshot(const SaveSnapshot&) = delete;
  SaveSnapshot& operator=(const SaveSnapshot&) = delete;

  // Takes the blocks of `top` and, for a category, of its subtree in
  // pre-order: a node without a record is not written and nothing below
  // it is, an item's children are not written. `parent_id` is written as
  // top's parent; every other node names its parent's NodeId. With `pin`
  // set, pins every live node's record (begin_pins must have made room for
  // live_nodes()). Replaces what the snapshot held. False when memory for
  // it cannot be allocated; it is empty then. arrange must follow.
  [[nodiscard]] bool take(Store& store, Node* top, NodeId parent_id, bool pin)
      TH_REQUIRES(store.lock);
  // The whole tree written straight from the store, without copying
  // anything: for a save that holds store.lock from before this call to
  // its last write (when a snapshot cannot be had for lack of memory).
  // Allocates nothing and cannot fail; arrange is not needed. Notes no
  // places.
  void take_live(Store& store) TH_REQUIRES(store.lock);
  bool live() const { return live_ != nullptr; }
  Store* live_store() const { return live_; }
  // The whole tree (take from the root, the root's id as its parent;
  // empty without a root). Unless the store knows its blocks' places
  // already, begins noting them (SaveState::begin_places): arrange notes them
  // and end_places makes them known, for the patches after it.
  //
  // With `relay` (a flush, which pins the records and writes without the
  // lock), the first file written from the snapshot also copies the
  // records, in file order, into a record pool of the snapshot's, from
  // which the later files are written and which take_relaid makes the
  // store's: so every full save lays the tree's records out in the order
  // it reads them. Not when arrange finds them in that order already,
  // when the copies would take the history past memory_budget() (with
  // the old records they are twice its records), or when memory for them
  // lacks (the save goes on from the records as they are).
  [[nodiscard]] bool take_tree(Store& store, bool pin, bool relay = false)
      TH_REQUIRES(store.lock, g_flush_lock);
  // Puts the blocks in file order, by a walk of the copy (iterative),
  // formats their node lines, joins their records' FCS values, and notes
  // their places when take_tree began noting. Needs no lock; the store is
  // used only to note the places (Store::places, which the flush lock
  // guards). Once after each take.
  void arrange(Store& store) TH_REQUIRES(g_flush_lock);
  // After arrange, with the lock: makes the places noted known (does
  // nothing when none were noted).
  void end_places(Store& store) TH_REQUIRES(store.lock);
  // Once every file was written from the snapshot, with the lock and after
  // SaveState::end_pins: hands the records copied in file order to the store
  // (Store::take_relaid_records) when a file was written whole from them,
  // and frees what the copying held.
  void take_relaid(Store& store) TH_REQUIRES(store.lock);

  // The copying, for the writer of the first file (write_snapshot_blocks):
  // true once, when take_tree planned copies and arrange kept them.
  bool start_copies() const;
  // Copies block i's record (blocks are copied in order) and points the
  // block at the copy; false, copying no more, when memory for it lacks
  // (the blocks copied so far point at their records again).
  bool copy_block(uint32_t i) const;
  // Every block was copied and written: the copies can be handed over.
  void copies_done() const { copied_ = true; }

  // After arrange: the blocks in file order, their number, their bytes
  // (node lines and records), and the running FCS over their records from
  // kFcsInit.
  const SavedBlock* blocks() const { return blocks_; }
  uint32_t count() const { return count_; }
  uint64_t block_bytes() const { return bytes_; }
  uint16_t fcs() const { return fcs_; }

 private:
  void clear();

  SavedSlot* slots_ = nullptr;    // every slot of the pool until arrange (mem_alloc)
  SavedBlock* blocks_ = nullptr;  // count_ blocks, room for every live node (mem_alloc)
  uint32_t top_ = kNoSlot;        // kNoSlot: nothing to write
  NodeId top_parent_id_ = 0;
  bool noting_ = false;    // take_tree began noting the places
  Store* live_ = nullptr;  // take_live: the tree is written from this store
  uint32_t count_ = 0;
  uint64_t bytes_ = 0;
  uint16_t fcs_ = kFcsInit;
  // Laying the records out again (take_tree's `relay`), from mem_alloc:
  // the pool of the copies, and what was copied of each slot of the pool.
  mutable RecordPool* relaid_ = nullptr;
  Store::RecordCopy* copies_ = nullptr;
  uint32_t copy_slots_ = 0;
  mutable bool copies_started_ = false;
  mutable bool copied_ = false;  // every block was copied
  void drop_copies(uint32_t copied) const;
  void free_copies();
};

// Appends the snapshot's blocks to the file. Continues *fcs (when given)
// over every record, from the records' own FCS values (when every block
// was written), and adds the bytes written (node lines and records) to
// *bytes. Stops at the first write that fails and sets
// *failed. Returns the number of blocks written in full. Offers the file a
// start of its write-back after every block (the file decides when to
// take it). Takes no lock: the snapshot's records must stay alive (a live
// snapshot: its store's lock must be held).
uint32_t write_snapshot_blocks(const SaveSnapshot& snapshot, File& file, uint16_t* fcs,
                               uint64_t* bytes, bool* failed);

// The blocks of `top` and, for a category, of its subtree in pre-order,
// written straight from the tree (a node without a record is not written
// and nothing below it is, an item's children are not written; `parent_id`
// is written as top's parent), with *fcs, *bytes and *failed as above.
// Allocates nothing; iterative. Needs the lock held throughout.
uint32_t write_node_blocks(Store& store, File& file, Node* top, NodeId parent_id, uint16_t* fcs,
                           bool* failed, uint64_t* bytes = nullptr) TH_REQUIRES(store.lock);

// Writes the snapshot of a tree (SaveSnapshot::take_tree) over the file at
// `path` in place, with major and minor in the header: opens it without
// truncation in commit mode (creating it when there is none), writes and
// commits the placeholder, writes the blocks, cuts the file to its new
// length and commits, then writes the header and commits. Takes no lock.
// True when every step and the close succeeded; false otherwise.
// run->touched (when run is given) tells whether the file was opened:
// when it was not (it cannot be opened for update, or the path names no
// regular file), nothing changed; when it was and the result is false, the
// file has lost its earlier content and fails the header test (it starts
// with zeros) unless only the last commit or the close failed.
[[nodiscard]] bool save_history_file(int32_t major, int32_t minor, const char* path,
                                     const SaveSnapshot& snapshot, SaveRun* run = nullptr);
// The same for the store's tree as it stands: takes its snapshot (noting
// the places) and writes it, holding the flush lock and store.lock for
// the whole run. False,
// touching nothing, when the snapshot cannot be allocated; a save that
// fails leaves no places known.
[[nodiscard]] bool save_history_file(int32_t major, int32_t minor, const char* path, Store& store,
                                     SaveRun* run = nullptr);

// Writes the snapshot as save_history_file does, but into `temp_path`
// (created or truncated), and when that file is complete and committed,
// puts it in the place of `path` in one atomic step. True when the file
// at `path` now holds the new content; false otherwise, and then the file
// at `path` is as it was (the temporary file is removed). run->touched
// tells whether the file at `path` was replaced. Takes no lock.
[[nodiscard]] bool replace_history_file(int32_t major, int32_t minor, const char* path,
                                        const char* temp_path, const SaveSnapshot& snapshot,
                                        SaveRun* run = nullptr);

// A patched save: the records that changed since a save whose totals are
// known, where they stand in the file, and the totals after them.
struct RecordPatch {
  uint64_t offset;        // of the record in the file
  const uint8_t* bytes;   // the node's record now
  const uint8_t* before;  // the record the save wrote there (the store's change list)
  uint32_t size;
  uint8_t line[kNodeLineSize];  // the node line in front of it, which stays
};
struct PatchPlan {
  std::vector<RecordPatch> records;  // in file order
  SaveTotals saved;                  // of the save the files hold
  SaveTotals totals;                 // with the new check value
};

// Plans a patched save of the store's tree over files that hold the save
// whose totals are `saved`, from the store's record changes since then
// (SaveState::record_changes; changed_beyond_records() must be false). Each
// record's offset comes from the places the last full save of this tree
// noted (BlockPlaces::find), the new check value from the FCS of the
// changes carried through the record bytes behind them: O(c log c) for c
// changed records, nothing that grows with the tree. With `pin` set, pins
// the record of every node planned (begin_pins must have made room for
// the changes' count). False when no places are known for the tree as it
// stands, or they were noted with another node count or length than
// `saved`'s, or memory for the plan cannot be allocated: a full save is
// needed. The plan points at the nodes' records and at the change list's:
// those stay alive while the lock is held, or (pinned) until end_pins.
bool plan_patch(Store& store, const SaveTotals& saved, PatchPlan* plan, bool pin = false)
    TH_REQUIRES(store.lock, g_flush_lock);

// Writes the plan over the file at `path`, which must hold the save the
// plan was made from, with the same three commits as a full save: the
// placeholder, the changed records, the header with the new check value.
// The file ends byte for byte as a full save would leave it. First it
// checks that the file still holds what that save wrote wherever the
// patch goes: its length, its header block, and the node line and old
// record of every changed record (reads O(changed records), never the
// rest of the file). True when every step succeeded; false otherwise,
// with *touched as for save_history_file: a file that fails the check, or
// cannot be opened for update, is not written. Takes no lock: the plan's
// records must stay alive.
[[nodiscard]] bool patch_history_file(int32_t major, int32_t minor, const char* path,
                                      const PatchPlan& plan, bool* touched);

// True when one look at a file (FileSystem::look: its stamp, and the
// first `got` bytes of it, `head`, read through the same open) shows a
// regular file of totals.length bytes that begins with the header block a
// save of major.minor with these totals writes. False whenever that cannot
// be told (fewer than the header's 50 bytes were read).
[[nodiscard]] bool holds_saved_header(int32_t major, int32_t minor, const FileStamp& stamp,
                                      const uint8_t* head, size_t got, const SaveTotals& totals);

}  // namespace th

#endif  // TASKHISTORY_HISTORYFILE_SAVE_H
