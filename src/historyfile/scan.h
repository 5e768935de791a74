// The reading pass over a history file as its callers outside the loader
// see it: why each node block was or was not read, where it went, what
// the whole pass found, and the two passes that build nothing the library
// keeps (a check, and a scan that reports every block to an observer).
// The loading pass itself, which builds the library's tree, is in load.h;
// one pass serves all three, so that they see a file exactly alike.
//
// Nothing here needs the store or the allocator: a scan builds its nodes
// in a private store of its own, under that store's lock.
#ifndef TASKHISTORY_HISTORYFILE_SCAN_H
#define TASKHISTORY_HISTORYFILE_SCAN_H

#include <cstdint>

#include "historyfile/check_value.h"
#include "historyfile/format.h"
#include "platform/platform.h"
#include "taskhistory.h"

namespace th {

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

// One node block as the reading pass met it, as reported to an observer.
struct BlockReport {
  uint32_t index = 0;       // the block's number in the file, 0-based
  uint64_t offset = 0;      // of the node line
  uint64_t end = 0;         // file position after the block
  LineFields line;          // as parsed (defaults where the line did not parse)
  BlockStatus status = BlockStatus::kShortLine;
  BlockPlace place = BlockPlace::kNotBuilt;
  NodeId node = 0;          // the node made for it (kRoot, kAttached), else 0
  NodeId parent = 0;        // the node it was appended to (kAttached), else 0
  // Places of those two nodes in the scan's store (0xffffffff for none): a
  // number no other live node of the pass has, so that an observer can keep
  // what it learns of a node in an array; a place is used again after its
  // node was destroyed (an orphan's, a dropped block's).
  uint32_t node_slot = 0xFFFFFFFFu;
  uint32_t parent_slot = 0xFFFFFFFFu;
  const uint8_t* record = nullptr;  // its bytes while the callback runs, when kept
  uint16_t fcs = kFcsInit;  // running FCS after the block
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
  bool opened = false;      // opened (for reading only)
  uint64_t file_size = 0;
  bool header_read = false; // 50 bytes were there
  bool tag_ok = false;      // and began with "version=" in any case
  HeaderFields header;      // as parsed (fields that did not parse: 0)
  uint16_t fcs = kFcsInit;  // over the records read
  bool check_ok = false;
  uint32_t blocks_read = 0; // blocks read (reading stops at the end of the file)
  uint64_t end = 0;         // file position where reading stopped
  uint32_t nodes = 0;       // nodes of the tree built (building passes)
  uint32_t lost = 0;        // blocks a building pass read but did not keep
                            // where a save writes them (dropped, orphans,
                            // nodes below an item)
  bool no_memory = false;   // a building pass gave up for lack of memory
  FileTakenIn taken_in = FileTakenIn::kFailed;  // building passes
};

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

}  // namespace th

#endif  // TASKHISTORY_HISTORYFILE_SCAN_H
