// Save counts, init's choice and the kept files, as check and stat tell
// them; see file_report.h.
#include "reading/file_report.h"

#include <filesystem>
#include <system_error>

#include "platform/sys.h"
#include "reading/library.h"
#include "text/output.h"
#include "text/text_form.h"

namespace taskhist {
namespace {

namespace fs = std::filesystem;

std::string shown(const std::string& path) { return display_file_name(path); }

// Gives 0 for a file without a readable header as well as for a header without a count, so the
// callers test one value for both.
uint64_t count_of(const FileScan& s) { return s.header_read() ? s.pass.save_count : 0; }

// A scan's blocks go nowhere: only the summary is kept.
class Discard : public BlockSink {
 public:
  void on_header(int32_t, int32_t) override {}
  void on_block(size_t, const ScannedBlock&) override {}
};

// The file a save writes for `name`: a symbolic link's target, else the
// name itself.
std::string save_target(const std::string& name) {
  // The error_code forms report trouble through ec instead of throwing. A link whose target cannot
  // be resolved falls back to the name itself.
  std::error_code ec;
  const fs::path p = fs::u8path(name);
  if (!fs::is_symlink(p, ec)) return name;
  const fs::path target = fs::canonical(p, ec);
  return ec ? name : target.u8string();
}

// The keys go into the JSON as "init_reason", beside the readable sentence, so a program can test
// them without parsing the text.
const char* reason_key(InitReason why) {
  switch (why) {
    case InitReason::kMainWhole: return "main_whole";
    case InitReason::kCopyNewer: return "copy_newer";
    case InitReason::kMainReadOnly: return "main_read_only";
    case InitReason::kMainNotWhole: return "main_not_whole";
    case InitReason::kInPart: return "in_part";
    // Leaves the switch for the return after it, which also covers a value with no case of its
    // own.
    case InitReason::kNeither: break;
  }
  return "neither";
}

// Why the main file was taken although it loads whole: what the counts
// say, or that there are none to go by.
std::string main_whole_text(const FileScan& main, const FileScan& copy) {
  const std::string m = shown(main.path), c = shown(copy.path);
  const uint64_t mc = count_of(main), cc = count_of(copy);
  const std::string head = "init loads " + m + ": ";
  // A count of 0 means that there is none, so the two are compared only when both are there.
  if (mc != 0 && cc != 0) {
    if (mc > cc) {
      return head + "its save count (" + std::to_string(mc) + ") is higher than " + c + "'s (" +
             std::to_string(cc) + ")";
    }
    if (mc == cc) {
      return head + "it loads whole, and its save count (" + std::to_string(mc) + ") equals " + c +
             "'s";
    }
    // Here the copy's count is the higher, say 13 against 12, and yet the main file was taken. The
    // copy's load state closes the sentence as the reason why its count did not decide.
    return head + "it loads whole; " + c + " has the higher save count (" + std::to_string(cc) +
           " against " + std::to_string(mc) + ") but " + load_state_text(copy);
  }
  if (!copy.exists) return head + "it loads whole, and " + c + " is missing";
  if (mc == 0 && cc == 0) {
    return head + "it loads whole, and neither file carries a save count to say which is newer";
  }
  // Both counts being 0 was dealt with above, and so was both being set, so exactly one is 0 here
  // and the test on mc names the file that lacks it.
  return head + "it loads whole, and " + (mc == 0 ? m : c) +
         " carries no save count to compare with";
}

}  // namespace

std::string save_count_text(const FileScan& scan) {
  const uint64_t n = count_of(scan);
  return n == 0 ? "no save count" : "save count " + std::to_string(n);
}

Json save_count_json(const FileScan& scan) {
  const uint64_t n = count_of(scan);
  return n == 0 ? Json(nullptr) : Json(n);
}

std::string load_state_text(const FileScan& scan) {
  if (!scan.exists) return "is missing";
  if (scan.loaded_whole()) return "loads whole";
  // The order of the tests matters: a file that loads in part also has the result kLoaded, so it
  // can be told apart only after loaded_whole() has said no.
  return scan.load_result() == th::kLoaded ? "loads only in part" : "does not load";
}

InitFacts init_facts(const FileScan& main, const FileScan& copy) {
  InitFacts f;
  // The file and the reason come out of one call, so they belong to the same decision.
  // init_choice_text needs them as such a pair, with the same two scans.
  f.loads = init_choice(main, copy, &f.why);
  return f;
}

std::string init_choice_text(const FileScan& main, const FileScan& copy, const InitFacts& f) {
  const std::string m = shown(main.path), c = shown(copy.path);
  switch (f.why) {
    case InitReason::kMainWhole: return main_whole_text(main, copy);
    case InitReason::kCopyNewer:
      return "init loads " + c + ": its save count (" + std::to_string(count_of(copy)) +
             ") is higher than " + m + "'s (" + std::to_string(count_of(main)) + ")";
    case InitReason::kMainReadOnly:
      return "init loads " + c + ": " + m + " loads whole but cannot be written while " + c +
             " can, so every save since went to " + c +
             " (neither file carries a save count to say which is newer)";
    case InitReason::kMainNotWhole:
      return "init loads " + c + ": " + m + " " + load_state_text(main) + ", and " + c +
             " loads whole";
    // The reason alone does not say which file was taken, so f.loads picks the wording. For the
    // copy, the state of the main file is added to show why that one was passed over.
    case InitReason::kInPart:
      return "init loads " + (f.loads == InitLoads::kCopy ? c : m) +
             ": neither file loads whole, and " +
             (f.loads == InitLoads::kCopy
                  ? c + " loads in part (" + m + " " + load_state_text(main) + ")"
                  : m + " loads in part (the main file comes first)");
    case InitReason::kNeither: break;
  }
  return "init loads neither file: neither loads, so init builds the default tree (result -4)";
}

void add_init_json(Json& j, const FileScan& main, const FileScan& copy, const InitFacts& f) {
  // The path is in its display form here too, and null stands for neither file.
  j["init_loads"] = f.loads == InitLoads::kMain   ? Json(shown(main.path))
                    : f.loads == InitLoads::kCopy ? Json(shown(copy.path))
                                                  : Json(nullptr);
  j["init_reason"] = reason_key(f.why);
  j["init_reason_text"] = init_choice_text(main, copy, f);
}

std::vector<KeptFile> find_kept_files(const std::string& file) {
  std::vector<KeptFile> kept;
  std::vector<std::string> seen;
  // FILE comes first, so its kept files stand before those of FILE.bak in the result, and
  // kept_file_advice looks through them in that order.
  for (const std::string& name : {file, file + ".bak"}) {
    for (const std::string& path : th::kept_file_names(save_target(name))) {
      if (path_kind(path) == PathKind::kMissing) continue;
      bool again = false;
      // Two names can lead to the same kept files: when h.dat.bak is a link to h.dat, both give
      // the names beside h.dat. Each path is then listed once, as kept from h.dat.
      for (const std::string& s : seen) again = again || s == path;
      if (again) continue;
      seen.push_back(path);
      // With a sink the scan leaves FileScan::blocks empty, so a KeptFile holds a summary however
      // large the file is.
      Discard discard;
      kept.push_back(KeptFile{name, scan_file(path, false, &discard)});
    }
  }
  return kept;
}

std::string kept_file_text(const KeptFile& k) {
  const FileScan& s = k.scan;
  std::string line = shown(s.path) + ": ";
  // Without a header there are no counts to print, so the line ends with the reason. The scan may
  // have left none, hence the fallback text.
  if (!s.opened || !s.header_read()) {
    return line + "cannot be read as a history (" +
           (s.problem.empty() ? std::string("not a history file") : s.problem) + ")";
  }
  line += std::to_string(s.pass.file_size) + " bytes, node count " +
          std::to_string(s.pass.header.node_count) + ", " + save_count_text(s) + ", " +
          load_state_text(s);
  // load_state_text says no more than "does not load" for this result, so the cause is added.
  if (s.load_result() == th::kCheckMismatch) line += " (its check value does not match)";
  return line;
}

Json kept_file_json(const KeptFile& k) {
  const FileScan& s = k.scan;
  Json j = {{"path", shown(s.path)}, {"kept_from", shown(k.kept_from)}, {"exists", s.exists}};
  j["size"] = s.pass.file_size;
  // Null keeps an unread header apart from a header whose node count is 0.
  j["node_count"] = s.header_read() ? Json(s.pass.header.node_count) : Json(nullptr);
  j["save_count"] = save_count_json(s);
  // True for a file that loads in part as well; "loads_whole" tells the two apart.
  j["loads"] = s.load_result() == th::kLoaded;
  j["loads_whole"] = s.loaded_whole();
  return j;
}

std::string kept_file_advice(const std::string& file, const std::vector<KeptFile>& kept) {
  if (kept.empty()) return "";
  const std::string f = shown(file);
  const std::string head = f + ": " + plural(kept.size(), "kept file holds", "kept files hold") +
                           " what a save moved aside, which init never loads: ";
  // The first file that loads whole ends the search. As the list has FILE's kept files first, a
  // whole one of these is named before any kept from FILE.bak.
  for (const KeptFile& k : kept) {
    if (!k.scan.loaded_whole()) continue;
    return head + "taskhist recover --from-kept " + shown(k.scan.path) + " " + f +
           " puts it back in the place of " + f + " and " + f +
           ".bak, whose files are kept in turn (see taskhist help recover)";
  }
  // Reached when no kept file loads whole. A single one is named in the command; with several, the
  // word KEPT stands for the one the user picks.
  return head +
         (kept.size() == 1 ? "it does not load whole; taskhist recover " +
                                 shown(kept.front().scan.path) + " OUT rescues"
                           : "none loads whole; taskhist recover KEPT OUT rescues") +
         " what can be read into a new OUT and OUT.bak (see taskhist help recover)";
}

}  // namespace taskhist
