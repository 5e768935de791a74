// The seed source of the probe core's hash family.
#include <atomic>
#include <chrono>

#include "tree/probe_table.h"

namespace th {
namespace {

// The finaliser alone maps 0 to 0; the added constant moves a zero input off that fixed point.
uint64_t mix(uint64_t x) { return mix64(x + kGoldenGamma); }

std::atomic<uint64_t> g_seed_calls{0};

}  // namespace

uint64_t hash_seed() {
  // Relaxed order is enough: the atomic add alone gives concurrent calls distinct n, and no other
  // data depends on it.
  const uint64_t n = g_seed_calls.fetch_add(1, std::memory_order_relaxed);
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto wall = std::chrono::system_clock::now().time_since_epoch().count();
  const int local = 0;
  const uint64_t where = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&local)) ^
                         static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&g_seed_calls));
  // The shift keeps equal clock readings from cancelling to zero in the XOR.
  return mix(mix(static_cast<uint64_t>(now) ^ (static_cast<uint64_t>(wall) << 1)) ^ mix(where + n));
}

}  // namespace th
