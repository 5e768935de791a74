// check: an integrity report of a history file and its copy, from the
// loader's own pass (scan_file) and the library's record check. Reads
// only.
#include <algorithm>
#include <cstdio>
#include <deque>

#include "commands/commands.h"
#include "commands/shown.h"
#include "platform/sys.h"
#include "reading/file_report.h"
#include "reading/input_file.h"
#include "reading/rescue.h"
#include "reading/rescue_pair.h"
#include "reading/rescue_text.h"
#include "text/output.h"
#include "text/record_json.h"
#include "text/text_form.h"
#include "text/tool_error.h"

namespace taskhist {
namespace {

std::string hex4(uint32_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(v & 0xffff));
  return buf;
}

std::string block_name(uint64_t index, uint64_t offset) {
  return "block " + std::to_string(index) + " (offset " + std::to_string(offset) + ")";
}

// One problem of a run of blocks that follow one another with the same
// problem (a damaged stretch gives one line, not one per block), kept in a
// few bytes: the check streams through the blocks and keeps none of them,
// and the text is made when it is shown.
struct BlockRun {
  enum What : uint8_t { kUnreadable, kOrphan, kBelowItem, kRecord, kRootItem };
  uint64_t first_offset, last_offset;
  uint32_t first, last;
  // kUnreadable: the text's number; kOrphan: the parent id; kRecord: the
  // record check's code
  uint32_t value;
  What what;
  bool same_problem(const BlockRun& o) const { return what == o.what && value == o.value; }
};

// Two running 64-bit hashes (FNV-1a and a multiply-rotate one) over the
// blocks' kinds, links and records, to tell whether two files hold the
// same records without keeping either's blocks. Any one changed byte
// changes the first. Neither is a cryptographic hash: two different files
// can give the same pair, and files made to do so can be found; what the
// pair tells is that the files most likely hold the same records.
class Digest {
 public:
  void add(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
      a_ = (a_ ^ p[i]) * 0x100000001b3ull;
      b_ = ((b_ + p[i]) * 0x9e3779b97f4a7c15ull);
      b_ ^= b_ >> 29;
    }
  }
  template <typename T>
  void add_value(T v) {
    add(&v, sizeof v);
  }
  bool operator==(const Digest& o) const { return a_ == o.a_ && b_ == o.b_; }

 private:
  uint64_t a_ = 0xcbf29ce484222325ull;
  uint64_t b_ = 0x2545f4914f6cdd1dull;
};

struct FileCheck {
  FileScan scan;                      // without its blocks (they streamed by)
  std::vector<std::string> problems;  // of the file as a whole, shown first
  std::deque<BlockRun> block_problems;
  std::vector<std::string> texts;  // of unreadable blocks, each once
  std::vector<std::string> notes;
  std::vector<std::string> rescue_problems;  // recover's view of the damage, shown last
  uint64_t cut_after = 0;                    // the file is cut short after this many bytes
  uint64_t readable = 0;
  uint64_t kept_by_loading = 0;  // blocks in the tree a load builds and a save writes
  // For a file that is not sound: how many blocks recover saves of it
  // alone (count_rescued_blocks), -1 when that was not counted.
  int64_t rescued = -1;
  Rescue rescue;         // that count, for the count of both files (records not kept)
  Digest digest;         // kinds, links and records
  Digest record_digest;  // the record bytes alone, in file order
  bool sound() const {
    return problems.empty() && block_problems.empty() && rescue_problems.empty();
  }
};

std::string problem_text(const FileCheck& c, const BlockRun& r) {
  std::string text;
  switch (r.what) {
    case BlockRun::kUnreadable:
      text = c.texts[r.value] + "; loading drops it and every block below it";
      break;
    case BlockRun::kOrphan:
      text = "parent " + hex8(r.value) +
             " is not among the blocks read before it; loading drops it and every block below it";
      break;
    case BlockRun::kBelowItem:
      text = "its parent is an item; loading keeps it, no save writes it";
      break;
    case BlockRun::kRecord:
      text = "record: " + record_problem_text(static_cast<int32_t>(r.value));
      break;
    case BlockRun::kRootItem:
      text =
          "the root's block is an item: loading takes it as the root category, and a save "
          "writes it as a category, without its item fields (recover keeps it as an item under "
          "\"recovered\")";
      break;
  }
  if (r.first == r.last) return block_name(r.first, r.first_offset) + ": " + text;
  return std::to_string(r.last - r.first + 1) + " blocks, " + std::to_string(r.first) + " to " +
         std::to_string(r.last) + " (offsets " + std::to_string(r.first_offset) + " to " +
         std::to_string(r.last_offset) + "), each: " + text;
}

