// The format upgrade of records written in older format versions.
#ifndef TASKHISTORY_HISTORYFILE_UPGRADE_H
#define TASKHISTORY_HISTORYFILE_UPGRADE_H

#include <cstdint>

#include "tree/store.h"

namespace th {

// Brings the node's record from format major.minor to the current layout:
// 0.5 items get value2 = 0 and value3 = ffffffff appended, 1.5 items get
// value3 = ffffffff appended (categories and negative majors with minor 5
// change nothing); any other version cuts a record to the size its own
// length fields give when that is shorter than the record (a record whose
// lengths claim more than it holds stays as it is). A node without a
// record, or a replacement buffer that cannot be allocated, leaves the record
// unchanged.
void upgrade_record(Store& store, int32_t major, int32_t minor, Node* node) TH_REQUIRES(store.lock);

// upgrade_record on every node of the store's tree, in pre-order (below
// items too). Iterative.
void upgrade_tree(Store& store, int32_t major, int32_t minor) TH_REQUIRES(store.lock);

}  // namespace th

#endif  // TASKHISTORY_HISTORYFILE_UPGRADE_H
