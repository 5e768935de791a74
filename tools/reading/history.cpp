// Opening histories through the exports, and the tree walk; see history.h.
#include "reading/history.h"

#include <cctype>
#include <cstdio>
#include <random>
#include <utility>

#include "platform/sys.h"
#include "reading/input_file.h"
#include "reading/keep_aside.h"
#include "reading/library.h"
#include "text/tool_error.h"

namespace taskhist {
namespace {

// Why a scanned file does not load, in a few words.
std::string load_problem(const FileScan& s) {
  if (!s.exists) return "no such file";
  if (s.cut_short() && s.load_result() == th::kCheckMismatch) {
    return "cut short after " + std::to_string(s.pass.file_size) + " bytes: the block at offset " +
           std::to_string(s.cut_block) + " runs past its end";
  }
  if (s.load_result() == th::kCheckMismatch) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "check value %04x does not match the records (%04x)",
                  static_cast<unsigned>(s.pass.header.check & 0xffff),
                  static_cast<unsigned>(s.expected_check()));
    return buf;
  }
  return s.problem.empty() ? "not a history file" : s.problem;
}

// Why a history file cannot be written, as far as its folder and the
// system tell: "no such folder x", "permission denied".
std::string why_not_writable(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  std::string folder = cut == std::string::npos ? std::string(".") : path.substr(0, cut + 1);
  std::string named = cut == std::string::npos || cut == 0 ? folder : path.substr(0, cut);
  PathKind kind = path_kind(folder);
  if (kind == PathKind::kMissing) return "no such folder " + named;
  if (kind != PathKind::kDirectory) return named + " is not a folder";
  std::string why;
  const bool existed = path_kind(path) != PathKind::kMissing;
  std::FILE* f = open_file(path, existed ? "r+b" : "wb", &why);
  if (f == nullptr) {
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return why;
  }
  std::fclose(f);
  if (!existed) remove_file(path);
  return "the disk may be full";
}

void check_path_length(const std::string& path) {
  if (path.empty() || path.size() > 1023) {
    fail(kExitUsage, (path.empty() ? std::string("\"\"") : path) +
                         ": a history path must have 1 to 1023 bytes");
  }
}

// init over the library's form of the path.
int32_t init_path(const std::string& path) {
  std::string narrow, why;
  if (!library_path(path, &narrow, &why)) fail(kExitUsage, path + ": " + why);
  check_path_length(narrow);
  return init(narrow.c_str(), static_cast<uint32_t>(narrow.size()));
}

// Writes the history of a root without a record: the 50-byte header of
// the current format with node count 0 and the check value of no record.
// init loads it as such a root, and the library's next save writes it.
// An existing history at `path` (recover --force) is replaced under its
// lock, by a committed file that takes its place in one step with its
// mode, never written over where a host may be saving.
void write_header_only(const std::string& path) {
  uint8_t header[th::kHeaderBlockSize];
  th::format_header_block(
      th::HeaderFields{th::kFormatMajor, th::kFormatMinor, th::check_value_of(th::kFcsInit), 0},
      header);
  const std::unique_ptr<th::ProcessLock> hold = hold_history_for_writing(path);
  const std::string target = resolved_history_path(path);
  const std::string staged = free_name(target + ".new");
  write_new_file(staged, std::string(reinterpret_cast<const char*>(header), sizeof header));
  if (path_kind(target) == PathKind::kFile) take_history_mode(target, staged);
  std::string why;
  if (!replace_history_file(staged, target, &why)) {
    remove_file(staged);
    fail(kExitUsage, path + ": cannot be replaced by " + staged + ": " + why);
  }
}

}  // namespace

std::shared_ptr<th::ProcessLock> hold_history_for_reading(const std::string& path) {
  std::string narrow, why;
  if (path == "-" || !library_path(path, &narrow, &why)) return nullptr;
  std::unique_ptr<th::ProcessLock> held;
  if (th::hold_for_reading(narrow, &held) != th::LockTry::kTaken) return nullptr;
  return std::shared_ptr<th::ProcessLock>(std::move(held));
}

std::unique_ptr<th::ProcessLock> hold_history_for_writing(const std::string& path) {
  std::string narrow, why;
  if (!library_path(path, &narrow, &why)) return nullptr;
  std::unique_ptr<th::ProcessLock> held;
  if (th::hold_for_writing(narrow, &held) == th::LockTry::kBusy) {
    fail(kExitUsage, path + ": another process held the history's lock " +
                         th::history_lock_name(narrow) + " for " +
                         std::to_string(th::kProcessLockWaitMs / 1000) +
                         " s (a save or a read running); nothing was written");
  }
  return held;
}

std::string resolved_history_path(const std::string& path) {
  std::string narrow, why;
  // On Windows resolve gives the path itself, and the library's form may
  // differ from the tool's (short folder names): the tool's name stays.
  if (!library_path(path, &narrow, &why) || narrow != path) return path;
  return th::file_system().resolve(narrow.c_str());
}

