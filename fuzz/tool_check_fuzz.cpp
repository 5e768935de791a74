// Fuzz target: taskhist check and recover of a damaged file, in this process (fuzz/tool_cases.h).
#include "tool_cases.h"
#include "tool_seeds.h"

#define TH_FUZZ_CASE fuzzing::run_check_case
#define TH_FUZZ_WRITE_SEEDS(dir) fuzzing::write_tool_seeds(dir, fuzzing::check_seeds())
#include "fuzz_main.h"
