// recover: reads every block of a damaged file that the loader's block
// reader can still read, also past broken ones (from the next "item="
// line on), rebuilds the tree from them and writes it to a new file with
// its copy through the exports.
#include <filesystem>
#include <system_error>

#include "commands/commands.h"
#include "commands/shown.h"
#include "platform/sys.h"
#include "reading/file_report.h"
#include "reading/input_file.h"
#include "reading/library.h"
#include "reading/rescue.h"
#include "reading/rescue_pair.h"
#include "reading/rescue_text.h"
#include "text/output.h"
#include "text/progress.h"
#include "text/tool_error.h"

namespace taskhist {
namespace {

namespace fs = std::filesystem;

// OUT must not be the damaged file or its copy, whatever --force says.
void refuse_same_file(const std::string& damaged, const std::string& out) {
  for (const std::string& a : {damaged, damaged + ".bak"}) {
    for (const std::string& b : {out, out + ".bak"}) {
      std::error_code ec;
      if (fs::equivalent(fs::u8path(a), fs::u8path(b), ec) || a == b) {
        fail(kExitUsage, out + ": would overwrite " + a + ", which recover only reads");
      }
    }
  }
}

Record fixed_record(const RescuedBlock& b) {
  Record r;
  r.kind = is_category(b.line.kind) ? kCategory : kItem;
  th::record_to_fixed(r.kind, b.record, r.data());
  return r;
}

Record recovered_category() {
  Record r;
  const char* text = "recovered";
  for (const char* field : {"name", "key"}) {
    set_field_bytes(r.data(), *find_field(kCategory, field), text);
  }
  return r;
}

// Adds the rescued tree below the root, pre-order, with an explicit stack.
class Writer {
 public:
  Writer(const Rescue& rescue, const std::string& out)
      : rescue_(rescue), out_(out), progress_("adding the blocks to " + out, "blocks") {}

  void run(NodeId root) {
    if (rescue_.root >= 0) {
      Record r = fixed_record(rescue_.blocks[rescue_.root]);
      r.category.id = root;
      int32_t rc = update_category_info(&r.category);
      if (rc != 0) fail_library(rc, out_ + ": the root's record");
    }
    stack_.push_back({rescue_.root, 0, root});
    drain();
    if (rescue_.orphans.empty()) return;
    int32_t rc = 0;
    NodeId bin = add_node(root, recovered_category(), false, &rc);
    if (bin == 0) fail_library(rc, out_ + ": the \"recovered\" category");
    for (size_t b : rescue_.orphans) add(b, bin);
    drain();
  }

 private:
  struct Frame {
    int64_t block;  // -1: the root without a block of its own
    size_t next;
    NodeId id;
  };

  void drain() {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      const std::vector<size_t>& kids = rescue_.children_of(f.block);
      if (f.next == kids.size()) {
        stack_.pop_back();
        continue;
      }
      size_t b = kids[f.next++];
      add(b, f.id);
    }
  }

  void add(size_t block, NodeId parent) {
    Record r = fixed_record(rescue_.blocks[block]);
    int32_t rc = 0;
    NodeId id = add_node(parent, r, true, &rc);
    if (id == 0) {
      fail_library(rc,
                   out_ + ": the block at offset " + std::to_string(rescue_.blocks[block].offset));
    }
    if (r.kind == kCategory) stack_.push_back({static_cast<int64_t>(block), 0, id});
    ++added_;
    progress_.update(added_, static_cast<double>(added_) / rescue_.blocks.size());
  }

