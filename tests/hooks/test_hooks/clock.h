// Test hook: a clock of the test's own in place of the UTC clock, and a
// wait of its own in place of sleep_ms. Only
// tests can include this header; the library's own code cannot.
#ifndef TASKHISTORY_TEST_HOOKS_CLOCK_H
#define TASKHISTORY_TEST_HOOKS_CLOCK_H

#include "platform/platform.h"

namespace th {

// utc_now() returns fn() from now on; nullptr restores the real clock.
using ClockFn = UtcTime (*)();
void set_clock_for_testing(ClockFn fn);

// sleep_ms(ms) calls fn(ms) from now on instead of waiting; nullptr
// restores the real wait.
using SleepFn = void (*)(uint32_t ms);
void set_sleep_for_testing(SleepFn fn);

}  // namespace th

#endif  // TASKHISTORY_TEST_HOOKS_CLOCK_H
