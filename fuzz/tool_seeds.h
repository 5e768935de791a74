// Seeds of the tool's fuzz targets, made by code from the tool's test
// files: the sample history of th_testfile (tests/tool/sample_history.h),
// its export, the same file damaged and in older formats, and the hostile
// fields and documents of the tool's cases.
#ifndef TASKHISTORY_FUZZ_TOOL_SEEDS_H
#define TASKHISTORY_FUZZ_TOOL_SEEDS_H

#include <fstream>
#include <string>
#include <vector>

#include "../tests/tool/sample_history.h"
#include "commands/commands.h"
#include "seeds.h"
#include "tool_sandbox.h"

namespace fuzzing {

inline std::string sample_file() {
  ToolSandbox& box = ToolSandbox::get();
  box.clear();
  sample_history::write(box.path("sample.dat"));
  return box.read("sample.dat");
}

inline std::string header_only_file() {
  uint8_t header[th::kHeaderBlockSize];
  th::format_header_block(th::HeaderFields{2, 5, th::check_value_of(th::kFcsInit), 0}, header);
  return std::string(reinterpret_cast<char*>(header), sizeof header);
}

inline std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A document whose fields hold control characters and backslashes after
// GBK lead bytes, with children before a node's own fields.
inline std::string hostile_document() {
  return "{\"format\":\"taskhist-export\",\"version\":1,\"root\":{\"children\":[{\"kind\":"
         "\"category\",\"name\":{\"hex\":\"800a74657874313a\"},\"key\":\"k\",\"children\":[{"
         "\"kind\":\"item\",\"text1\":{\"hex\":\"800a74657874313a\"},\"text2\":{\"hex\":"
         "\"801b5b33316d\"},\"text3\":{\"hex\":\"805c78616420\"},\"text4\":\"\\u009b[1m\","
         "\"block1\":[1,2,3,4,5,6,7],\"value3\":4294967295}]}],\"kind\":\"category\"}}";
}

inline std::vector<std::string> import_seeds() {
  ToolSandbox& box = ToolSandbox::get();
  ToolSandbox::Capture capture;
  const std::string file = sample_file();
  taskhist::run_export_json(box.path("sample.dat"), "");
  return {box.take_output(), hostile_document(),
          "{\"format\":\"taskhist-export\",\"version\":1,\"root\":{\"kind\":\"category\","
          "\"name\":\"Home\",\"children\":[{\"kind\":\"item\",\"text1\":\"u\"}]}}"};
}

inline std::vector<std::string> text_seeds() {
  return {"\xd6\xd0\xce\xc4\xff\xaa\xa1",
          "\x80\ntext1:",
          "\x80\x1b[31m",
          "\x80\\xad",
          "\xc2\x9b[1m",
          std::string("nul\0tab\tend", 11),
          "b\x80\xfe\x01.bin",
          "\xe6\xad\xa3\xe5\x9c\xa8",
          "a\\x41\\"};
}

// A file and the flag byte of the file cases (1: the copy is the same).
inline std::string with_copy(const std::string& file) { return std::string(1, 1) + file; }

inline std::vector<std::string> check_seeds() {
  const std::string file = sample_file();
  std::string poked = file, broken = file;
  poked[file.size() - 3] ^= 1;
  broken[th::kHeaderBlockSize + 36 + 20] = 'x';  // into the root's record
  const size_t second = broken.find("item=", th::kHeaderBlockSize + 1);
  if (second != std::string::npos) broken[second] = 'x';
  return {
      with_copy(file),  std::string(1, '\0') + file, with_copy(file.substr(0, file.size() - 100)),
      with_copy(poked), with_copy(broken),           with_copy(header_only_file())};
}

inline std::vector<std::string> upgrade_seeds() {
  const Bytes file = as_bytes(sample_file());
  return {with_copy(as_text(old_format(file, 1, 5, 4))),
          with_copy(as_text(old_format(file, 0, 5, 8))),
          std::string(1, '\0') + as_text(old_format(file, 1, 5, 4)),
          with_copy(as_text(old_format(file, 3, 5, 0))), with_copy(as_text(file))};
}

// Writes the seeds into `dir` as seed-0, seed-1, ...; gives how many were
// written.
inline int write_tool_seeds(const std::string& dir, const std::vector<std::string>& seeds) {
  int written = 0;
  for (const std::string& s : seeds) {
    std::ofstream out(dir + "/seed-" + std::to_string(written), std::ios::binary);
    out << s;
    written += out ? 1 : 0;
  }
  return written;
}

}  // namespace fuzzing

#endif  // TASKHISTORY_FUZZ_TOOL_SEEDS_H
