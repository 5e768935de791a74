// Loading, checking and scanning a history file.
//
// One reading pass serves loading (building a tree), checking (the same
// reading without building anything) and scanning (building a tree in a
// private store and reporting every block to an observer, for the
// command-line tool), so that all three see a file exactly alike.
#ifndef TASKHISTORY_HISTORYFILE_LOAD_H
#define TASKHISTORY_HISTORYFILE_LOAD_H

#include <cstdint>

#include "historyfile/block_reader.h"
#include "historyfile/check_value.h"
#include "historyfile/format.h"
#include "tree/store.h"

namespace th {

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
  kFailed,   // its load failed (-1 or -2)
  kInPart,   // it loaded (0), but a save of the tree would write less than
             // the file holds: blocks dropped or orphaned, blocks below an
             // item, bytes after the last block the header counts, blocks
             // the header counts that are not there
  kWhole,    // it loaded (0), and a save writes back every block it held
};

// What a pass found.
struct PassSummary {
  int32_t result = -2;      // as load_history_file gives it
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

// Loads the file at `path` into `store`, whose root_id is the root slot.
// Holds store.lock for the whole run and opens the file for reading only.
//  0: the check value matches; the loaded tree replaced the store's tree
//     (the old one is destroyed with every NodeId it had). A file that
//     passes its check but yields no node (node count 0, or no readable
//     block) replaces the tree by a single fresh root without a record.
// -1: the check value does not match; the store keeps its tree.
// -2: the file can't be opened for reading, its size can't be had, it is
//     shorter than 50 bytes or does not begin with "version=" in any case;
//     also when memory for a node, a record or the parent index could not
//     be had (everything built is destroyed). The store keeps its tree.
// The header's numbers are written to *major and *minor as far as they
// parse (so they hold a rejected file's numbers after -1); with a result
// of -2 before the header was parsed they keep the caller's values.
// *taken_in (when given) tells how much of the file the tree holds.
int32_t load_history_file(int32_t* major, int32_t* minor, const char* path, Store& store,
                          FileTakenIn* taken_in = nullptr);

// Reads the file as load_history_file would, without building a tree:
// returns the result a load would give (0, -1 or -2; memory never runs
// out here). Takes no lock. *summary (when given) gets the details.
int32_t check_history_file(const char* path, PassSummary* summary);

// Loads the file into a private store (never the library's), reporting
// every block to `observer` (may be null) with its record
// bytes, and returns the load's result; *summary (when given) gets the
// details. The library's store and its lock are not touched.
int32_t scan_history_file(const char* path, BlockObserver* observer, PassSummary* summary);
// The same over a file the caller opened (for reading only, say),
// positioned at its start; the caller closes it. summary->opened is true.
int32_t scan_history_file(File& file, BlockObserver* observer, PassSummary* summary);

}  // namespace th

#endif  // TASKHISTORY_HISTORYFILE_LOAD_H
