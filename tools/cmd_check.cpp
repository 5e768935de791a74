// check: an integrity report of a history file and its copy, from the
// loader's own pass (scan_file) and the library's record check. Reads
// only.
#include <cstdio>

#include "commands.h"
#include "output.h"
#include "record_json.h"
#include "tool_error.h"

namespace taskhist {
namespace {

// The mask keeps the low 16 bits, so the text is four digits and fits the buffer with its
// terminator: 0x1234abcd gives "abcd".
std::string hex4(uint32_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(v & 0xffff));
  return buf;
}

std::string block_name(size_t index, const ScannedBlock& b) {
  return "block " + std::to_string(index) + " (offset " + std::to_string(b.offset) + ")";
}

// One problem of a run of blocks that follow one another with the same
// problem (a damaged stretch gives one line, not one per block).
struct BlockRun {
  // Both ends are inclusive, so a run of one block has first equal to last.
  size_t first, last;
  uint64_t first_offset, last_offset;
  std::string text;
};

// Blocks must be added in ascending index order, because only the newest run can grow. With a run
// ending at block 4, the same text for block 5 extends it, while block 6 or another text starts a
// new run. A second problem of the same block also starts a new run, since last + 1 is then past
// index.
void add_block_problem(std::vector<BlockRun>& runs, size_t index, const ScannedBlock& b,
                       std::string text) {
  if (!runs.empty() && runs.back().last + 1 == index && runs.back().text == text) {
    runs.back().last = index;
    runs.back().last_offset = b.offset;
    return;
  }
  runs.push_back(BlockRun{index, index, b.offset, b.offset, std::move(text)});
}

// The indices in the run must come from this same blocks vector. A run from 3 to 5 reads "3
// blocks, 3 to 5".
std::string run_text(const BlockRun& r, const std::vector<ScannedBlock>& blocks) {
  if (r.first == r.last) return block_name(r.first, blocks[r.first]) + ": " + r.text;
  return std::to_string(r.last - r.first + 1) + " blocks, " + std::to_string(r.first) + " to " +
         std::to_string(r.last) + " (offsets " + std::to_string(r.first_offset) + " to " +
         std::to_string(r.last_offset) + "), each: " + r.text;
}

// Only problems decide soundness. Notes are printed but leave the file sound, so a finding that
// should change the exit code has to go into problems.
struct FileCheck {
  FileScan scan;
  std::vector<std::string> problems;
  std::vector<std::string> notes;
  uint64_t readable = 0;
  bool sound() const { return problems.empty(); }
};

void check_blocks(FileCheck& c) {
  const FileScan& s = c.scan;
  std::vector<BlockRun> runs;
  for (size_t i = 0; i < s.blocks.size(); ++i) {
    const ScannedBlock& b = s.blocks[i];
    // A readable block that is not attached is reported as dropped, yet it still counts as
    // readable and has its record checked. An unreadable one stops here.
    if (!b.readable || !b.attached) {
      add_block_problem(runs, i, b, b.problem + "; loading drops it and every block below it");
      if (!b.readable) continue;
    }
    ++c.readable;
    if (b.below_item) {
      add_block_problem(runs, i, b, "its parent is an item; loading keeps it, no save writes it");
    }
    if (!b.has_record) continue;
    // The record is converted from the file's format version before it is checked, so that the
    // check does not run on the older layout.
    std::string bad = record_problem(b.kind, converted_record(s.major, s.minor, b.kind, b.record));
    if (!bad.empty()) add_block_problem(runs, i, b, "record: " + bad);
  }
  // Runs become text only after the loop, because a run can still grow until the last block has
  // been seen.
  for (const BlockRun& r : runs) c.problems.push_back(run_text(r, s.blocks));
}

void check_counts(FileCheck& c) {
  const FileScan& s = c.scan;
  if (s.node_count != s.blocks.size()) {
    c.problems.push_back("node count " + std::to_string(s.node_count) + ", but loading meets " +
                         std::to_string(s.blocks.size()) + " block lines");
  }
  // The comparison also keeps the subtraction from going below zero. A 1000-byte file whose last
  // counted block ends at 900 reports 100 bytes.
  if (s.end_offset < s.file_size) {
    c.problems.push_back(std::to_string(s.file_size - s.end_offset) +
                         " bytes follow the last block that the node count covers (offset " +
                         std::to_string(s.end_offset) + ")");
  }
}

FileCheck check_one(const std::string& path) {
  FileCheck c;
  c.scan = scan_file(path, true);
  const FileScan& s = c.scan;
  // Without a header there is no version, check value or count to test, so the check ends here.
  // The problem pushed makes the file unsound, which is also how a missing copy is reported.
  if (!s.exists || !s.opened || !s.header_read) {
    c.problems.push_back(s.problem.empty() ? "cannot be read" : s.problem);
    return c;
  }
  // A wrong check value does not end the check: the counts and blocks are still examined, so the
  // report can say how much remains readable.
  if (!s.check_ok) {
    c.problems.push_back("check value " + hex4(s.stored_check) + " stored, the records give " +
                         hex4(s.expected_check()) + ": loading fails");
  }
  if (!s.current_version()) {
    c.notes.push_back("older format " + version_text(s.major, s.minor) +
                      ": loading converts its records; taskhist upgrade rewrites the files");
  }
  check_counts(c);
  check_blocks(c);
  return c;
}

std::string summary_line(const FileCheck& c) {
  const FileScan& s = c.scan;
  if (!s.header_read) return s.path + ": " + (s.exists ? "unreadable" : "missing");
  return s.path + ": format " + version_text(s.major, s.minor) + ", check value " +
         hex4(s.stored_check) + (s.check_ok ? " (matches)" : " (does not match)") +
         ", node count " + std::to_string(s.node_count) + ", " + std::to_string(c.readable) +
         " of " + plural(s.blocks.size(), "block", "blocks") + " readable";
}

// True when both files load and hold the same blocks: kinds, records and
// the block each is attached to.
bool same_records(const FileScan& a, const FileScan& b) {
  // Equal block counts are required before the loop, which indexes both lists with one counter.
  // Blocks are compared by position, so the same tree written in another block order counts as
  // different. Offsets are not compared.
  if (a.load_result != 0 || b.load_result != 0 || a.blocks.size() != b.blocks.size()) return false;
  for (size_t i = 0; i < a.blocks.size(); ++i) {
    const ScannedBlock &x = a.blocks[i], &y = b.blocks[i];
    if (x.kind != y.kind || x.record != y.record || x.parent_block != y.parent_block ||
        x.attached != y.attached) {
      return false;
    }
  }
  return true;
}

void print_text(const FileCheck& c) {
  out(summary_line(c) + "\n");
  for (const std::string& n : c.notes) out(c.scan.path + ": note: " + n + "\n");
  for (const std::string& p : c.problems) out(c.scan.path + ": problem: " + p + "\n");
  out(c.scan.path + (c.sound() ? ": sound\n" : ": NOT sound\n"));
}

Json file_json(const FileCheck& c) {
  const FileScan& s = c.scan;
  Json j = {{"path", shown_path(s.path)}, {"exists", s.exists}, {"sound", c.sound()},
            {"load_result", s.load_result}};
  // These keys are present only when the header was read, so a reader of the JSON must treat them
  // as optional.
  if (s.header_read) {
    j["format"] = version_text(s.major, s.minor);
    j["stored_check"] = hex4(s.stored_check);
    j["computed_check"] = hex4(s.expected_check());
    j["node_count"] = s.node_count;
    j["blocks"] = s.blocks.size();
    j["readable_blocks"] = c.readable;
  }
  for (const char* key : {"notes", "problems"}) {
    j[key] = Json::array();
    // The first letter of the key picks the list, so another key beginning with n would also get
    // the notes. The array is created beforehand, which leaves an empty list in the output instead
    // of a missing key.
    for (const std::string& m : key[0] == 'n' ? c.notes : c.problems) j[key].push_back(shown_path(m));
  }
  return j;
}

}  // namespace

