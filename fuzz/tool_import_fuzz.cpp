// Fuzz target: taskhist import of a JSON document, in this process (fuzz/tool_cases.h).
#include "tool_cases.h"
#include "tool_seeds.h"

#define TH_TOOL_CASE fuzzing::run_import_case
#define TH_TOOL_SEEDS fuzzing::import_seeds
#include "tool_fuzz_main.h"
