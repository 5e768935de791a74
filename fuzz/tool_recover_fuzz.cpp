// Fuzz target: taskhist recover of a damaged file and its copy, in this process
// (fuzz/tool_recover_case.h).
#include "tool_recover_case.h"

#define TH_FUZZ_CASE fuzzing::run_recover_case
#define TH_FUZZ_WRITE_SEEDS(dir) fuzzing::write_tool_seeds(dir, fuzzing::recover_seeds())
#include "fuzz_main.h"