// Checks each block as the scan meets it.
class BlockChecker : public BlockSink {
 public:
  BlockChecker(FileCheck& c, const std::string& path) : c_(c), path_(path) {}
  void on_header(int32_t major, int32_t minor) override {
    major_ = major;
    minor_ = minor;
  }
  void on_block(size_t index, const ScannedBlock& b) override {
    const auto i = static_cast<uint32_t>(index);
    c_.digest.add_value(b.line.kind);
    c_.digest.add_value(b.parent_block);
    c_.digest.add_value(static_cast<uint8_t>(b.attached));
    c_.digest.add_value(static_cast<uint64_t>(b.record.size()));
    c_.digest.add(b.record.data(), b.record.size());
    add_record_bytes(b);
    if (!b.readable()) {
      add(b, i, text_number(b.problem), BlockRun::kUnreadable);
      return;
    }
    if (!b.attached) {
      add(b, i, b.line.parent_id, BlockRun::kOrphan);
    }
    ++c_.readable;
    if (b.attached && !b.below_item) ++c_.kept_by_loading;
    if (b.attached && b.parent_block == ScannedBlock::kNoParentBlock && !is_category(b.line.kind)) {
      add(b, i, 0, BlockRun::kRootItem);
    }
    if (b.below_item) {
      add(b, i, 0, BlockRun::kBelowItem);
    }
    if (!b.has_record) return;
    const int32_t code =
        record_problem_code(b.line.kind, converted_record(major_, minor_, b.line.kind, b.record));
    if (code != 0) add(b, i, static_cast<uint32_t>(code), BlockRun::kRecord);
  }

 private:
  // Extends the last run by this block when it follows it with the same
  // problem, else starts a run.
  void add(const ScannedBlock& b, uint32_t index, uint32_t value, BlockRun::What what) {
    const BlockRun run{b.offset, b.offset, index, index, value, what};
    if (!c_.block_problems.empty()) {
      BlockRun& last = c_.block_problems.back();
      if (last.last + 1 == index && last.same_problem(run)) {
        last.last = index;
        last.last_offset = b.offset;
        return;
      }
    }
    c_.block_problems.push_back(run);
  }
  // The record bytes of a readable block, from the scan or, when the
  // loader kept none (a block it could not attach), read again from the
  // file.
  void add_record_bytes(const ScannedBlock& b) {
    if (!b.readable()) return;
    std::vector<uint8_t> again;
    const std::vector<uint8_t>* bytes = &b.record;
    if (!b.has_record) {
      std::string why;
      if (file_ == nullptr) file_ = InputFile::open(path_, &why);
      again.resize(b.line.record_length);
      if (file_ == nullptr || !file_->seek(b.record_offset()) ||
          file_->read(again.data(), again.size()) != again.size()) {
        again.clear();
      }
      bytes = &again;
    }
    c_.record_digest.add_value(static_cast<uint64_t>(bytes->size()));
    c_.record_digest.add(bytes->data(), bytes->size());
  }
  uint32_t text_number(const std::string& text) {
    for (size_t k = 0; k < c_.texts.size(); ++k) {
      if (c_.texts[k] == text) return static_cast<uint32_t>(k);
    }
    c_.texts.push_back(text);
    return static_cast<uint32_t>(c_.texts.size() - 1);
  }
  FileCheck& c_;
  std::string path_;
  std::unique_ptr<InputFile> file_;  // opened for the first record read again
  int32_t major_ = 0;
  int32_t minor_ = 0;
};

