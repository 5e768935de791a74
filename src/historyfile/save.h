// Saving a tree to a history file (the layout is in format.h).
#ifndef TASKHISTORY_HISTORYFILE_SAVE_H
#define TASKHISTORY_HISTORYFILE_SAVE_H

#include <cstdint>

#include "platform/platform.h"
#include "tree/store.h"

namespace th {

// Appends the blocks of `top` and, for a category, of its subtree in
// pre-order: a node without a record is not written and nothing below it
// is, an item's children are not written. `parent_id` is written as top's
// parent; every other node names its parent's NodeId. Continues *fcs (when
// given) over every record written. Stops at the first write that fails
// and sets *failed. Returns the number of blocks written in full. Iterative.
// Caller holds the store's lock.
uint32_t write_node_blocks(Store& store, File& file, Node* top, NodeId parent_id, uint16_t* fcs,
                           bool* failed);

// Writes the store's tree (from the root root_id names) to `path`, with
// major and minor in the header: creates or truncates the file in commit
// mode, writes 50 zero bytes where the header goes and commits, writes the
// node blocks and commits, then seeks back, writes the header and commits
// (so that a power cut leaves the earlier content, a file that begins with
// zeros, or the new content). Holds store.lock for the whole run. 0
// when every write, the seek, every commit and the close succeeded; -1
// otherwise. *opened (when given) tells whether the file was
// opened at all: when it was not, the file was not touched; when it was
// and the result is -1, the file has lost its earlier content and fails
// the header test (it starts with zeros) unless only the last commit or
// the close failed.
int32_t save_history_file(int32_t major, int32_t minor, const char* path, Store& store,
                          bool* opened = nullptr);

}  // namespace th

#endif  // TASKHISTORY_HISTORYFILE_SAVE_H
