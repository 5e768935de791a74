// A pre-order walk over a tree with a callback.
#ifndef TASKHISTORY_HISTORYFILE_WALK_H
#define TASKHISTORY_HISTORYFILE_WALK_H

#include <cstdint>

#include "tree/store.h"

namespace th {

// A walk callback: anything but 0 stops the walk.
using WalkCallback = int32_t (*)(Store& store, int32_t major, int32_t minor, Node* node);

// Calls `callback` on start and every node below it in pre-order (below
// every node that has children, whatever its kind). Returns the first
// non-zero result of the callback, or 0. Iterative; the callback may
// replace records but must not change the tree's shape.
int32_t for_each_preorder(Store& store, Node* start, int32_t major, int32_t minor,
                          WalkCallback callback) TH_REQUIRES(store.lock);

}  // namespace th

#endif  // TASKHISTORY_HISTORYFILE_WALK_H