  const Rescue& rescue_;
  std::string out_;
  std::vector<Frame> stack_;
  Progress progress_;
  uint64_t added_ = 0;
};

const char* taken_text(TakenFrom why) {
  switch (why) {
    case TakenFrom::kCopyLost: return "the file holds no readable block there";
    case TakenFrom::kCopyUnreadable: return "the file's record there fails the record check";
    case TakenFrom::kCopyCheck:
      return "the two files differ there, and the copy's record makes the check value match";
    case TakenFrom::kCopyLinks:
      return "the two node lines differ there, and only the copy's parent stands before it";
    case TakenFrom::kFile: break;
  }
  return "";
}

// The blocks taken from the copy, a line for each run of them that
// follow one another for one reason.
void report_taken(const std::string& copy, const Rescue& r) {
  for (size_t i = 0; i < r.blocks.size();) {
    const TakenFrom why = r.blocks[i].taken;
    size_t j = i + 1;
    while (j < r.blocks.size() && r.blocks[j].taken == why) ++j;
    if (why != TakenFrom::kFile) {
      out("from " + copy + ": " +
          (j - i == 1 ? "block at offset " + std::to_string(r.blocks[i].offset)
                      : std::to_string(j - i) + " blocks at offsets " +
                            std::to_string(r.blocks[i].offset) + " to " +
                            std::to_string(r.blocks[j - 1].offset)) +
          ": " + taken_text(why) + "\n");
    }
    i = j;
  }
}

void report(const std::string& damaged, const Rescue& r) {
  out(damaged + ": " + r.header_text + "\n");
  if (!r.copy_note.empty()) out(r.copy_note + "\n");
  report_taken(damaged + ".bak", r);
  for (const std::string& line : lost_lines(r)) out(line + "\n");
  const std::string count = count_line(r);
  if (!count.empty()) out(count + "\n");
  // Blocks moved for the same reason one after another are one line.
  for (size_t i = 0; i < r.orphans.size();) {
    size_t j = i + 1;
    const RescuedBlock& first = r.blocks[r.orphans[i]];
    while (j < r.orphans.size() && r.blocks[r.orphans[j]].why_orphan == first.why_orphan) ++j;
    const RescuedBlock& last = r.blocks[r.orphans[j - 1]];
    out(j - i == 1 ? "moved to \"recovered\": block at offset " + std::to_string(first.offset) +
                         ": " + first.why_orphan + "\n"
                   : "moved to \"recovered\": " + std::to_string(j - i) + " blocks at offsets " +
                         std::to_string(first.offset) + " to " + std::to_string(last.offset) +
                         ": " + first.why_orphan + "\n");
    i = j;
  }
  if (r.root_without_record()) {
    out("the file holds no block: its root has no record, and the new file's root has none\n");
  } else if (r.root < 0) {
    out("the root's block was lost: the library's default root record is used\n");
  }
  uint64_t cats = 0;
  for (const RescuedBlock& b : r.blocks) cats += is_category(b.line.kind) ? 1 : 0;
  uint64_t from_copy = 0;
  for (const RescuedBlock& b : r.blocks) from_copy += b.taken != TakenFrom::kFile ? 1 : 0;
  out("saved " + plural(r.blocks.size(), "block", "blocks") + " (" +
      plural(cats, "category", "categories") + ", " +
      plural(r.blocks.size() - cats, "item", "items") +
      (from_copy == 0 ? std::string()
                      : "; " + std::to_string(from_copy) + " of them from " + damaged + ".bak") +
      "); " + std::to_string(r.orphans.size()) + " placed under \"recovered\"\n");
  if (!r.check_ok && r.lost.empty()) {
    out("the check value does not match: some record holds changed bytes, which cannot be "
        "told apart; every record was kept as it is\n");
  }
}

}  // namespace

int run_recover(const std::string& damaged, const std::string& out_path, bool force) {
  refuse_same_file(damaged, out_path);
  std::string bytes, copy;
  Rescue rescue;
  {
    // Not half written by a save of the library in another process: both
    // files as one save left them.
    const std::shared_ptr<th::ProcessLock> hold = hold_history_for_reading(damaged);
    bytes = read_whole_file(damaged);
    rescue = rescue_blocks(bytes);
    // The copy is read only when the file needs it, and only when it is a
    // file (a missing or unreadable copy is no help).
    if (rescue.damaged() && path_kind(damaged + ".bak") == PathKind::kFile) {
      try {
        copy = read_whole_file(damaged + ".bak");
      } catch (const ToolError&) {
        copy.clear();
      }
    }
  }
  rescue = rescue_pair(std::move(rescue), bytes, copy, damaged + ".bak");
  std::string().swap(copy);
  const bool bare_root = rescue.root_without_record();
  auto h = History::create_new(
      out_path, force, bare_root ? History::RootRecord::kNone : History::RootRecord::kBuiltIn);
  if (!bare_root) Writer(rescue, out_path).run(h->root());
  h->flush();
  report(damaged, rescue);
  out("wrote " + out_path + " and " + out_path + ".bak\n");
  report_kept_aside(*h);
  return rescue.damaged() ? kExitData : kExitOk;
}

