// The two files of a history, the main file and its ".bak" copy, and what
// the library knows about them between init and each flush: which file a
// save writes first, whether the last save completed both (and how they
// looked afterwards), and which files hold content that no load took in
// whole.
//
// A flush writes one file after the other, so that a crash always leaves
// one complete history, the newest or the one before:
// - Nothing changed since a save that completed both files, and both are
//   still as it left them (length, modification time, identity): nothing
//   is written.
// - Only records changed, each keeping its size, in a tree of the same
//   shape: both files are patched, the main file first (see save.h).
// - Otherwise a full save writes the first file in place, then the second.
//   The first is the one not known to hold the newest complete history:
//   the copy after the main file was loaded, the main file after the copy
//   was loaded, the main file after a save that completed both, and the
//   file that failed after a save where one did.
// - When the first file (or the main file's patch) fails, the second still
//   holds the last complete history, so it is not written in place: its
//   new content goes into "<name>.saving" beside it, which then replaces it
//   in one atomic step. One broken file (read-only, full disk, a folder, a
//   FIFO or a device in its place) thus never keeps the other from being
//   saved.
// - Before the first save over a file that exists, has content and was not
//   loaded whole (it failed its load, lost blocks, or could not be read for
//   lack of memory; or it is the copy, left unread as the main file loaded
//   whole, and its length or header block differs from the main file's),
//   that file is kept aside as "<name>.kept", the kept
//   ones before it moving to "<name>.kept.1" and "<name>.kept.2" (the
//   oldest is dropped), so that it can still be salvaged. When it cannot
//   be moved, nothing is saved over it.
#ifndef TASKHISTORY_HISTORYFILE_HISTORY_FILES_H
#define TASKHISTORY_HISTORYFILE_HISTORY_FILES_H

#include <cstdint>
#include <string>

#include "historyfile/load.h"
#include "historyfile/save.h"
#include "platform/platform.h"
#include "tree/store.h"

namespace th {

// Kept-aside copies of one file at most.
constexpr int kMaxKeptCopies = 3;

class HistoryFiles {
 public:
  // A new session over the main file `main_path` (may be empty: then only
  // the copy ".bak" is saved, always through a replacement). Forgets
  // everything known.
  void start(const std::string& main_path);
  const std::string& main_path() const { return path_[kMain]; }
  const std::string& copy_path() const { return path_[kCopy]; }

  // How much of each file init's loads took in; sets the order of the next
  // save and marks the files to keep aside (those that failed or loaded
  // only in part, and a copy not read that differs from the main file in
  // length or header: this reads the first 50 bytes of both).
  void loaded(FileTakenIn main, FileTakenIn copy);

  // Saves the store's tree to both files as the header above says. True
  // when at least one file now holds the tree completely (or nothing
  // needed writing); false when neither does. Holds store.lock throughout.
  [[nodiscard]] bool flush(Store& store);

  // The name of the k-th kept-aside copy of `name` (0: "<name>.kept").
  static std::string kept_name(const std::string& name, int k);

 private:
  enum Which { kMain = 0, kCopy = 1 };

  bool usable(int f) const { return !path_[f].empty(); }
  bool unchanged_on_disk();
  // Moves the file aside when it must be; false when it had to be and
  // could not be.
  bool keep_aside(int f);
  // A full save of file f, in place or through a replacement.
  bool save_full(Store& store, int f, bool in_place, SaveRun* run);
  bool patch_both(Store& store, const PatchPlan& plan) TH_REQUIRES(store.lock);
  bool save_both(Store& store) TH_REQUIRES(store.lock);
  // Records the outcome of a flush and returns its result.
  bool finish(Store& store, const bool saved[2], const SaveTotals& totals)
      TH_REQUIRES(store.lock);

  std::string path_[2];
  bool keep_[2] = {false, false};  // keep aside before the first save over it
  int first_ = kMain;              // the file a full save writes first
  bool both_complete_ = false;     // the last flush completed both files
  SaveTotals totals_;              // of that flush
  FileStamp stamp_[2];             // the files as that flush left them
};

}  // namespace th

#endif  // TASKHISTORY_HISTORYFILE_HISTORY_FILES_H
