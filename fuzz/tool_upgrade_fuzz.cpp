// Fuzz target: taskhist upgrade of a file in any format, in this process (fuzz/tool_cases.h).
#include "tool_cases.h"
#include "tool_seeds.h"

#define TH_TOOL_CASE fuzzing::run_upgrade_case
#define TH_TOOL_SEEDS fuzzing::upgrade_seeds
#include "tool_fuzz_main.h"
