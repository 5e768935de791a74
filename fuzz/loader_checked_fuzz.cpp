// Fuzz target: the history file and its copy with their check values
// repaired after every mutation, so the tree building sees the mutations.
#include "loader_case.h"

namespace {
bool loader_checked_case(const uint8_t* data, size_t size, std::string* error) {
  return fuzzing::run_loader_case(data, size, true, error);
}
}  // namespace

#define TH_FUZZ_CASE loader_checked_case
#define TH_FUZZ_SEED_KIND fuzzing::SeedKind::kLoader
#include "fuzz_main.h"