// The loader's pass, once it met a block it cannot read, reads the lines
// that the node count leaves from wherever it stands, mostly from inside
// records: what it finds from there on says nothing of the blocks. Those
// problems give way to what recover's reading finds: each damaged stretch
// with the blocks lost in it, and how many recover saves, in recover's
// own words, so that check and recover give the same counts.
void count_as_recover(FileCheck& c) {
  c.rescue = count_rescued_blocks(c.scan.path);
  const Rescue& r = c.rescue;
  c.rescued = static_cast<int64_t>(r.blocks.size());
  auto first_unreadable =
      std::find_if(c.block_problems.begin(), c.block_problems.end(),
                   [](const BlockRun& run) { return run.what == BlockRun::kUnreadable; });
  const bool out_of_step = first_unreadable != c.block_problems.end() || r.cut_short();
  if (!out_of_step) return;
  if (first_unreadable != c.block_problems.end()) {
    // The first block it cannot read is the loader's own finding; it
    // drops that block and every one below it.
    first_unreadable->last = first_unreadable->first;
    first_unreadable->last_offset = first_unreadable->first_offset;
    c.block_problems.erase(first_unreadable + 1, c.block_problems.end());
  }
  c.problems.erase(std::remove_if(c.problems.begin(), c.problems.end(),
                                  [](const std::string& p) {
                                    return p.rfind("node count ", 0) == 0 ||
                                           p.find(" bytes follow the last block") !=
                                               std::string::npos;
                                  }),
                   c.problems.end());
  for (const std::string& line : lost_lines(r)) c.rescue_problems.push_back(line);
  const std::string count = count_line(r);
  c.rescue_problems.push_back("recover saves " + plural(r.blocks.size(), "block", "blocks") +
                              (count.empty() ? std::string() : "; " + count));
  c.readable = r.blocks.size();
  c.cut_after = r.cut_short() ? r.file_size : 0;
}

void check_counts(FileCheck& c) {
  const FileScan& s = c.scan;
  if (s.pass.header.node_count != s.block_count) {
    c.problems.push_back("node count " + std::to_string(s.pass.header.node_count) +
                         ", but loading meets " + std::to_string(s.block_count) + " block lines");
  }
  if (s.pass.end < s.pass.file_size) {
    c.problems.push_back(std::to_string(s.pass.file_size - s.pass.end) +
                         " bytes follow the last block that the node count covers (offset " +
                         std::to_string(s.pass.end) + ")");
  }
}

// Reads one file; records are converted as a load of its format
// converts them before they are checked.
void check_one(const std::string& path, FileCheck& c) {
  BlockChecker checker(c, path);
  c.scan = scan_file(path, true, &checker);
  const FileScan& s = c.scan;
  if (!s.exists || !s.opened || !s.header_read()) {
    c.problems.push_back(s.problem.empty() ? "cannot be read" : s.problem);
    // Without a header recover still reads the blocks after it.
    if (s.opened && s.pass.file_size > 0) {
      c.rescue = count_rescued_blocks(path);
      c.rescued = static_cast<int64_t>(c.rescue.blocks.size());
      if (c.rescued > 0) {
        for (const std::string& line : lost_lines(c.rescue)) c.rescue_problems.push_back(line);
        c.rescue_problems.push_back("recover saves " +
                                    plural(c.rescue.blocks.size(), "block", "blocks") + "; " +
                                    count_line(c.rescue));
      }
    }
    return;
  }
  if (!s.pass.check_ok) {
    c.problems.push_back("check value " + hex4(s.pass.header.check) + " stored, the records give " +
                         hex4(s.expected_check()) + ": loading fails");
  }
  if (!s.current_version()) {
    c.notes.push_back("older format " + version_text(s.major(), s.minor()) +
                      ": loading converts its records; taskhist upgrade rewrites the files");
  }
  check_counts(c);
  if (!c.sound()) count_as_recover(c);
  if (c.cut_after != 0 && !s.pass.check_ok && !c.problems.empty()) {
    c.problems.front() +=
        " (the file is cut short after " + plural(c.cut_after, "byte", "bytes") + ")";
  }
}

std::string summary_line(const FileCheck& c) {
  const FileScan& s = c.scan;
  const std::string name = shown_path(s.path);
  if (!s.header_read()) return name + ": " + (s.exists ? "unreadable" : "missing");
  return name + ": format " + version_text(s.major(), s.minor()) + ", check value " +
         hex4(s.pass.header.check) + (s.pass.check_ok ? " (matches)" : " (does not match)") +
         ", node count " + std::to_string(s.pass.header.node_count) + ", " +
         std::to_string(c.readable) + " of " +
         plural(c.rescue_problems.empty() || s.pass.header.node_count < c.readable
                    ? s.block_count
                    : s.pass.header.node_count,
                "block", "blocks") +
         " readable";
}

// True when both files load and hold the same blocks: kinds, records and
// the block each is attached to.
bool same_records(const FileCheck& a, const FileCheck& b) {
  return a.scan.load_result() == th::kLoaded && b.scan.load_result() == th::kLoaded &&
         a.scan.block_count == b.scan.block_count && a.digest == b.digest;
}

