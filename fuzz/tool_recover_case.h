// The fuzz case of recover over a damaged history and its copy, run in
// this process (through commands.h). Its oracle: what recover writes
// loads whole from both files, holds one node per block its rescue took
// (and the root and "recovered" where it made them), and holds only
// records of the input: every record written is a record that one of the
// two files holds whole, but for the categories recover makes.
#ifndef TASKHISTORY_FUZZ_TOOL_RECOVER_CASE_H
#define TASKHISTORY_FUZZ_TOOL_RECOVER_CASE_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "reading/rescue_pair.h"
#include "tool_cases.h"
#include "tool_seeds.h"

namespace fuzzing {

// The input: a flag byte, the file's length (2 bytes, little-endian), the
// file, and the rest R. Flag bit 0: the copy is the file with R applied
// as patches (2 bytes of offset, little-endian, taken modulo the file's
// length, and a byte XORed in there), so that both files can be damaged
// in different places; else bit 1: the copy is R; else there is none.
inline void write_pair_input(const uint8_t* data, size_t size) {
  ToolSandbox& box = ToolSandbox::get();
  box.clear();
  const size_t want = size_t{data[1]} | size_t{data[2]} << 8;
  const size_t n = want < size - 3 ? want : size - 3;
  const std::string file(reinterpret_cast<const char*>(data + 3), n);
  const std::string rest(reinterpret_cast<const char*>(data + 3 + n), size - 3 - n);
  box.write("d.dat", file);
  if ((data[0] & 1) != 0) {
    std::string copy = file;
    for (size_t i = 0; i + 3 <= rest.size() && !copy.empty(); i += 3) {
      const size_t at =
          (size_t{static_cast<uint8_t>(rest[i])} | size_t{static_cast<uint8_t>(rest[i + 1])} << 8) %
          copy.size();
      copy[at] = static_cast<char>(copy[at] ^ rest[i + 2]);
    }
    box.write("d.dat.bak", copy);
  } else if ((data[0] & 2) != 0) {
    box.write("d.dat.bak", rest);
  }
}

// The records a rescue of `bytes` takes whole.
inline void add_rescued_records(const std::string& bytes, std::set<std::vector<uint8_t>>* into) {
  for (const taskhist::RescuedBlock& b : taskhist::rescue_blocks(bytes).blocks) {
    into->insert(b.record);
  }
}

inline bool run_recover_case(const uint8_t* data, size_t size, std::string* error) {
  ToolSandbox::Capture capture;
  if (size < 3) return true;
  write_pair_input(data, size);
  ToolSandbox& box = ToolSandbox::get();
  const std::string file = box.read("d.dat");
  const std::string copy = box.exists("d.dat.bak") ? box.read("d.dat.bak") : std::string();
  const taskhist::Rescue rescue =
      taskhist::rescue_pair(taskhist::rescue_blocks(file), file, copy, box.path("d.dat.bak"));
  const int code = taskhist::run_recover(box.path("d.dat"), box.path("r.dat"), false);
  box.take_output();
  if (!loads_whole("r.dat", error)) return false;
  const taskhist::FileScan out = scan_of("r.dat");
  const bool bare = rescue.root_without_record();
  const size_t made = (rescue.root < 0 && !bare ? 1 : 0) + (rescue.orphans.empty() ? 0 : 1);
  if (out.blocks.size() != rescue.blocks.size() + made) {
    return disagree(error, "recover wrote " + std::to_string(out.blocks.size()) + " nodes for " +
                               std::to_string(rescue.blocks.size()) + " rescued blocks");
  }
  std::set<std::vector<uint8_t>> input;
  add_rescued_records(file, &input);
  add_rescued_records(copy, &input);
  size_t strangers = 0;
  for (const taskhist::ScannedBlock& b : out.blocks) {
    if (input.count(b.record) != 0) continue;
    if (b.line.kind != 0) return disagree(error, "recover wrote an item the input does not hold");
    ++strangers;
  }
  if (strangers > made) {
    return disagree(error, "recover wrote " + std::to_string(strangers) +
                               " categories the input does not hold (it made " +
                               std::to_string(made) + ")");
  }
  if ((code == taskhist::kExitOk) == rescue.damaged()) {
    return disagree(error, "recover's exit status does not say whether all was saved");
  }
  return true;
}

// The sample history with one bad block in each file, cut short with a
// whole copy, its header lost, and a copy of another save.
inline std::vector<std::string> recover_seeds() {
  const std::string file = sample_file();
  auto input = [](uint8_t flags, const std::string& f, const std::string& rest) {
    std::string s(1, static_cast<char>(flags));
    s += static_cast<char>(f.size() & 0xff);
    s += static_cast<char>((f.size() >> 8) & 0xff);
    return s + f + rest;
  };
  auto patch = [](size_t at, uint8_t x) {
    return std::string{static_cast<char>(at & 0xff), static_cast<char>((at >> 8) & 0xff),
                       static_cast<char>(x)};
  };
  std::string poked = file;
  poked[300] ^= 1;
  std::string headless = file;
  for (size_t i = 0; i < 60 && i < headless.size(); ++i) headless[i] = 'A';
  return {input(1, poked, patch(9500, 1)),
          input(2, file.substr(0, file.size() / 2), file),
          input(2, headless, file),
          input(1, file, ""),
          input(2, poked, header_only_file()),
          input(0, poked, "")};
}

}  // namespace fuzzing

#endif  // TASKHISTORY_FUZZ_TOOL_RECOVER_CASE_H
