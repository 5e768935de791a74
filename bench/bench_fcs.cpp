// Throughput of each check value path over 1 MiB of random bytes, run
// whole and in pieces of 442 bytes (the workload's average record, which
// is how the loader and the saver run it).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "historyfile/check_value.h"
#include "historyfile/fcs16_fast.h"

namespace bench {
namespace {

constexpr size_t kRecord = 442;

const std::vector<uint8_t>& sample() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(1 << 20);
    std::mt19937 rng(1662);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }();
  return bytes;
}

using RunFn = uint16_t (*)(uint16_t, const uint8_t*, size_t);

// range(0): the path; range(1): 0 for the whole buffer, else record pieces.
void BM_Fcs(benchmark::State& state) {
  static const RunFn paths[] = {&th::fcs16_run_bytewise, &th::fcs16_run_sliced,
                                &th::fcs16_run_clmul, &th::fcs16_run};
  static const char* names[] = {"bytewise", "sliced", "clmul", "fcs16_run"};
  const RunFn run = paths[state.range(0)];
  if (state.range(0) == 2 && !th::fcs16_clmul_available()) {
    state.SkipWithError("no carry-less multiply on this CPU");
    return;
  }
  const size_t piece = state.range(1) == 0 ? sample().size() : kRecord;
  const std::vector<uint8_t>& b = sample();
  uint16_t fcs = th::kFcsInit;
  for (auto _ : state) {
    for (size_t at = 0; at + piece <= b.size(); at += piece) fcs = run(fcs, b.data() + at, piece);
    benchmark::DoNotOptimize(fcs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (b.size() / piece * piece)));
  state.SetLabel(std::string(names[state.range(0)]) + (piece == kRecord ? " records" : " whole"));
}

}  // namespace

BENCHMARK(BM_Fcs)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace bench
