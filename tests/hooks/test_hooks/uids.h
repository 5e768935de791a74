// Test hook: the record uid generator's state. Only tests can include this
// header; the library's own code cannot.
#ifndef TASKHISTORY_TEST_HOOKS_UIDS_H
#define TASKHISTORY_TEST_HOOKS_UIDS_H

namespace th {

// Forgets the previous id and the lane drawn, as at process start (the
// next id draws a lane unless the test seeds one first), so that a test's
// fake clock may begin at any time. Ids made before and after the call
// may repeat.
void reset_record_uids_for_testing();

}  // namespace th

#endif  // TASKHISTORY_TEST_HOOKS_UIDS_H
