// Fuzz target: the bytes of one field through the tool's text forms and
// conversions (fuzz/tool_text_case.h).
#include "tool_seeds.h"
#include "tool_text_case.h"

#define TH_TOOL_CASE fuzzing::run_tool_text_case
#define TH_TOOL_SEEDS fuzzing::text_seeds
#include "tool_fuzz_main.h"