std::string free_name(const std::string& base) {
  std::string name = base;
  for (int n = 2; path_kind(name) != PathKind::kMissing; ++n) name = base + "-" + std::to_string(n);
  return name;
}

void write_new_file(const std::string& path, const std::string& bytes) {
  std::string why;
  std::FILE* f = open_file(path, "wb", &why);
  if (f == nullptr) fail(kExitUsage, path + ": cannot be created: " + why);
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && commit_file(f);
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    remove_file(path);
    fail(kExitUsage, path + ": could not be written");
  }
}

namespace {

// Both names in the library's form; false when either has none.
bool library_paths(const std::string& a, const std::string& b, std::string* na, std::string* nb) {
  std::string why;
  return library_path(a, na, &why) && library_path(b, nb, &why);
}

}  // namespace

bool replace_history_file(const std::string& from, const std::string& to, std::string* why) {
  std::string nf, nt;
  if (!library_paths(from, to, &nf, &nt)) return replace_file(from, to, why);
  if (th::file_system().replace(nf.c_str(), nt.c_str())) return true;
  *why = last_error_text();
  return false;
}

bool link_history_file(const std::string& from, const std::string& to) {
  std::string nf, nt;
  return library_paths(from, to, &nf, &nt) && th::file_system().link(nf.c_str(), nt.c_str());
}

void take_history_mode(const std::string& from, const std::string& to) {
  std::string nf, nt;
  if (library_paths(from, to, &nf, &nt)) th::file_system().take_mode(nf.c_str(), nt.c_str());
}

HistorySource HistorySource::find(const std::string& path, bool keep_records) {
  HistorySource h;
  h.path = h.loaded_path = path;
  h.read_hold = hold_history_for_reading(path);
  FileScan main = scan_file(path, keep_records);
  if (path == "-") {
    // Standard input has no copy to fall back on.
    h.path = h.loaded_path = input_name(path);
    if (main.load_result() != th::kLoaded)
      fail(kExitData, h.path + ": does not load (" + load_problem(main) + ")");
    h.scan = std::move(main);
    return h;
  }
  if (main.exists && !main.opened) fail(kExitUsage, path + ": " + main.problem);
  const std::string copy = path + ".bak";
  FileScan bak;
  InitReason reason = InitReason::kNeither;
  const InitLoads choice = init_choice(
      main, [&]() -> const FileScan& { return bak = scan_file(copy, keep_records); }, &reason);
  if (choice == InitLoads::kMain) {
    h.scan = std::move(main);
    return h;
  }
  if (choice == InitLoads::kNeither) {
    if (!main.exists && !bak.exists) fail(kExitUsage, path + ": no such file");
    std::string hint;
    if (what_file_looks_like(path) == FileLooks::kJson) {
      hint = "; it holds JSON: taskhist import " + path + " FILE makes a history of it";
    }
    fail(kExitData, path + ": does not load (" + load_problem(main) + "), nor does its copy " +
                        copy + " (" + load_problem(bak) + ")" + hint);
  }
  // The main file loads whole when the copy holds the newer save (by the
  // counts, or as the only file that saves could write).
  std::string why;
  if (reason == InitReason::kCopyNewer) {
    why = "holds an older save (save count " + std::to_string(main.pass.save_count) +
          ") than its copy (" + std::to_string(bak.pass.save_count) + ")";
  } else if (reason == InitReason::kMainReadOnly) {
    why = "cannot be written while its copy can (every save since went to the copy)";
  } else if (main.load_result() == th::kLoaded) {
    why = "loads only in part (a save would not write every block)";
  } else {
    why = "does not load (" + load_problem(main) + ")";
  }
  h.warning = path + ": " + why + "; using its copy " + copy;
  h.loaded_path = copy;
  h.scan = std::move(bak);
  return h;
}

HistorySource HistorySource::of_file(const std::string& path,
                                     std::shared_ptr<th::ProcessLock> hold) {
  HistorySource h;
  h.path = h.loaded_path = input_name(path);
  h.read_hold = std::move(hold);
  h.scan = scan_file(path, false);
  const std::string shown = display_file_name(h.path);
  if (!h.scan.exists) fail(kExitUsage, shown + ": no such file");
  if (!h.scan.opened) fail(kExitUsage, shown + ": " + h.scan.problem);
  if (h.scan.load_result() != th::kLoaded)
    fail(kExitUsage, shown + ": does not load (" + load_problem(h.scan) + ")");
  return h;
}

History::History(const std::string& path) { source_.path = source_.loaded_path = path; }

History::~History() {
  uninit();
  if (!staged_lock_.empty()) remove_file(staged_lock_);
  if (staged_.empty()) return;
  remove_file(staged_);  // left only when the command failed before flush moved them
  remove_file(staged_ + ".bak");
  remove_file(staged_ + ".lock");  // the library's lock file of the staged name
}

