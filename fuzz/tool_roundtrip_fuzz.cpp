// Fuzz target: taskhist export in each form read back by import, in this process
// (fuzz/tool_export_cases.h).
#include "tool_export_cases.h"
#include "tool_seeds.h"

#define TH_FUZZ_CASE fuzzing::run_roundtrip_case
#define TH_FUZZ_WRITE_SEEDS(dir) fuzzing::write_tool_seeds(dir, fuzzing::roundtrip_seeds())
#include "fuzz_main.h"
