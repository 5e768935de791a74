// Fuzz target: taskhist import of a JSON document, in this process (fuzz/tool_cases.h).
#include "tool_cases.h"
#include "tool_seeds.h"

#define TH_FUZZ_CASE fuzzing::run_import_case
#define TH_FUZZ_WRITE_SEEDS(dir) fuzzing::write_tool_seeds(dir, fuzzing::import_seeds())
#include "fuzz_main.h"
