// Putting a new pair of files in a history's place while the pair it
// replaces stays, as kept files: what recover --from-kept and an import
// or recover with --force do. The replaced files go where the library's
// saves keep a file they write over ("FILE.kept", the kept ones before it
// moving on to ".kept.1" and ".kept.2", the oldest dropped; the same for
// FILE.bak), so that check and stat list them and recover --from-kept
// brings them back.
#ifndef TASKHIST_KEEP_ASIDE_H
#define TASKHIST_KEEP_ASIDE_H

#include <string>
#include <vector>

namespace taskhist {

// One file that was kept aside: its name before, and the kept name.
struct KeptAside {
  std::string from, as;
};

// Gives the history file `target` (where its links lead) the first kept
// name (th::kept_file_names), the kept files of it there moving on one
// name and the oldest dropped, as a save of the library keeps a file. A
// second name (a hard link), so that `target` names the file until it is
// replaced; a rename where the file system has no hard links. Throws
// ToolError (kExitUsage) when that fails; the kept files moved so far
// then keep their new names, none is lost.
std::string keep_aside(const std::string& target);

// Under the history's lock, held exclusive by the caller: keeps the
// history's files aside (FILE when it exists and holds bytes; FILE.bak
// when it does and FILE is missing or differs from it in length or in its
// header block, as a save keeps an unread copy), then lets `staged_main`
// and `staged_copy` (files beside the files' targets, written and
// committed) take the places of FILE and FILE.bak, each in one step
// through the platform's replacement. Returns what was kept aside. Throws
// ToolError (kExitUsage) when a step fails, saying where the files are.
std::vector<KeptAside> replace_history_pair(const std::string& file, const std::string& staged_main,
                                            const std::string& staged_copy);

}  // namespace taskhist

#endif  // TASKHIST_KEEP_ASIDE_H
