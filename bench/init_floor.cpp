// th_init_floor: K, the floor of init in a fresh process. Reads a history
// file in 1 MiB blocks, runs the library's check value code over its
// records and keeps each record in a heap block of its own (one
// allocation and copy a record, as a loaded tree holds them), and prints
// how long that took:
//
//   th_init_floor FILE        prints "FILE SIZE MS CHECK"
//
// scripts/bench.sh runs it and th_load_timer (init, once) in turns, each
// in a process of its own, natively and for the 32-bit DLL under Wine.
#include <chrono>
#include <cstdio>
#include <vector>

#include "floors.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: th_init_floor FILE\n");
    return 2;
  }
  std::vector<void*> kept;
  const auto t0 = std::chrono::steady_clock::now();
  const int32_t check = bench::read_check_and_keep(argv[1], &kept);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  long long size = -1;
  if (std::FILE* f = std::fopen(argv[1], "rb")) {
    if (std::fseek(f, 0, SEEK_END) == 0) size = static_cast<long long>(std::ftell(f));
    std::fclose(f);
  }
  std::printf("%s %lld %.3f %d\n", argv[1], size, ms, static_cast<int>(check));
  return check < 0 ? 1 : 0;
}
