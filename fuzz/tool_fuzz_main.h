// The libFuzzer entry points of the tool's targets: each target file
// defines TH_TOOL_CASE (data, size, error string; true when every
// expectation held) and TH_TOOL_SEEDS (a function that gives its seed
// inputs) and includes this file. As in fuzz_main.h, a case that gives
// false prints its disagreement and aborts, and with TH_FUZZ_SEEDS set to
// a folder the target writes its seeds there and exits.
#ifndef TASKHISTORY_FUZZ_TOOL_FUZZ_MAIN_H
#define TASKHISTORY_FUZZ_TOOL_FUZZ_MAIN_H

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("TH_FUZZ_SEEDS");
  if (dir == nullptr) return 0;
  int written = 0;
  for (const std::string& s : TH_TOOL_SEEDS()) {
    std::ofstream out(std::string(dir) + "/seed-" + std::to_string(written), std::ios::binary);
    out << s;
    written += out ? 1 : 0;
  }
  std::fprintf(stderr, "wrote %d seeds to %s\n", written, dir);
  std::exit(written > 0 ? 0 : 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  if (!TH_TOOL_CASE(data, size, &error)) {
    std::fprintf(stderr, "disagreement: %s\n", error.c_str());
    std::abort();
  }
  return 0;
}

#endif  // TASKHISTORY_FUZZ_TOOL_FUZZ_MAIN_H