// True when both files load and their records hold the same bytes in the
// same order, whatever their node lines say (kinds, parents).
bool same_record_bytes(const FileCheck& a, const FileCheck& b) {
  return a.scan.load_result() == th::kLoaded && b.scan.load_result() == th::kLoaded &&
         a.scan.block_count == b.scan.block_count && a.record_digest == b.record_digest;
}

const char* comparison_text(const FileCheck& a, const FileCheck& b) {
  if (same_records(a, b)) return "the two files hold the same records\n";
  if (same_record_bytes(a, b)) {
    return "the two files hold the same record bytes, but their node lines differ (kinds or "
           "parents)\n";
  }
  return "the two files hold different records\n";
}

// The command that repairs what check found without losing what the
// other file holds: the sound copy when the file does not load whole
// (init would load the copy), else recover of what can still be read.
// A main file older than its copy (a backup put back over it alone) gets
// what makes init load it; kept files, how to take a history back from
// one.
//
// recover is advised only where it keeps at least what the exports keep:
// of a file that loads, the tree that loading builds. A block whose record
// fails the record check loads (its fields cut to their limits) but is no
// block recover can read; for a file that loads with such blocks, no
// repair keeps more than the file itself.
void print_advice(const std::string& file, FileCheck& main_check, bool main_sound, FileCheck& copy,
                  const InitFacts& init, const std::vector<KeptFile>& kept) {
  const std::string name = shown_path(file);
  const FileScan& main = main_check.scan;
  const bool loads = main.load_result() == th::kLoaded;
  uint64_t saves = main_check.rescued < 0 ? 0 : static_cast<uint64_t>(main_check.rescued);
  const bool restore = !main.loaded_whole() && copy.sound();
  // What recover saves of both files, as recover reads them.
  std::string from_copy;
  if (!restore && !main_sound && copy.scan.exists) {
    const Rescue pair = main_check.rescued < 0
                            ? count_rescued_pair(file, file + ".bak")
                            : count_rescued_pair(std::move(main_check.rescue), file, file + ".bak",
                                                 copy.rescued < 0 ? nullptr : &copy.rescue);
    uint64_t taken = 0;
    for (const RescuedBlock& b : pair.blocks) taken += b.taken != TakenFrom::kFile ? 1 : 0;
    saves = pair.blocks.size();
    if (taken != 0) {
      from_copy = " (" + std::to_string(taken) + " of them from its copy" +
                  (pair.damaged() ? std::string() : ", so that nothing is lost") + ")";
    }
  }
  if (restore) {
    out(name + ": its copy is sound: taskhist recover --from-copy " + name +
        " restores the file from it (the damaged file is kept)\n");
  } else if (!main_sound && loads && saves < main_check.kept_by_loading) {
    out(name + ": it loads with " + plural(main_check.kept_by_loading, "block", "blocks") +
        ", and recover would save only " + std::to_string(saves) +
        " of them: no repair keeps more than the file as it is; keep it (taskhist export " +
        "writes what loading keeps)\n");
  } else if (!main_sound && (main.block_count != 0 || saves != 0)) {
    out(name + ": taskhist recover " + name + " OUT saves " +
        (main_check.rescued < 0 ? std::string("every block that is still readable")
                                : plural(saves, "block", "blocks") + from_copy) +
        "\n");
  }
  if (init.why == InitReason::kCopyNewer) {
    out(name + ": it holds an older save than its copy; if it was put back from a backup on " +
        "purpose, put " + name + ".bak back from the same backup too, or remove " + name +
        ".bak: else init goes on loading the copy\n");
  }
  const std::string advice = kept_file_advice(file, kept);
  if (!advice.empty()) out(advice + "\n");
}

// Every problem of the file in the order of the report: those of the file
// as a whole, then those of its blocks in file order.
template <typename Fn>
void each_problem(const FileCheck& c, Fn&& fn) {
  for (const std::string& p : c.problems) fn(p);
  for (const BlockRun& p : c.block_problems) fn(problem_text(c, p));
  for (const std::string& p : c.rescue_problems) fn(p);
}