int run_check(const std::string& file, bool json) {
  FileCheck main = check_one(file);
  // A main file that is missing or cannot be opened is a usage error. The same state of the copy
  // is only a problem in the report.
  if (!main.scan.exists) fail(kExitUsage, file + ": no such file");
  if (!main.scan.opened) fail(kExitUsage, file + ": " + main.scan.problem);
  FileCheck copy = check_one(file + ".bak");
  // This is also false when either file fails to load, so false in the JSON does not prove that
  // the records differ. The text output mentions the comparison only when both load.
  bool same = same_records(main.scan, copy.scan);
  bool sound = main.sound() && copy.sound();
  if (json) {
    Json doc = {{"file", shown_path(file)}, {"sound", sound},
                {"files", Json::array({file_json(main), file_json(copy)})},
                {"same_records", same}};
    out(doc.dump(2) + "\n");
    return sound ? kExitOk : kExitData;
  }
  print_text(main);
  print_text(copy);
  if (init_choice(main.scan, copy.scan) == 1) {
    out(file + ": init would load the copy " + copy.scan.path + "\n");
  }
  if (main.scan.load_result == 0 && copy.scan.load_result == 0) {
    out(same ? "the two files hold the same records\n" : "the two files hold different records\n");
  }
  // The first hint depends on the main file failing to load, not on its being unsound. A main file
  // that loads but has problems gets the second hint even when the copy is sound, provided the
  // scan met at least one block.
  if (main.scan.load_result != 0 && copy.sound()) {
    out(file + ": its copy is sound: taskhist recover --from-copy " + file +
        " restores the file from it (the damaged file is kept)\n");
  } else if (!main.sound() && !main.scan.blocks.empty()) {
    out(file + ": taskhist recover " + file + " OUT saves every block that is still readable\n");
  }
  out(sound ? "both files are sound\n" : "NOT sound\n");
  // The exit code covers both files: a sound main file with a missing or damaged copy still gives
  // kExitData.
  return sound ? kExitOk : kExitData;
}

}  // namespace taskhist
