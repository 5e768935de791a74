// The libFuzzer entry points shared by the targets: each target file
// defines TH_FUZZ_CASE (a function of data, size and an error string that
// gives true when every expectation held) and includes this file. A case
// that gives false prints its disagreement and aborts, which the fuzzer
// records as a crash with the input that caused it.
//
// With the environment variable TH_FUZZ_SEEDS set to a folder, the target
// writes its generated seed corpus there and exits instead of fuzzing.
#ifndef TASKHISTORY_FUZZ_FUZZ_MAIN_H
#define TASKHISTORY_FUZZ_FUZZ_MAIN_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include "seeds.h"

// A target may write its seeds its own way: TH_FUZZ_WRITE_SEEDS(dir)
// gives the number of files written.
#ifndef TH_FUZZ_WRITE_SEEDS
#define TH_FUZZ_WRITE_SEEDS(dir) fuzzing::write_seed_files(dir, TH_FUZZ_SEED_KIND)
#endif

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("TH_FUZZ_SEEDS");
  if (dir == nullptr) return 0;
  const int written = TH_FUZZ_WRITE_SEEDS(dir);
  std::printf("wrote %d seeds to %s\n", written, dir);
  std::exit(written > 0 ? 0 : 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  if (!TH_FUZZ_CASE(data, size, &error)) {
    std::fprintf(stderr, "disagreement: %s\n", error.c_str());
    std::abort();
  }
  return 0;
}

#endif  // TASKHISTORY_FUZZ_FUZZ_MAIN_H
