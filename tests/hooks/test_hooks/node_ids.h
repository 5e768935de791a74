// Test hook: the process-wide counter behind NodeIds, so that a test can
// place it just below the values it must skip. Only tests can include this
// header; the library's own code cannot.
#ifndef TASKHISTORY_TEST_HOOKS_NODE_IDS_H
#define TASKHISTORY_TEST_HOOKS_NODE_IDS_H

#include <cstdint>

namespace th {

struct NodeIdCounter {
  uint32_t next;  // the value the counter tries next
  bool wrapped;   // it has gone round: ids are looked up before use
};

// Puts the counter in `state` and returns the state it had.
NodeIdCounter exchange_node_id_counter_for_testing(NodeIdCounter state);

}  // namespace th

#endif  // TASKHISTORY_TEST_HOOKS_NODE_IDS_H
