// Fuzz target: taskhist upgrade of a file in any format, in this process (fuzz/tool_cases.h).
#include "tool_cases.h"
#include "tool_seeds.h"

#define TH_FUZZ_CASE fuzzing::run_upgrade_case
#define TH_FUZZ_WRITE_SEEDS(dir) fuzzing::write_tool_seeds(dir, fuzzing::upgrade_seeds())
#include "fuzz_main.h"
