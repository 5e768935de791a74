// Test hook: the record uid generator's state. Only tests can include this
// header; the library's own code cannot.
#ifndef TASKHISTORY_TEST_HOOKS_UIDS_H
#define TASKHISTORY_TEST_HOOKS_UIDS_H

namespace th {

// Forgets the previous id and restores the generator's fixed starting
// state, as at process start, so that a test's fake clock may begin at any
// time. Ids made before and after the call may repeat.
void reset_record_uids_for_testing();

}  // namespace th

#endif  // TASKHISTORY_TEST_HOOKS_UIDS_H
