// The fast FCS-16 paths (slicing tables, carry-less multiply, and the
// choice fcs16_run makes) against the byte table: every length up to a
// few folding steps and some long ones, at every alignment within 16
// bytes, from many start values, over random and uniform bytes.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "historyfile/check_value.h"
#include "historyfile/fcs16_fast.h"

namespace {

using RunFn = uint16_t (*)(uint16_t, const uint8_t*, size_t);

struct Path {
  const char* name;
  RunFn run;
  bool runs_here;
};

std::vector<Path> fast_paths() {
  return {
      {"sliced", &th::fcs16_run_sliced, true},
      {"clmul", &th::fcs16_run_clmul, th::fcs16_clmul_available()},
      {"fastest", &th::fcs16_run_fastest, true},
      {"fcs16_run", &th::fcs16_run, true},
  };
}

std::vector<size_t> lengths() {
  std::vector<size_t> v;
  for (size_t n = 0; n <= 300; ++n) v.push_back(n);
  for (size_t n : {511u, 512u, 513u, 1000u, 4095u, 4096u, 4097u, 65537u}) v.push_back(n);
  return v;
}

// Each buffer is long enough for the longest length at the largest offset.
std::vector<std::vector<uint8_t>> buffers() {
  constexpr size_t kSize = 65537 + 16;
  std::mt19937 rng(1662);
  std::vector<uint8_t> random(kSize);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  return {random, std::vector<uint8_t>(kSize, 0x00), std::vector<uint8_t>(kSize, 0xFF)};
}

TEST(Fcs16Fast, EveryPathGivesTheByteTablesValueAtEveryLengthAndAlignment) {
  const auto data = buffers();
  std::mt19937 rng(8408);
  for (const Path& path : fast_paths()) {
    if (!path.runs_here) continue;
    int mismatches = 0;
    for (const auto& buf : data) {
      for (size_t offset = 0; offset < 16; ++offset) {
        for (size_t len : lengths()) {
          for (uint16_t start : {th::kFcsInit, uint16_t{0}, static_cast<uint16_t>(rng())}) {
            const uint8_t* p = buf.data() + offset;
            if (path.run(start, p, len) != th::fcs16_run_bytewise(start, p, len) &&
                ++mismatches <= 5) {
              ADD_FAILURE() << path.name << ": offset " << offset << ", length " << len
                            << ", start " << start;
            }
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0) << path.name;
  }
}

TEST(Fcs16Fast, ARecordSplitAnywhereGivesTheValueOfTheWhole) {
  std::vector<uint8_t> record(2048);
  std::mt19937 rng(5);
  for (auto& b : record) b = static_cast<uint8_t>(rng());
  const uint16_t whole = th::fcs16_run_bytewise(th::kFcsInit, record.data(), record.size());
  for (size_t cut = 0; cut <= record.size(); cut += 7) {
    const uint16_t head = th::fcs16_run(th::kFcsInit, record.data(), cut);
    EXPECT_EQ(th::fcs16_run(head, record.data() + cut, record.size() - cut), whole) << cut;
  }
}

}  // namespace
