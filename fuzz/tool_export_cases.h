// The fuzz cases of the exports, run in this process (through
// commands.h): export read back by import in each form, and the exports
// over a history that another program changes between the tool's reads.
// Each gives true when every expectation held, else false with *error.
#ifndef TASKHISTORY_FUZZ_TOOL_EXPORT_CASES_H
#define TASKHISTORY_FUZZ_TOOL_EXPORT_CASES_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "reading/input_file.h"
#include "tool_cases.h"
#include "tool_seeds.h"

namespace fuzzing {

// Standard error into a file of the sandbox for as long as it lives.
class ErrorCapture {
 public:
  ErrorCapture() : saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    fd_ = open(ToolSandbox::get().path(".stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (saved_ < 0 || fd_ < 0 || dup2(fd_, STDERR_FILENO) < 0) std::abort();
  }
  ~ErrorCapture() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(fd_);
  }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;
  std::string text() const {
    std::fflush(stderr);
    return ToolSandbox::get().read(".stderr");
  }

 private:
  int saved_, fd_ = -1;
};

// What one command did: its exit code (a ToolError's code when it threw
// one, whose message is then `message`) and what it printed.
struct Ran {
  int code = 0;
  bool threw = false;
  std::string message, out;
};

template <typename Command>
Ran run_command(Command command) {
  Ran r;
  try {
    r.code = command();
  } catch (const taskhist::ToolError& e) {
    r.code = e.code();
    r.threw = true;
    r.message = e.what();
  }
  r.out = ToolSandbox::get().take_output();
  return r;
}

// The first control character of `text` (C0 but a line feed or the CR of
// a CR LF, DEL, C1 as UTF-8), or "" when it has none.
inline std::string control_in(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool crlf = c == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    if ((c < 0x20 && c != '\n' && !crlf) || c == 0x7f) {
      return "byte " + std::to_string(c) + " at " + std::to_string(i);
    }
    if (c == 0xc2 && i + 1 < text.size() &&
        (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) {
      return "U+00" + taskhist::to_hex(text.substr(i + 1, 1)) + " at " + std::to_string(i);
    }
  }
  return "";
}

// A loaded record that export gives whole: within its fields' limits,
// nothing past its lengths, and a category where the tree has one (the
// root of a file whose first block is an item is not). Export cuts the
// others: what it writes is what the tree shows of them.
inline bool exported_whole(const taskhist::ScannedBlock& b, const std::vector<uint8_t>& record,
                           bool root) {
  if (root && b.line.kind != taskhist::kCategory) return false;
  const int32_t kind = b.line.kind == taskhist::kCategory ? taskhist::kCategory : taskhist::kItem;
  if (taskhist::record_problem_code(kind, record) != 0) return false;
  taskhist::Record fixed;
  fixed.kind = kind;
  th::record_to_fixed(kind, record, fixed.data());
  return th::packed_size_of(kind, fixed.data()) == record.size();
}

// The blocks export writes, in its order: those a save writes
// (saved_blocks), but below a root that is an item too, whose children the
// tree shows (the root stands as a category there).
inline std::vector<size_t> exported_blocks(const taskhist::FileScan& s) {
  std::vector<std::vector<size_t>> children(s.blocks.size());
  std::vector<size_t> order, stack;
  for (size_t i = 0; i < s.blocks.size(); ++i) {
    const taskhist::ScannedBlock& b = s.blocks[i];
    if (!b.attached) continue;
    if (b.parent_block == taskhist::ScannedBlock::kNoParentBlock) {
      if (stack.empty()) stack.push_back(i);
    } else {
      children[static_cast<size_t>(b.parent_block)].push_back(i);
    }
  }
  while (!stack.empty()) {
    const size_t i = stack.back();
    stack.pop_back();
    if (!order.empty() && s.blocks[i].line.kind != 0) {
      order.push_back(i);
      continue;
    }
    order.push_back(i);
    stack.insert(stack.end(), children[i].rbegin(), children[i].rend());
  }
  return order;
}

// export in its three forms (JSON, JSON Lines, CSV) of the history, then
// import of the JSON and of the JSON Lines: both imports load whole,
// hold the same records and export to the same bytes in all three forms
// as the history did; their records are those of the history as loaded,
// byte for byte, but for the records export cuts (exported_whole); diff
// finds the imports equal to each other and to the file they came from.
inline bool run_roundtrip_case(const uint8_t* data, size_t size, std::string* error) {
  ToolSandbox::Capture capture;
  if (size < 1) return true;
  write_history_input(data, size);
  ErrorCapture errors;  // the warnings of export, kept out of the fuzzer's log
  ToolSandbox& box = ToolSandbox::get();
  const std::string d = box.path("d.dat");
  const Ran json = run_command([&] { return taskhist::run_export_json(d, ""); });
  const Ran lines = run_command([&] { return taskhist::run_export_lines(d, ""); });
  const Ran csv = run_command([&] { return taskhist::run_export_csv(d, false, ""); });
  if (json.code != lines.code || json.code != csv.code || json.threw != lines.threw ||
      json.threw != csv.threw) {
    return disagree(error, "the three forms of export end apart");
  }
  if (json.threw) return true;  // neither file loads: nothing to export
  box.write("a.json", json.out);
  box.write("b.jsonl", lines.out);
  const Ran a = run_command(
      [&] { return taskhist::run_import(box.path("a.json"), box.path("a.dat"), false); });
  const Ran b = run_command(
      [&] { return taskhist::run_import(box.path("b.jsonl"), box.path("b.dat"), false); });
  if (a.threw || b.threw)
    return disagree(error, "an export does not import: " + a.message + b.message);
  if (!loads_whole("a.dat", error) || !loads_whole("b.dat", error)) return false;
  for (const char* name : {"a.dat", "b.dat"}) {
    const std::string f = box.path(name);
    if (run_command([&] { return taskhist::run_export_json(f, ""); }).out != json.out ||
        run_command([&] { return taskhist::run_export_lines(f, ""); }).out != lines.out ||
        run_command([&] { return taskhist::run_export_csv(f, false, ""); }).out != csv.out) {
      return disagree(error, std::string(name) + ": its export differs from the history's");
    }
  }
  const taskhist::FileScan sa = scan_of("a.dat"), sb = scan_of("b.dat");
  for (size_t i = 0; i < sa.blocks.size(); ++i) {
    if (sa.blocks[i].parent_block != sb.blocks[i].parent_block) {
      return disagree(error, "the two imports differ in shape at block " + std::to_string(i));
    }
  }
  // The history's own records, as loading leaves them, in the order a save
  // writes them.
  const taskhist::HistorySource source = taskhist::HistorySource::find(d, true);
  const std::vector<size_t> kept = exported_blocks(source.scan);
  // A tree without a root block shows the root the library makes: one
  // block once imported.
  if (kept.empty() ? sa.blocks.size() != 1 : kept.size() != sa.blocks.size()) {
    return disagree(error, "the import holds " + std::to_string(sa.blocks.size()) +
                               " blocks, the history's tree " + std::to_string(kept.size()));
  }
  for (size_t i = 0; i < kept.size() && i < sa.blocks.size(); ++i) {
    const taskhist::ScannedBlock& from = source.scan.blocks[kept[i]];
    const std::vector<uint8_t> loaded = taskhist::converted_record(
        source.scan.major(), source.scan.minor(), from.line.kind, from.record);
    if (exported_whole(from, loaded, i == 0) && loaded != sa.blocks[i].record) {
      return disagree(error, "block " + std::to_string(kept[i]) + " came back with other bytes");
    }
  }
  const Ran same =
      run_command([&] { return taskhist::run_diff(box.path("a.dat"), box.path("b.dat"), false); });
  const Ran from =
      run_command([&] { return taskhist::run_diff(source.loaded_path, box.path("a.dat"), true); });
  if (same.code != taskhist::kExitOk || from.code != taskhist::kExitOk) {
    return disagree(error, "diff finds the imports apart: " + same.out + from.out + from.message);
  }
  return true;
}

// The input of the changing case: a flag byte (bits 0-1: export as JSON,
// JSON Lines or CSV, 3 JSON Lines too; bit 2: a copy, the first version,
// beside the file; bit 3: the changes go to the copy; bit 4: a change
// puts a new file in the place (a rename), else it rewrites the file in
// place), a byte whose low 3 bits + 1 give how many of the tool's opens
// and seeks pass between two changes, then the versions of the file,
// separated by kVersionBreak.
inline constexpr const char* kVersionBreak = "\n~~~\n";

struct Changer {
  std::vector<std::string> versions;
  std::string target;
  bool rename = false;
  unsigned period = 1, events = 0;
  size_t next = 1;
  static void on_read(void* self) { static_cast<Changer*>(self)->step(); }
  void step() {
    if (++events % period != 0 || next >= versions.size()) return;
    ToolSandbox& box = ToolSandbox::get();
    if (rename) {
      box.write(".new", versions[next++]);
      std::rename(box.path(".new").c_str(), box.path(target).c_str());
    } else {
      box.write(target, versions[next++]);
    }
  }
};

// An export over a history that another program changes between the
// tool's reads: it ends with an exit code of 0 to 4 (a ToolError's, or
// what it returns), and neither what it prints nor its message holds a
// control character. Anything else it throws escapes as a crash.
inline bool run_changing_case(const uint8_t* data, size_t size, std::string* error) {
  if (size < 2) return true;
  ToolSandbox& box = ToolSandbox::get();
  box.clear();
  ToolSandbox::Capture capture;
  ErrorCapture errors;
  Changer changer;
  const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  for (size_t at = 0;;) {
    const size_t end = rest.find(kVersionBreak, at);
    changer.versions.push_back(rest.substr(at, end == std::string::npos ? end : end - at));
    if (end == std::string::npos || changer.versions.size() == 8) break;
    at = end + std::string(kVersionBreak).size();
  }
  const unsigned flags = data[0];
  box.write("d.dat", changer.versions[0]);
  if ((flags & 4) != 0) box.write("d.dat.bak", changer.versions[0]);
  changer.target = (flags & 8) != 0 ? "d.dat.bak" : "d.dat";
  changer.rename = (flags & 16) != 0;
  changer.period = (data[1] & 7) + 1;
  taskhist::set_input_file_hook_for_testing(&Changer::on_read, &changer);
  const std::string d = box.path("d.dat");
  const Ran r = run_command([&] {
    switch (flags & 3) {
      case 0: return taskhist::run_export_json(d, "");
      case 2: return taskhist::run_export_csv(d, false, "");
      default: return taskhist::run_export_lines(d, "");
    }
  });
  taskhist::set_input_file_hook_for_testing(nullptr, nullptr);
  if (r.code < 0 || r.code > 4) return disagree(error, "exit code " + std::to_string(r.code));
  for (const auto& [what, text] : {std::pair<const char*, std::string>{"output", r.out},
                                   {"message", r.message},
                                   {"standard error", errors.text()}}) {
    const std::string found = control_in(text);
    if (!found.empty())
      return disagree(error, std::string("a control character in the ") + what + ": " + found);
  }
  return true;
}

// A history whose fields hold control characters, C1 among them
// (tool_seeds.h's hostile document, imported).
inline std::string hostile_file() {
  ToolSandbox& box = ToolSandbox::get();
  ToolSandbox::Capture capture;
  box.clear();
  box.write("hostile.json", hostile_document());
  taskhist::run_import(box.path("hostile.json"), box.path("hostile.dat"), false);
  box.take_output();
  return box.read("hostile.dat");
}

inline std::vector<std::string> roundtrip_seeds() {
  std::vector<std::string> seeds = check_seeds();
  seeds.push_back(with_copy(hostile_file()));
  return seeds;
}

inline std::vector<std::string> changing_seeds() {
  const std::string hostile = hostile_file();
  const std::string file = sample_file();
  std::string poked = file;
  poked[file.size() - 3] ^= 1;
  std::string c1 = file;
  const size_t at = c1.find("a.zip");
  if (at != std::string::npos) c1.replace(at, 2, "\xc2\x9b");
  std::vector<std::string> seeds;
  for (unsigned flags : {0u, 1u, 2u, 4u, 12u, 17u, 22u}) {
    for (unsigned period : {0u, 2u, 5u}) {
      seeds.push_back(std::string(1, static_cast<char>(flags)) +
                      std::string(1, static_cast<char>(period)) + file + kVersionBreak + poked +
                      kVersionBreak + file.substr(0, file.size() / 2) + kVersionBreak + c1);
      seeds.push_back(std::string(1, static_cast<char>(flags)) +
                      std::string(1, static_cast<char>(period)) + hostile + kVersionBreak + file);
    }
  }
  return seeds;
}

}  // namespace fuzzing

#endif  // TASKHISTORY_FUZZ_TOOL_EXPORT_CASES_H
