// Loading a history file into the library's store.
//
// One reading pass serves loading (building a tree), checking (the same
// reading without building anything) and scanning (building a tree in a
// private store and reporting every block to an observer, for the
// command-line tool), so that all three see a file exactly alike. The
// check and the scan, with what a pass reports, are in scan.h.
#ifndef TASKHISTORY_HISTORYFILE_LOAD_H
#define TASKHISTORY_HISTORYFILE_LOAD_H

#include <cstdint>

#include "historyfile/scan.h"
#include "tree/store.h"

namespace th {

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

// The most memory that a load of a file this library saved needs at its
// peak, for a file of `nodes` blocks holding `record_bytes` bytes of
// records: each record's own buffer with the heap's overhead, each node
// in the store's pool and id table, each block's entry in the loader's
// saved-id index, and the reader's buffer with a margin. The adds and
// updates keep a history within memory_budget() by this measure.
uint64_t load_memory_bound(uint64_t nodes, uint64_t record_bytes);

// The bytes a full save writes for `nodes` blocks holding `record_bytes`
// bytes of records: the header block, a node line per block, the records.
constexpr uint64_t saved_file_bytes(uint64_t nodes, uint64_t record_bytes) {
  return kHeaderBlockSize + nodes * kNodeLineSize + record_bytes;
}

}  // namespace th

#endif  // TASKHISTORY_HISTORYFILE_LOAD_H