void print_text(const FileCheck& c) {
  const std::string name = shown_path(c.scan.path);
  out(summary_line(c) + "\n");
  if (c.scan.header_read()) out(name + ": " + save_count_text(c.scan) + "\n");
  for (const std::string& n : c.notes) out(name + ": note: " + n + "\n");
  each_problem(c, [&](const std::string& p) { out(name + ": problem: " + shown_path(p) + "\n"); });
  out(name + (c.sound() ? ": sound\n" : ": NOT sound\n"));
}

Json file_json(const FileCheck& c) {
  const FileScan& s = c.scan;
  Json j = {{"path", shown_path(s.path)},
            {"exists", s.exists},
            {"sound", c.sound()},
            {"load_result", th::reported_load_result(s.load_result())}};
  if (s.header_read()) {
    j["format"] = version_text(s.major(), s.minor());
    j["stored_check"] = hex4(s.pass.header.check);
    j["computed_check"] = hex4(s.expected_check());
    j["node_count"] = s.pass.header.node_count;
    j["blocks"] = s.block_count;
    j["readable_blocks"] = c.readable;
  }
  j["recover_saves"] = c.rescued < 0 ? Json(nullptr) : Json(c.rescued);
  j["save_count"] = save_count_json(s);
  j["notes"] = Json::array();
  for (const std::string& m : c.notes) j["notes"].push_back(shown_path(m));
  j["problems"] = Json::array();
  each_problem(c, [&](const std::string& m) { j["problems"].push_back(shown_path(m)); });
  return j;
}

}  // namespace

CheckedFile check_file(const std::string& path) {
  FileCheck c;
  check_one(path, c);
  CheckedFile r;
  r.sound = c.sound();
  each_problem(c, [&](const std::string& p) { r.problems.push_back(shown_path(p)); });
  return r;
}

int run_check(const std::string& file, bool json) {
  // Both files as one save left them: a save by the library in another
  // process ends first, and none starts until both were read.
  const std::shared_ptr<th::ProcessLock> hold = hold_history_for_reading(file);
  FileCheck main;
  check_one(file, main);
  // A missing file with a copy beside it is reported with the copy, which
  // init would load.
  if (!main.scan.exists && path_kind(file + ".bak") == PathKind::kMissing) {
    fail(kExitUsage, file + ": no such file");
  }
  if (main.scan.exists && !main.scan.opened) fail(kExitUsage, file + ": " + main.scan.problem);
  const bool main_sound = main.sound();
  Json main_json;
  // The main file's report is made before the copy is read, so that only
  // one file's problems are held at a time.
  if (json) {
    main_json = file_json(main);
  } else {
    print_text(main);
  }
  main.problems.clear();
  std::deque<BlockRun>().swap(main.block_problems);
  FileCheck copy;
  check_one(file + ".bak", copy);
  const bool same = same_records(main, copy);
  const bool sound = main_sound && copy.sound();
  const InitFacts init = init_facts(main.scan, copy.scan);
  // Kept files are not damage: they hold what saves moved aside, and the
  // exit status stays that of the two files.
  const std::vector<KeptFile> kept = find_kept_files(file);
  if (json) {
    Json doc = {{"file", shown_path(file)},
                {"sound", sound},
                {"files", Json::array({main_json, file_json(copy)})},
                {"same_records", same},
                {"same_record_bytes", same_record_bytes(main, copy)}};
    add_init_json(doc, main.scan, copy.scan, init);
    doc["kept_files"] = Json::array();
    for (const KeptFile& k : kept) doc["kept_files"].push_back(kept_file_json(k));
    out(doc.dump(2) + "\n");
    return sound ? kExitOk : kExitData;
  }
  print_text(copy);
  if (init.loads == InitLoads::kCopy) {
    out(shown_path(file) + ": init would load the copy " + shown_path(copy.scan.path) + "\n");
  }
  out(init_choice_text(main.scan, copy.scan, init) + "\n");
  if (main.scan.load_result() == th::kLoaded && copy.scan.load_result() == th::kLoaded) {
    out(comparison_text(main, copy));
  }
  for (const KeptFile& k : kept) out("kept file " + kept_file_text(k) + "\n");
  print_advice(file, main, main_sound, copy, init, kept);
  if (!sound) {
    out("NOT sound\n");
  } else if (kept.empty()) {
    out("both files are sound\n");
  } else {
    out("both files are sound; " + plural(kept.size(), "kept file lies", "kept files lie") +
        " beside them (see above)\n");
  }
  return sound ? kExitOk : kExitData;
}

}  // namespace taskhist