namespace {

// What --from-copy cannot restore may still stand in a kept file beside
// the history: "; beside it lies the kept file s.dat.kept: ...: taskhist
// recover --from-kept s.dat.kept s.dat puts it back ...", for the first
// kept file that loads whole, else the newest one; empty when there is
// none.
std::string kept_hint(const std::string& file) {
  const std::vector<KeptFile> kept = find_kept_files(file);
  if (kept.empty()) return "";
  const KeptFile* pick = &kept.front();
  for (const KeptFile& k : kept) {
    if (k.scan.loaded_whole()) {
      pick = &k;
      break;
    }
  }
  const std::string name = shown_path(pick->scan.path);
  const std::string more =
      kept.size() > 1 ? " (" + plural(kept.size() - 1, "other kept file", "other kept files") +
                            ": taskhist check " + shown_path(file) + " lists them)"
                      : "";
  return "; beside it lies the kept file " + kept_file_text(*pick) + more +
         (pick->scan.loaded_whole()
              ? ": taskhist recover --from-kept " + name + " " + shown_path(file) +
                    " puts it back in the place of both files"
              : ": taskhist recover " + name + " OUT rescues what can be read of it");
}

}  // namespace

int run_restore_from_copy(const std::string& file) {
  // The history's lock, exclusive, from before the first look at the
  // files to the last replacement: a host's save either ends before FILE
  // is looked at (and a FILE it saved loads, so it is left alone) or
  // starts once FILE is restored; no save is replaced by the older copy.
  const std::unique_ptr<th::ProcessLock> hold = hold_history_for_writing(file);
  const std::string copy = file + ".bak";
  FileScan main = scan_file(file, false);
  if (main.exists && !main.opened) fail(kExitUsage, file + ": " + main.problem);
  if (main.loaded_whole()) {
    fail(kExitUsage, file +
                         ": loads; --from-copy restores only a file that does not load "
                         "(taskhist check compares the two)" +
                         kept_hint(file));
  }
  // A file that loads in part is replaced only by a copy that loads whole,
  // as init would load it; one that does not load by any copy that loads.
  FileScan bak = scan_file(copy, false);
  const bool in_part = main.load_result() == th::kLoaded;
  if (in_part ? !bak.loaded_whole() : bak.load_result() != th::kLoaded) {
    std::string state = !bak.exists                        ? "no such file"
                        : bak.load_result() != th::kLoaded ? "does not load either"
                                                           : "loads only in part too";
    fail(kExitData, copy + ": " + state + "; nothing to restore from (taskhist recover " + file +
                        " OUT rescues what can be read)" + kept_hint(file));
  }
  // The copy's bytes go to a new file beside FILE (where its links lead,
  // as a save of the library puts its files) first, committed and with
  // FILE's mode, so that FILE is replaced only by a complete file that
  // anyone who could read FILE can read; the damaged FILE is kept.
  const std::string target = resolved_history_path(file);
  std::string bytes = read_whole_file(copy);
  const std::string staged = free_name(target + ".restoring");
  write_new_file(staged, bytes);
  take_history_mode(main.exists ? target : copy, staged);
  FileScan written = scan_file(staged, false);
  if (written.load_result() != th::kLoaded) {
    remove_file(staged);
    fail(kExitUsage, copy + ": changed while it was copied; nothing was restored");
  }
  // The damaged file gets its second name first where the file system
  // has hard links, so that FILE never names nothing; else it is moved.
  std::string kept, why;
  if (main.exists) {
    kept = free_name(target + ".damaged");
    if (!link_history_file(target, kept) && !replace_history_file(target, kept, &why)) {
      remove_file(staged);
      fail(kExitUsage, file + ": cannot be renamed to " + kept + ": " + why);
    }
  }
  if (!replace_history_file(staged, target, &why)) {
    fail(kExitUsage, staged + ": cannot be renamed to " + target + ": " + why +
                         (kept.empty() ? std::string() : "; the damaged file is " + kept));
  }
  out("restored " + file + " from its copy " + copy + " (format " +
      version_text(bak.major(), bak.minor()) + ", " + plural(bak.blocks.size(), "block", "blocks") +
      ")\n");
  if (!kept.empty()) {
    out("the damaged file is kept as " + kept + " (taskhist recover " + kept +
        " OUT rescues its readable blocks)\n");
  }
  return kExitOk;
}

}  // namespace taskhist
