// mix64: SplitMix64's finaliser, a bijection of 64-bit words in which
// every input bit reaches every output bit. The uid generator's random
// numbers (a counter stepped by the golden ratio, then mixed) and the
// hash tables' seeds and home places come from it.
#ifndef TASKHISTORY_PLATFORM_MIX64_H
#define TASKHISTORY_PLATFORM_MIX64_H

#include <cstdint>

namespace th {

// The step of SplitMix64's counter: 2^64 divided by the golden ratio.
constexpr uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;

constexpr uint64_t mix64(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace th

#endif  // TASKHISTORY_PLATFORM_MIX64_H
