// Throughput of the check value code over 1 MiB of record-like bytes.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "historyfile/historyfile.h"

namespace bench {
namespace {

const std::vector<uint8_t>& sample() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(1 << 20);
    std::mt19937 rng(1662);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }();
  return bytes;
}

void BM_Fcs(benchmark::State& state) {
  const std::vector<uint8_t>& b = sample();
  uint16_t fcs = th::kFcsInit;
  for (auto _ : state) {
    fcs = th::fcs16_run(fcs, b.data(), b.size());
    benchmark::DoNotOptimize(fcs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

}  // namespace

BENCHMARK(BM_Fcs)->Unit(benchmark::kMicrosecond);

}  // namespace bench
