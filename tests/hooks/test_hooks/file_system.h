// Test hook: a file system of the test's own (fault-injecting, crash
// simulating) in place of the real one. Only tests can include this
// header; the library's own code cannot.
#ifndef TASKHISTORY_TEST_HOOKS_FILE_SYSTEM_H
#define TASKHISTORY_TEST_HOOKS_FILE_SYSTEM_H

#include "platform/platform.h"

namespace th {

// file_system() returns *fs from now on; nullptr restores the real file
// system. The caller keeps ownership.
void set_file_system_for_testing(FileSystem* fs);
// The real file system, for wrappers that tests build on top of it.
FileSystem& real_file_system();

}  // namespace th

#endif  // TASKHISTORY_TEST_HOOKS_FILE_SYSTEM_H
