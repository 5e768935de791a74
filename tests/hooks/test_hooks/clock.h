// Test hook: a clock of the test's own in place of the UTC clock. Only
// tests can include this header; the library's own code cannot.
#ifndef TASKHISTORY_TEST_HOOKS_CLOCK_H
#define TASKHISTORY_TEST_HOOKS_CLOCK_H

#include "platform/platform.h"

namespace th {

// utc_now() returns fn() from now on; nullptr restores the real clock.
using ClockFn = UtcTime (*)();
void set_clock_for_testing(ClockFn fn);

}  // namespace th

#endif  // TASKHISTORY_TEST_HOOKS_CLOCK_H
