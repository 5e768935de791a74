// Fuzz target: taskhist's command line over a folder of sample histories,
// the built program run as a shell runs it (fuzz/tool_cli_case.h).
#include "tool_cli_case.h"

#define TH_FUZZ_CASE fuzzing::run_cli_case
#define TH_FUZZ_WRITE_SEEDS(dir) fuzzing::write_tool_seeds(dir, fuzzing::cli_seeds())
#include "fuzz_main.h"
