// Fuzz target: bytes decoded as export calls checked against the model.
#include "api_case.h"

#define TH_FUZZ_CASE fuzzing::run_api_case
#define TH_FUZZ_SEED_KIND fuzzing::SeedKind::kApi
#include "fuzz_main.h"
