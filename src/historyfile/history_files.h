// The two files of a history, the main file and its ".bak" copy, and what
// the library knows about them between init and each flush: which file a
// save writes first, whether the last save completed both (and how they
// looked afterwards), and which files hold content that no load took in
// whole.
//
// A flush writes one file after the other, so that a crash always leaves
// one complete history, the newest or the one before. What it writes to
// which file, in which order, through "<name>.saving" or in place, and
// what it keeps aside as "<name>.kept" first, is stated once, in
// doc/crash-safety.md ("What a flush writes, file by file", "Kept aside");
// the members below carry it out.
#ifndef TASKHISTORY_HISTORYFILE_HISTORY_FILES_H
#define TASKHISTORY_HISTORYFILE_HISTORY_FILES_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "historyfile/history_lock.h"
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
  const std::string& main_path() const { return files_[kMain].path; }
  const std::string& copy_path() const { return files_[kCopy].path; }

  // How much of each file init's loads took in, and whether the store
  // holds the copy's tree (else the main file's, or the default tree);
  // sets the order of the next save, notes the files that loaded whole
  // as complete histories, and marks the files to keep aside (those that
  // failed or loaded only in part, and a copy not read that differs from
  // the main file in length or header: this reads the first 50 bytes of
  // both).
  void loaded(FileTakenIn main, FileTakenIn copy, bool copy_taken);

  // Saves the store's tree to both files as doc/crash-safety.md says. True
  // when at least one file now holds the tree completely (or nothing
  // needed writing); false when neither does, and when another process
  // held the history's lock file ("<main path>.lock", where the main
  // path's links lead) for all of kProcessLockWaitMs (nothing is written
  // then). Without memory for a snapshot it saves from the live tree,
  // holding store.lock throughout (save_live).
  //
  // Holds that lock from its first look at the files to its last commit,
  // and store.lock only while it takes a snapshot of what it writes (the
  // changed records' places and bytes for a patch, O(changes); each
  // block's line fields and record for a full save, O(blocks)) and to
  // release the records it pinned (doc/design.md, "Locks"). So both files
  // hold the tree as it stood at the snapshot; a change made after it is
  // saved by the next flush. Should a file that was to be
  // patched turn out not to hold the last save, a snapshot of the whole
  // tree is taken then, and both files are saved whole from it. The caller
  // runs one flush of a HistoryFiles at a time, and none beside start or
  // loaded.
  [[nodiscard]] bool flush(Store& store) TH_REQUIRES(g_flush_lock);

  // The name of the k-th kept-aside copy of `name` (0: "<name>.kept").
  static std::string kept_name(const std::string& name, int k);

 private:
  enum Which { kMain = 0, kCopy = 1 };

  bool usable(int f) const { return !files_[f].path.empty(); }
  // Takes the history's lock exclusive (hold_for_writing), waiting while
  // another process holds it (saving, or reading shared); false when it
  // stayed busy for kProcessLockWaitMs or uninit cut the wait short. True
  // without a lock when nothing at all can be locked. The lock is open
  // only for the hold: between flushes nothing of it is.
  bool take_process_lock(std::unique_ptr<ProcessLock>* held);
  // File f, as this flush's first look found it, is as the last load or
  // save left it (its stamp).
  bool stamp_unchanged(int f) const;
  // File f holds a complete history that this flush may rely on while it
  // writes the other file in place.
  bool holds_complete(int f, const bool saved[2], const bool touched[2]);
  // Moves file f, found at `name` (its path, or where its links lead),
  // aside when it must be; false when it had to be and could not be.
  // `linked`: the save replaces the file, so that it may stay at its name
  // until then, with a second name (a hard link) as the kept copy.
  // *moved tells whether it went (or got a name) at kept_name(name, 0).
  bool keep_aside(int f, const std::string& name, bool linked, bool* moved);
  // Both paths lead to one file (a hard or symbolic link).
  bool one_file_by_two_names() const;
  // What one flush writes, taken under store.lock (in the .cpp).
  struct Snapshot;
  // How writing from a snapshot ended.
  enum class Wrote { kDone, kNeedsWholeTree };

  // The file can be patched or left alone if it holds the last save:
  // this flush's first look found it as that save left it.
  bool may_patch(int f) const;
  // Takes what this flush writes: under store.lock, a patch of the record
  // changes when every file may take one (with patches allowed), the
  // whole tree when some file needs it; pins their records and marks the
  // tree saved. Then, without the lock, puts the whole tree's blocks in
  // file order (SaveSnapshot::arrange). False when memory for it cannot be
  // allocated (nothing is marked then).
  bool take_snapshot(Store& store, bool patches, Snapshot* snap) TH_REQUIRES(g_flush_lock);
  // The part of take_snapshot that holds store.lock.
  bool take_under_lock(Store& store, bool patches, Snapshot* snap) TH_REQUIRES(g_flush_lock);
  // A full save of file f, in place or through a replacement, with the
  // save count of this flush (count_).
  bool save_full(const SaveSnapshot& tree, int f, bool in_place, SaveRun* run);
  // After both files were tried: each file whose replacement (replaced[f])
  // failed untouched while the other was saved is written over in place.
  void retry_in_place(const SaveSnapshot& tree, const bool replaced[2], bool saved[2],
                      bool touched[2], SaveRun* run);
  // This flush's look at both files (their stamps, headers and counts),
  // the count it writes, whether another writer saved since, and whether
  // the two paths name one file.
  void look_at_files();
  // The files in the order this flush saves them.
  std::array<int, 2> order() const;
  // Of two names of one file, the one a save separates (and saves first).
  int twin_to_separate() const;
  // Only records changed since the last save (none when the plan has no
  // records): each file that holds that save is patched or left alone,
  // the others are saved whole (from the whole tree, added to the
  // snapshot when needed). kNeedsWholeTree, with *result unset, when a
  // file must be saved whole and the tree can no longer be added.
  Wrote update_both(Snapshot& snap, bool* result) TH_REQUIRES(g_flush_lock);
  // Adds the whole tree to a snapshot of a patch when the tree has not
  // changed since (then it is the same tree), under store.lock; false
  // when it has, or memory for it cannot be allocated.
  bool add_whole_tree(Snapshot& snap) TH_REQUIRES(g_flush_lock);
  // The part of add_whole_tree that holds store.lock.
  bool take_whole_tree(Snapshot& snap) TH_REQUIRES(g_flush_lock);
  bool save_both(const SaveSnapshot& tree);
  // Saves both files whole from the tree itself, holding store.lock
  // throughout: for a flush that cannot have the memory of a snapshot.
  bool save_live(Store& store);
  // Records the outcome of a flush and returns its result.
  bool finish(const bool saved[2], const bool touched[2], const SaveTotals& totals);

  // What is known of one of the two files.
  struct OneFile {
    std::string path;
    bool keep = false;      // keep aside before the first save over it
    bool current = false;   // holds the last flush's save (totals_)
    bool complete = false;  // holds the newest complete history, as `stamp` saw it
    FileStamp stamp;        // the file as the last load or save left it
    // The header block it held after that load or save (known: it was
    // read, or written and committed); a file still as it was shows the
    // same stamp and the same 50 bytes.
    uint8_t head[kHeaderBlockSize] = {};
    bool head_known = false;
    // This flush's first look at it: the stamp, whether the look could be
    // had, the bytes of its start that it read, and their save count (0:
    // none).
    FileStamp now;
    bool now_ok = false;
    uint8_t now_head[kHeaderBlockSize] = {};
    size_t now_got = 0;
    uint64_t look_count = 0;
  };

  OneFile files_[2];
  int first_ = kMain;       // the file a full save writes first
  bool twin_ = false;       // this flush: both paths name one file
  int twin_first_ = kCopy;  // and the name that gets a file of its own
  SaveTotals totals_;       // of the last flush that saved a file
  // The highest save count loaded or written by this process: a higher
  // one in a file is another writer's.
  uint64_t last_count_ = 0;
  uint64_t next_count_ = 0;    // this flush: one more than any count seen or written
  uint64_t count_ = 0;         // this flush: the count its files carry (take_snapshot)
  bool other_writer_ = false;  // this flush: another writer's count was found
};

}  // namespace th

#endif  // TASKHISTORY_HISTORYFILE_HISTORY_FILES_H
