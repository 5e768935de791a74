// What check and stat tell of a history's files beside their blocks:
// each file's save count, which of the two files init loads and why, and
// the files that saves kept aside beside them. Every name in the texts is
// in the display form (display_file_name): no byte of a file name reaches
// the terminal as a control character.
#ifndef TASKHIST_FILE_REPORT_H
#define TASKHIST_FILE_REPORT_H

#include <string>
#include <vector>

#include "reading/file_scan.h"
#include "text/record_json.h"

namespace taskhist {

// "save count 12", or "no save count" when the header's filler holds none
// (zeros, another writer's bytes, a count that does not belong to this
// header), or when the file has no header to hold one.
std::string save_count_text(const FileScan& scan);
// The same for JSON: the count, or null.
Json save_count_json(const FileScan& scan);

// "loads whole", "loads only in part", "does not load" or "is missing".
std::string load_state_text(const FileScan& scan);

// Which file init loads (the library's own choice) and why.
struct InitFacts {
  InitLoads loads = InitLoads::kNeither;
  InitReason why = InitReason::kNeither;
};
InitFacts init_facts(const FileScan& main, const FileScan& copy);

// One plain sentence: which file init loads and why, e.g. "init loads
// h.dat.bak: its save count (13) is higher than h.dat's (12)".
std::string init_choice_text(const FileScan& main, const FileScan& copy, const InitFacts& f);

// Adds "init_loads" (the file's path, or null), "init_reason" (a key:
// main_whole, copy_newer, main_read_only, main_not_whole, in_part,
// neither) and "init_reason_text" (init_choice_text) to `j`.
void add_init_json(Json& j, const FileScan& main, const FileScan& copy, const InitFacts& f);

// One file that a save kept aside before it wrote over a file that was
// not loaded whole.
struct KeptFile {
  std::string kept_from;  // the history file it was kept from (FILE or FILE.bak)
  FileScan scan;          // read as init would read it, without its blocks
};

// The kept files beside the history `file`, those that exist: for FILE and
// FILE.bak (where each is a symbolic link, beside its target, as the
// library keeps them), ".kept", ".kept.1" and ".kept.2", newest first.
std::vector<KeptFile> find_kept_files(const std::string& file);

// "h.dat.kept: 1666 bytes, node count 13, save count 11, loads only in
// part" (or why it cannot be read).
std::string kept_file_text(const KeptFile& k);
// {"path", "kept_from", "exists", "size", "node_count", "save_count",
// "loads", "loads_whole"}.
Json kept_file_json(const KeptFile& k);

// How to take a history back from a kept file, one line: recover
// --from-kept puts the first that loads whole back in the place of both
// files; without one, recover rescues what can be read of one into a new
// history.
std::string kept_file_advice(const std::string& file, const std::vector<KeptFile>& kept);

}  // namespace taskhist

#endif  // TASKHIST_FILE_REPORT_H
