// recover --from-kept: puts a kept file that loads whole back in the
// place of a history's two files, under the history's lock, keeping the
// files it replaces as kept files in turn.
#include <filesystem>
#include <system_error>

#include "commands/commands.h"
#include "commands/shown.h"
#include "platform/sys.h"
#include "reading/file_report.h"
#include "reading/history.h"
#include "reading/input_file.h"
#include "reading/keep_aside.h"
#include "reading/library.h"
#include "text/output.h"
#include "text/text_form.h"
#include "text/tool_error.h"

namespace taskhist {
namespace {

namespace fs = std::filesystem;

bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  return a == b || fs::equivalent(fs::u8path(a), fs::u8path(b), ec);
}

// The kept file of `file` that `name` names.
const KeptFile& pick_kept(const std::string& file, const std::vector<KeptFile>& kept,
                          const std::string& name) {
  const std::string f = shown_path(file);
  for (const KeptFile& k : kept) {
    if (same_file(k.scan.path, name)) return k;
  }
  fail(kExitUsage, shown_path(name) + ": is not a kept file of " + f +
                       (kept.empty() ? " (none lies beside it: " + f + ".kept, " + f +
                                           ".bak.kept and the numbered ones)"
                                     : " (taskhist check " + f + " lists them)") +
                       "; nothing was restored");
}

// Where the kept file taken back went when the files it replaced were
// kept aside beside it, each kept file moving on one name: ", now NAME",
// or that the oldest name dropped it; empty when it stayed.
std::string moved_text(const std::string& source, const std::vector<KeptAside>& aside) {
  for (const KeptAside& k : aside) {
    const std::vector<std::string> names = th::kept_file_names(resolved_history_path(k.from));
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] != source) continue;
      return i + 1 < names.size() ? ", now " + shown_path(names[i + 1])
                                  : ", the oldest kept name, which made room: it is now only in "
                                    "the two files";
    }
  }
  return "";
}

}  // namespace

int run_restore_from_kept(const std::string& file, const std::string& kept_name) {
  // Exclusive from before the first look at the files to the last
  // replacement: no save of a host runs between what was read and what
  // takes its place.
  const std::unique_ptr<th::ProcessLock> hold = hold_history_for_writing(file);
  const std::vector<KeptFile> kept = find_kept_files(file);
  const KeptFile& pick = pick_kept(file, kept, kept_name);
  const std::string source = pick.scan.path;
  const std::string name = shown_path(source);
  if (!pick.scan.loaded_whole()) {
    fail(kExitData, name + ": " + load_state_text(pick.scan) +
                        "; --from-kept takes back only a kept file that loads whole (taskhist "
                        "recover " +
                        name + " OUT rescues what can be read of it); nothing was restored");
  }
  // Both files get the kept file's bytes, so that they carry one save
  // count and init loads the main file; each is written beside its
  // target and committed before it takes that place.
  const std::string bytes = read_whole_file(source);
  const std::string main_target = resolved_history_path(file);
  const std::string copy_target = resolved_history_path(file + ".bak");
  const std::string mode_from = path_kind(main_target) == PathKind::kFile   ? main_target
                                : path_kind(copy_target) == PathKind::kFile ? copy_target
                                                                            : source;
  const std::string staged_main = free_name(main_target + ".restoring");
  write_new_file(staged_main, bytes);
  const std::string staged_copy = free_name(copy_target + ".restoring");
  try {
    write_new_file(staged_copy, bytes);
  } catch (const ToolError&) {
    remove_file(staged_main);
    throw;
  }
  take_history_mode(mode_from, staged_main);
  take_history_mode(mode_from, staged_copy);
  if (!scan_file(staged_main, false).loaded_whole()) {
    remove_file(staged_main);
    remove_file(staged_copy);
    fail(kExitUsage, name + ": changed while it was copied; nothing was restored");
  }
  const std::vector<KeptAside> aside = replace_history_pair(file, staged_main, staged_copy);
  const std::string f = shown_path(file);
  out("restored " + f + " and " + f + ".bak from the kept file " + name + " (format " +
      version_text(pick.scan.major(), pick.scan.minor()) + ", " +
      plural(pick.scan.block_count, "block", "blocks") + ", " + save_count_text(pick.scan) +
      moved_text(source, aside) + ")\n");
  for (const KeptAside& k : aside) out(kept_aside_text(file, k) + "\n");
  return kExitOk;
}

}  // namespace taskhist
