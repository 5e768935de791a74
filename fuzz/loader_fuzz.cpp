// Fuzz target: arbitrary bytes as the history file and its copy.
#include "loader_case.h"

namespace {
bool loader_case(const uint8_t* data, size_t size, std::string* error) {
  return fuzzing::run_loader_case(data, size, false, error);
}
}  // namespace

#define TH_FUZZ_CASE loader_case
#define TH_FUZZ_SEED_KIND fuzzing::SeedKind::kLoader
#include "fuzz_main.h"
