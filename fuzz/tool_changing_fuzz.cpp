// Fuzz target: taskhist the exports over a history that changes between their reads, in this
// process (fuzz/tool_export_cases.h).
#include "tool_export_cases.h"
#include "tool_seeds.h"

#define TH_FUZZ_CASE fuzzing::run_changing_case
#define TH_FUZZ_WRITE_SEEDS(dir) fuzzing::write_tool_seeds(dir, fuzzing::changing_seeds())
#include "fuzz_main.h"
