// The commands of taskhist. Each returns its exit code (tool_error.h) or
// throws ToolError; main turns a ToolError into one line on standard error.
// Only demo, import, recover and upgrade write files: through
// flush_to_disk, and recover --from-copy and --from-kept (and recover's header of a root
// without a record) with a file of the tool's own that takes the
// history file's place through the platform's replacement, under the
// history's lock held exclusive (hold_history_for_writing).
#ifndef TASKHIST_COMMANDS_H
#define TASKHIST_COMMANDS_H

#include <string>
#include <vector>

namespace taskhist {

int run_demo(const std::string& file, bool force);
int run_show(const std::string& file, bool json);
int run_stat(const std::string& file, bool json);
int run_find(const std::string& file, const std::string& text);
// export: `output` is the file to write, empty for standard output.
int run_export_json(const std::string& file, const std::string& output);
// export --lines: one JSON object a node (text/json_lines.h).
int run_export_lines(const std::string& file, const std::string& output);
int run_export_csv(const std::string& file, bool bom, const std::string& output);
int run_import(const std::string& json_file, const std::string& file, bool force);
int run_check(const std::string& file, bool json);
int run_recover(const std::string& damaged, const std::string& out, bool force);
// recover --from-copy: puts the sound copy FILE.bak in the place of a FILE
// that does not load, keeping the damaged FILE under a name of its own.
int run_restore_from_copy(const std::string& file);
// recover --from-kept: puts the kept file `kept` of FILE, when it loads
// whole, in the place of FILE and FILE.bak, keeping the two files it
// replaces as kept files (keep_aside.h).
int run_restore_from_kept(const std::string& file, const std::string& kept);
int run_upgrade(const std::string& file);
// diff: what changed from the history file `a` to `b` (reading/tree_diff.h);
// exit 0 when they hold the same tree, 1 when not.
int run_diff(const std::string& a, const std::string& b, bool json);
// view: one self-contained HTML page of the tree (tools/view/page.h) to
// `output`, empty for standard output.
int run_view(const std::string& file, const std::string& output);

// check's report of one file for the other commands: whether the file is
// sound, and each problem in the words and order of check (display form).
// Reads the file with the loader's pass; takes no lock (the caller holds
// the history's).
struct CheckedFile {
  bool sound = false;
  std::vector<std::string> problems;
};
CheckedFile check_file(const std::string& path);

}  // namespace taskhist

#endif  // TASKHIST_COMMANDS_H
