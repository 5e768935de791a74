// Replays, in the normal suite, every input the fuzz targets ever failed
// on (kept as hex text in fuzz/regressions/<target>/*.hex by
// scripts/fuzz.sh) and the generated seed corpora, through the same cases
// the fuzz targets run (fuzz/*_case.h).
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../fuzz/api_case.h"
#include "../../fuzz/loader_case.h"
#include "../../fuzz/regression_files.h"
#include "../../fuzz/seeds.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using fuzzing::read_hex;
using fuzzing::regressions_dir;

bool run_case(const std::string& target, const Bytes& b, std::string* error) {
  if (target == "api") return fuzzing::run_api_case(b.data(), b.size(), error);
  return fuzzing::run_loader_case(b.data(), b.size(), target == "loader_checked", error);
}

TEST(FuzzRegressions, EveryKeptInputPasses) {
  const fs::path dir = regressions_dir();
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  size_t count = 0;
  for (const char* target : {"loader", "loader_checked", "api"}) {
    if (!fs::is_directory(dir / target)) continue;
    for (const auto& entry : fs::directory_iterator(dir / target)) {
      if (entry.path().extension() != ".hex") continue;
      std::string error;
      EXPECT_TRUE(run_case(target, read_hex(entry.path()), &error))
          << entry.path() << ": " << error;
      ++count;
    }
  }
  EXPECT_GT(count, 0u) << "no kept inputs under " << dir;
}

TEST(FuzzRegressions, EverySeedPassesItsCases) {
  for (const Bytes& seed : fuzzing::seeds(fuzzing::SeedKind::kLoader)) {
    std::string error;
    EXPECT_TRUE(run_case("loader", seed, &error)) << error;
    EXPECT_TRUE(run_case("loader_checked", seed, &error)) << error;
  }
  for (const Bytes& seed : fuzzing::seeds(fuzzing::SeedKind::kApi)) {
    std::string error;
    EXPECT_TRUE(run_case("api", seed, &error)) << error;
  }
}

}  // namespace
