// Fuzz target: taskhist check and recover of a damaged file, in this process (fuzz/tool_cases.h).
#include "tool_cases.h"
#include "tool_seeds.h"

#define TH_TOOL_CASE fuzzing::run_check_case
#define TH_TOOL_SEEDS fuzzing::check_seeds
#include "tool_fuzz_main.h"
