// Fuzz target: bytes decoded as export calls checked against the model.
#include "api_case.h"

#define TH_FUZZ_CASE thf::run_api_case
#define TH_FUZZ_SEED_KIND thf::SeedKind::kApi
#include "fuzz_main.h"