// A name beside `path` in its folder, free and made of ASCII only, for a
// history the library writes before the tool moves it to `path`.
std::string History::staging_name(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = folder + "taskhist-new-" + std::to_string(random()) + ".dat";
    if (path_kind(name) == PathKind::kMissing && path_kind(name + ".bak") == PathKind::kMissing) {
      return name;
    }
  }
  fail(kExitUsage, path + ": no free name for the new history beside it");
}

std::unique_ptr<History> History::open_existing(const std::string& path) {
  check_path_length(path);
  std::unique_ptr<History> h(new History(path));
  h->source_ = HistorySource::find(path, false);
  if (init_path(path) != 0) fail(kExitData, path + ": the library could not load it");
  h->source_.read_hold.reset();  // before a flush, which takes the lock exclusive
  return h;
}

std::unique_ptr<History> History::create_new(const std::string& path, bool overwrite,
                                             RootRecord root_record) {
  check_path_length(path);
  for (const std::string& p : {path, path + ".bak"}) {
    PathKind kind = path_kind(p);
    if (kind == PathKind::kDirectory) fail(kExitUsage, p + ": is a directory");
    if (!overwrite && kind != PathKind::kMissing) {
      fail(kExitUsage, p + ": exists already (give --force to overwrite it)");
    }
  }
  std::unique_ptr<History> h(new History(path));
  std::string narrow, why;
  h->replaces_ =
      path_kind(path) != PathKind::kMissing || path_kind(path + ".bak") != PathKind::kMissing;
  if (h->replaces_ || !library_path(path, &narrow, &why)) {
    // The library writes a history of another name beside it, which flush
    // then moves to `path`: a history that is there is kept aside only
    // once the new one is complete, and a name the library cannot open
    // is reached with wide names.
    h->staged_ = staging_name(path);
  }
  const std::string& library_name = h->staged_.empty() ? path : h->staged_;
  if (root_record == RootRecord::kNone) {
    write_header_only(library_name);
    if (init_path(library_name) != 0) fail(kExitUsage, path + ": the library could not load it");
    return h;
  }
  init_path(library_name);
  delete_content(h->root());
  return h;
}

std::unique_ptr<History> History::open_as_host(const std::string& path, int32_t* result) {
  check_path_length(path);
  std::unique_ptr<History> h(new History(path));
  try {
    h->source_ = HistorySource::find(path, false);
  } catch (const ToolError&) {
    // A host opens whatever loads; init tells.
  }
  *result = init_path(path);
  h->source_.read_hold.reset();  // before a flush, which takes the lock exclusive
  return h;
}

NodeId History::root() const { return static_cast<NodeId>(get_root_info(nullptr)); }

void History::flush() {
  if (flush_to_disk() != 0) {
    fail(kExitUsage, source_.path + ": could not be written (neither the file nor its copy): " +
                         why_not_writable(staged_.empty() ? source_.path : staged_));
  }
  if (staged_.empty()) return;
  if (replaces_) {
    // The history there is kept aside under its lock (keep_aside.h), and
    // the new files take its mode.
    const std::unique_ptr<th::ProcessLock> hold = hold_history_for_writing(source_.path);
    const std::string target = resolved_history_path(source_.path);
    const std::string copy_target = resolved_history_path(source_.path + ".bak");
    const std::string mode_from = path_kind(target) == PathKind::kFile ? target : copy_target;
    if (path_kind(mode_from) == PathKind::kFile) {
      take_history_mode(mode_from, staged_);
      take_history_mode(mode_from, staged_ + ".bak");
    }
    kept_aside_ = replace_history_pair(source_.path, staged_, staged_ + ".bak");
    staged_lock_ = staged_ + ".lock";  // removed after uninit
    staged_.clear();
    return;
  }
  std::string why;
  for (const char* end : {".bak", ""}) {
    if (!replace_file(staged_ + end, source_.path + end, &why)) {
      fail(kExitUsage, source_.path + end + ": the history written as " + staged_ + end +
                           " cannot take this name: " + why);
    }
  }
  staged_lock_ = staged_ + ".lock";  // removed after uninit
  staged_.clear();
}

NodeId add_node(NodeId parent, const Record& record, bool keep_uid, int32_t* result) {
  Record r = record;
  bool cat = r.kind == kCategory;
  int32_t rc =
      cat ? add_category_to_category(parent, &r.category) : add_item_to_category(parent, &r.item);
  if (result != nullptr) *result = rc;
  if (rc != 0) return 0;
  NodeId id = cat ? r.category.id : r.item.id;
  if (!keep_uid) return id;
  r = record;
  if (cat)
    r.category.id = id;
  else
    r.item.id = id;
  rc = cat ? update_category_info(&r.category) : update_item_info(&r.item);
  if (result != nullptr) *result = rc;
  return rc == 0 ? id : 0;
}

}  // namespace taskhist
