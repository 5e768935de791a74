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
#include "platform/platform.h"
#include "tree/store.h"

namespace th {

// What a save of a tree writes, beside the blocks themselves: the same for
// every file saved from one tree.
struct SaveTotals {
  uint32_t node_count = 0;
  uint16_t fcs = kFcsInit;             // running FCS over the records
  uint64_t length = kHeaderBlockSize;  // of the whole file
};

// What one save of a file knew and learned.
struct SaveRun {
  // In: totals holds what the tree's save gives (another file of the same
  // flush was written from the same tree), so the check value is not
  // computed again.
  bool totals_known = false;
  SaveTotals totals;     // out when not known: what this save computed
  bool touched = false;  // out: the file at the path was changed at all
  // In: a file whose permission bits (and owner, where allowed) a file
  // this save creates takes (FileSystem::take_mode); none when null.
  const char* mode_from = nullptr;
};

// Appends the blocks of `top` and, for a category, of its subtree in
// pre-order: a node without a record is not written and nothing below it
// is, an item's children are not written. `parent_id` is written as top's
// parent; every other node names its parent's NodeId. Continues *fcs (when
// given) over every record written. Stops at the first write that fails
// and sets *failed. Returns the number of blocks written in full. Offers
// the file a start of its write-back after every block (the file decides
// when to take it). Iterative.
uint32_t write_node_blocks(Store& store, File& file, Node* top, NodeId parent_id, uint16_t* fcs,
                           bool* failed) TH_REQUIRES(store.lock);

// Writes the store's tree (from the root root_id names) over the file at
// `path` in place, with major and minor in the header: opens it without
// truncation in commit mode (creating it when there is none), writes and
// commits the placeholder, writes the blocks, cuts the file to its new
// length and commits, then writes the header and commits. Unless the
// store knows its blocks' places already, the walk notes them
// (Store::note_place) for the patches after it; a walk that does not end
// leaves none known. Holds store.lock for the whole run. True when every
// step and the close succeeded; false otherwise. run->touched (when run is given) tells
// whether the file was opened: when it was not (it cannot be opened for
// update, or the path names no regular file), nothing changed; when it
// was and the result is false, the file has lost its earlier content and
// fails the header test (it starts with zeros) unless only the last commit
// or the close failed.
[[nodiscard]] bool save_history_file(int32_t major, int32_t minor, const char* path, Store& store,
                                     SaveRun* run = nullptr);

// Writes the tree as save_history_file does, but into `temp_path` (created
// or truncated), and when that file is complete and committed, puts it in
// the place of `path` in one atomic step. True when the file at `path`
// now holds the new content; false otherwise, and then the file at `path`
// is as it was (the temporary file is removed). run->touched tells whether
// the file at `path` was replaced. Holds store.lock for the whole run.
[[nodiscard]] bool replace_history_file(int32_t major, int32_t minor, const char* path,
                                        const char* temp_path, Store& store,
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
// (Store::record_changes; changed_beyond_records() must be false). Each
// record's offset comes from the places the last full save of this tree
// noted (Store::place_of), the new check value from the FCS of the
// changes carried through the record bytes behind them: O(c log c) for c
// changed records, nothing that grows with the tree. False when no places
// are known for the tree as it stands, or they were noted with another
// node count or length than `saved`'s, or memory for the plan cannot be
// allocated: a full save is needed. The lock must stay held until the
// patches are written.
bool plan_patch(Store& store, const SaveTotals& saved, PatchPlan* plan) TH_REQUIRES(store.lock);

// Writes the plan over the file at `path`, which must hold the save the
// plan was made from, with the same three commits as a full save: the
// placeholder, the changed records, the header with the new check value.
// The file ends byte for byte as a full save would leave it. First it
// checks that the file still holds what that save wrote wherever the
// patch goes: its length, its header block, and the node line and old
// record of every changed record (reads O(changed records), never the
// rest of the file). True when every step succeeded; false otherwise,
// with *touched as for save_history_file: a file that fails the check, or
// cannot be opened for update, is not written. Caller holds the lock.
[[nodiscard]] bool patch_history_file(int32_t major, int32_t minor, const char* path,
                                      const PatchPlan& plan, bool* touched);

// True when the file at `path` is a regular file of totals.length bytes
// that begins with the header block a save of major.minor with these
// totals writes. Reads the 50 bytes of the header only. False whenever
// that cannot be told.
[[nodiscard]] bool holds_saved_header(int32_t major, int32_t minor, const char* path,
                                      const SaveTotals& totals);

}  // namespace th

#endif  // TASKHISTORY_HISTORYFILE_SAVE_H
