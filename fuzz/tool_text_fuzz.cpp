// Fuzz target: the bytes of one field through the tool's text forms and
// conversions (fuzz/tool_text_case.h).
#include "tool_seeds.h"
#include "tool_text_case.h"

#define TH_FUZZ_CASE fuzzing::run_tool_text_case
#define TH_FUZZ_WRITE_SEEDS(dir) fuzzing::write_tool_seeds(dir, fuzzing::text_seeds())
#include "fuzz_main.h"
