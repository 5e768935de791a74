// The pre-order walk over a tree with a callback.
#include "historyfile/walk.h"

namespace th {

int32_t for_each_preorder(Store& store, Node* start, int32_t major, int32_t minor,
                          WalkCallback callback) {
  for (Node* n = start; n != nullptr; n = store.next_preorder(n, start, true)) {
    const int32_t r = callback(store, major, minor, n);
    if (r != 0) return r;
  }
  return 0;
}

}  // namespace th
