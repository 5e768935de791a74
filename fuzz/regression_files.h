// The inputs a fuzz target failed on, kept by scripts/fuzz.sh as hex text
// in fuzz/regressions/<target>/*.hex, for the tests that replay them.
#ifndef TASKHISTORY_FUZZ_REGRESSION_FILES_H
#define TASKHISTORY_FUZZ_REGRESSION_FILES_H

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fuzzing {

// The folder of kept inputs, found from this file's place in the tree.
inline std::filesystem::path regressions_dir() {
  return std::filesystem::path(__FILE__).parent_path() / "regressions";
}

// Hex digits in pairs; white space and lines starting with '#' are skipped.
inline std::vector<uint8_t> read_hex(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<uint8_t> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '#') continue;
    std::string digits;
    for (char ch : line)
      if (std::isxdigit(static_cast<unsigned char>(ch))) digits += ch;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
      out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace fuzzing

#endif  // TASKHISTORY_FUZZ_REGRESSION_FILES_H
