// Loading a history file, and the two other uses of the same reading
// pass: a check (the same reading without building anything) and a scan
// (building a tree in a private store and reporting every block to an
// observer, for the command-line tool), so that all three see a file
// exactly alike. Here are why each node block was or was not read, where
// it went, and what the whole pass found.
//
// Only the load touches the library's store; a scan builds its nodes in a
// private store of its own, under that store's lock.
#ifndef TASKHISTORY_HISTORYFILE_LOAD_H
#define TASKHISTORY_HISTORYFILE_LOAD_H

#include <cstdint>

#include "historyfile/check_value.h"
#include "historyfile/format.h"
#include "platform/platform.h"
#include "taskhistory.h"

namespace th {

class Store;

// What a load, a check or a scan of a history file returns, each result
// with a value of its own. The command-line tool reports them as the
// numbers of reported_load_result.
enum LoadResult : int32_t {
  kLoaded = 0,          // the records give the header's check value
  kCheckMismatch = -1,  // they do not
  kUnusableFile = -2,   // not opened or sized, shorter than 50 bytes, or no "version=" tag
  kLoadNoMemory = -3,   // memory for a node, a record or an index could not be allocated
};

// The number the command-line tool reports for a result: -2 for either
// cause of a file not taken in (unusable, or no memory for it).
constexpr int32_t reported_load_result(LoadResult r) {
  return r == kLoadNoMemory ? int32_t{kUnusableFile} : int32_t{r};
}

// Why a node block was or was not read.
enum class BlockStatus {
  kReadable,     // read whole; parent id is not ffffffff
  kShortLine,    // fewer than 36 bytes were left
  kBadTag,       // the line does not begin with "item=" (any letter case)
  kZeroLength,   // record length 0, also when the line does not parse so far
  kShortRecord,  // the record runs past the end of the file: not read, not counted
  kNoParent,     // parent id reads as ffffffff: record read and counted, block dropped
  kNoMemory,     // the record's buffer could not be allocated (building passes only)
};
const char* block_status_text(BlockStatus s);

// Where a block went.
enum class BlockPlace {
  kNotBuilt,  // a checking pass: no node was made
  kDropped,   // unreadable (see its status)
  kRoot,      // the first readable block: the loaded root, whatever parent it names
  kAttached,  // appended to the node its parent id found
  kOrphan,    // readable, but no node loaded so far has its parent id
};

// One node block as a read of it found it: what the reading pass reports
// (BlockReport), what a read at an offset gives (BlockAt, inspect.h) and
// what the command-line tool keeps of a block are each one of these.
struct NodeBlock {
  uint64_t offset = 0;  // of the node line
  uint64_t end = 0;     // file position after the block
  LineFields line;      // as parsed (defaults where the line did not parse)
  BlockStatus status = BlockStatus::kShortLine;
};

// One node block as the reading pass met it, as reported to an observer.
struct BlockReport : NodeBlock {
  uint32_t index = 0;  // the block's number in the file, 0-based
  BlockPlace place = BlockPlace::kNotBuilt;
  NodeId node = 0;    // the node made for it (kRoot, kAttached), else 0
  NodeId parent = 0;  // the node it was appended to (kAttached), else 0
  // Places of those two nodes in the scan's store (0xffffffff for none): a
  // number no other live node of the pass has, so that an observer can keep
  // what it learns of a node in an array; a place is used again after its
  // node was destroyed (an orphan's, a dropped block's).
  uint32_t node_slot = 0xFFFFFFFFu;
  uint32_t parent_slot = 0xFFFFFFFFu;
  const uint8_t* record = nullptr;  // its bytes while the callback runs, when kept
  uint16_t fcs = kFcsInit;          // running FCS after the block
};

class BlockObserver {
 public:
  virtual ~BlockObserver() = default;
  virtual void on_block(const BlockReport& block) = 0;
};

// How much of a file a load took in. The saves use it: a file that exists,
// has content and was not loaded whole is kept aside before the first save
// over it, so that what the load could not take in is not lost.
enum class FileTakenIn {
  kNotRead,  // no load of it was tried
  kFailed,   // its load failed (kCheckMismatch, kUnusableFile or kLoadNoMemory)
  kInPart,   // it loaded (kLoaded), but a save of the tree would write less than
             // the file holds: blocks dropped or orphaned, blocks below an
             // item, bytes after the last block the header counts, blocks
             // the header counts that are not there
  kWhole,    // it loaded (kLoaded), and a save writes back every block it held
};

// What a pass found.
struct PassSummary {
  LoadResult result = kUnusableFile;  // as load_history_file returns it
  bool opened = false;                // opened (for reading only)
  uint64_t file_size = 0;
  bool header_read = false;  // 50 bytes were there
  bool tag_ok = false;       // and began with "version=" in any case
  HeaderFields header;       // as parsed (fields that did not parse: 0)
  uint64_t save_count = 0;   // the header's save count (save_count_of), 0 for none
  uint16_t fcs = kFcsInit;   // over the records read
  bool check_ok = false;
  uint32_t blocks_read = 0;  // blocks read (reading stops at the end of the file)
  uint64_t end = 0;          // file position where reading stopped
  uint32_t nodes = 0;        // nodes of the tree built (building passes)
  uint32_t lost = 0;         // blocks a building pass read but did not keep
                             // where a save writes them (dropped, orphans,
                             // nodes below an item)
  bool no_memory = false;    // a building pass gave up for lack of memory
  FileTakenIn taken_in = FileTakenIn::kFailed;  // building passes
};

// Loads the file at `path` into `store`, whose root_id is the root slot.
// Holds store.lock for the whole run and opens the file for reading only.
// kLoaded: the check value matches; the loaded tree replaced the store's
//     tree (the old one is destroyed with every NodeId it had). A file
//     that passes its check but yields no node (node count 0, or no
//     readable block) replaces the tree by a single fresh root without a
//     record.
// kCheckMismatch: the check value does not match; the store keeps its
//     tree.
// kUnusableFile: the file cannot be opened for reading, its size cannot
//     be read, it is shorter than 50 bytes or does not begin with
//     "version=" in any case. The store keeps its tree.
// kLoadNoMemory: memory for a node, a record or the parent index could
//     not be allocated (everything built is destroyed). The store keeps
//     its tree.
// The header's numbers are written to *major and *minor as far as they
// parse (so they hold a rejected file's numbers after kCheckMismatch);
// with kUnusableFile they keep the caller's values.
// *taken_in (when given) tells how much of the file the tree holds.
LoadResult load_history_file(int32_t* major, int32_t* minor, const char* path, Store& store,
                             FileTakenIn* taken_in = nullptr);

// Reads the file as load_history_file would, without building a tree:
// returns the result a load would give (memory never runs out here, so
// never kLoadNoMemory). Takes no lock. *summary (when given) gets the
// details.
LoadResult check_history_file(const char* path, PassSummary* summary);

// Loads the file into a private store (never the library's), reporting
// every block to `observer` (may be null) with its record bytes, and
// returns the load's result; *summary (when given) gets the details. A
// record lives only while the observer sees it: the private tree keeps
// no record, so that a scan needs memory for the tree's nodes only. The
// library's store and its lock are not touched.
LoadResult scan_history_file(const char* path, BlockObserver* observer, PassSummary* summary);
// The same over a file the caller opened (for reading only, say),
// positioned at its start; the caller closes it. summary->opened is true.
LoadResult scan_history_file(File& file, BlockObserver* observer, PassSummary* summary);

// Which of a history's two files init loads: the main file or its ".bak"
// copy. The library's init and the command-line tool (which tells what init
// would load) both choose through choose_init_file.
enum class HistoryFile { kMain = 0, kCopy = 1 };
enum class InitLoads { kMain, kCopy, kNeither };

// Why the choice fell as it did, for the tool to tell.
enum class InitReason {
  kMainWhole,     // the main file loads whole, and the copy holds no newer save
  kCopyNewer,     // both carry a save count and the copy's is higher; it loads whole
  kMainReadOnly,  // no counts to go by: the main file cannot be written, the copy can
  kMainNotWhole,  // the main file does not load whole; the copy does
  kInPart,        // neither loads whole; this one loads in part
  kNeither,       // neither loads
};

// What the choice learns of each file. Each is asked only when the choice
// needs it, and at most once a file.
class InitCandidates {
 public:
  virtual ~InitCandidates() = default;
  // Loads the file (or reads it as a load would): how much of it was taken in.
  virtual FileTakenIn load(HistoryFile f) = 0;
  // The save count in the file's header (save_count_of), 0 when it holds
  // none or cannot be read.
  virtual uint64_t save_count(HistoryFile f) = 0;
  // A save could write the file in place.
  virtual bool writable(HistoryFile f) = 0;
};

// The newest whole save. When the main file loads whole: the copy when
// both files carry a save count, the copy's is higher and it loads whole
// (equal counts: the main file); without both counts, the copy when the
// main file cannot be written while the copy can and loads whole (every
// flush since the main file became read-only saved only the copy); else
// the main file. When the main file does not load whole: the copy when it
// does; else the file that loads in part, the main file first; else
// neither. Loads the main file first; reads the counts, and asks whether
// the files can be written, only when it loaded whole; loads the copy only
// when the main file does not settle the choice. *why (when given) gets
// the reason.
InitLoads choose_init_file(InitCandidates& files, InitReason* why = nullptr);

// The most memory that a load of a file this library saved needs at its
// peak, for a file of `nodes` blocks holding `record_bytes` bytes of
// records: each record's slot in the store's record pool with its header
// and the chunks' tails (tree/record_pool.h), each node
// in the store's pool and id table, each block's entry in the loader's
// saved-id index or (when larger) what a flush of the loaded tree needs
// beside it (its block places and snapshot), and the reader's buffer with
// a margin. The adds and updates keep a history within memory_budget() by
// this measure.
uint64_t load_memory_bound(uint64_t nodes, uint64_t record_bytes);

// The bytes a full save writes for `nodes` blocks holding `record_bytes`
// bytes of records: the header block, a node line per block, the records.
constexpr uint64_t saved_file_bytes(uint64_t nodes, uint64_t record_bytes) {
  return kHeaderBlockSize + nodes * kNodeLineSize + record_bytes;
}

}  // namespace th

#endif  // TASKHISTORY_HISTORYFILE_LOAD_H
