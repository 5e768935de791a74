// A history opened through the library's exports, for the length of one
// command, which of its two files a load takes, and the steps for putting
// a file in a history's place. Walks over its tree: tree_walk.h.
//
// The library keeps one store per process: only one History may exist at a
// time. Its constructor calls init, its destructor uninit (unsaved changes
// are dropped); only flush() writes, through flush_to_disk, which writes
// the file and its ".bak" copy.
#ifndef TASKHIST_HISTORY_H
#define TASKHIST_HISTORY_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "reading/file_scan.h"
#include "reading/keep_aside.h"
#include "reading/library.h"
#include "text/record_fields.h"

namespace taskhist {

// Holds the lock of the history at `path` shared (th::hold_for_reading
// over the library's form of the path, library_path) for a command that
// reads the history's files: a save by the library in another process
// ends before they are read, waiting th::kProcessLockWaitMs at most, and
// none starts until the hold is destroyed. nullptr, to read without it,
// for "-" (standard input), a name the library cannot take, a history
// with no lock file beside it (none is made), and a save that held the
// lock for the whole wait.
std::shared_ptr<th::ProcessLock> hold_history_for_reading(const std::string& path);

// Holds the lock of the history at `path` exclusive (th::hold_for_writing
// over library_path's form, which makes the lock file when it is missing)
// for a command that puts a file in the history's place itself, outside
// the library's flush: from before its first look at the files to its
// last replacement, so that no save of a host (nor a load, nor a read
// command) runs between what it saw and what it wrote. A save that is
// running ends first; one that starts meanwhile waits for the hold's end.
// Throws ToolError(kExitUsage), before anything is written, when another
// process held the lock for all of th::kProcessLockWaitMs. nullptr, to
// write without it, for a name the library cannot take (on Windows a file
// name outside the ANSI code page: no process of the library can open
// that history) and where no lock file can be opened or made, as a flush
// of the library then saves without it. The hold excludes this process's
// own init and flush_to_disk too: it ends before either is called.
std::unique_ptr<th::ProcessLock> hold_history_for_writing(const std::string& path);

// The file that the history file `path` names once its symbolic links are
// followed (th::FileSystem::resolve), where the library saves it and where
// the tool puts a file in its place, so that the link stays. The path
// itself when it is no link, on Windows, and for a name the library
// cannot take.
std::string resolved_history_path(const std::string& path);

// The first of BASE, BASE-2, BASE-3, ... that names nothing.
std::string free_name(const std::string& base);

// Writes `bytes` to the new file `path`, commits them and closes it;
// throws ToolError(kExitUsage) when that fails, after removing the file.
void write_new_file(const std::string& path, const std::string& bytes);

// The platform's steps for putting a file in a history's place, over the
// library's form of the names (library_path), the same steps a flush
// takes; where a name has none (Windows, a file name outside the ANSI code
// page) the tool's own with wide names:
// - replace_history_file: `from` takes the place of `to` (whatever `to`
//   named) in one atomic step, and the folder is committed
//   (th::FileSystem::replace; replace_file, written through). False with
//   *why set when it fails; both names are then as they were.
// - link_history_file: gives the file `from` the second name `to`, which
//   names nothing yet, committed (th::FileSystem::link). False when that
//   fails or the file system has no such links (and for a name without a
//   library form).
// - take_history_mode: gives `to` the permission bits, owner and group of
//   the file `from` (th::FileSystem::take_mode; nothing on Windows), so
//   that a file put in another's place keeps who may read it.
bool replace_history_file(const std::string& from, const std::string& to, std::string* why);
bool link_history_file(const std::string& from, const std::string& to);
void take_history_mode(const std::string& from, const std::string& to);

// Which of a history's two files a load takes, learnt by scanning them with
// the loader's own pass over files opened for reading only: the file when
// it loads, else its ".bak" copy when that loads.
struct HistorySource {
  std::string path;         // the history file as given
  std::string loaded_path;  // the file that loads (path, or its ".bak" copy)
  std::string warning;      // why the file itself does not load, when the copy does
  FileScan scan;            // the scan of the file that loads
  // The history's lock, held shared from before the first file was read
  // (hold_history_for_reading) for as long as this source or a copy of it
  // lives, so that walk_saved_tree reads the records of the same save
  // that the scan found; empty when the files are read without it.
  std::shared_ptr<th::ProcessLock> read_hold;

  bool loaded_copy() const { return loaded_path != path; }
  bool from_standard_input() const { return scan.path == "-"; }

  // Scans `path` and, when it does not load, its copy ("-": standard
  // input, which has none; path and loaded_path are then "standard
  // input", scan.path stays "-"), holding the history's lock shared from
  // before the first read (read_hold); with keep_records
  // the scan keeps every record. Throws ToolError: kExitUsage when neither
  // file exists, or the file exists but cannot be read (a folder, no
  // permission), kExitData when neither loads.
  static HistorySource find(const std::string& path, bool keep_records);

  // Scans `path` itself, never its copy (for diff, which compares the
  // files it is given), reading under `hold` (held by the caller, or
  // nullptr). Throws ToolError(kExitUsage) when the file is missing,
  // cannot be read or does not load.
  static HistorySource of_file(const std::string& path, std::shared_ptr<th::ProcessLock> hold);
};

// A history opened through the library's exports, for the length of one
// command that writes it (or, for demo, uses it as a host does).
//
// The library keeps one store per process: only one History may exist at a
// time. Its constructor calls init, its destructor uninit (unsaved changes
// are dropped); only flush() writes, through flush_to_disk, which writes
// the file and its ".bak" copy. The library opens its files for update, in
// the form library_path gives (sys.h).
class History {
 public:
  // Opens an existing history to rewrite it: the source (HistorySource::
  // find) tells which file init will load; throws as find does, and
  // kExitData when init does not load it after all. The source's hold of
  // the history's lock ends once init has loaded, before any flush (which
  // takes that lock exclusive and would wait for it).
  static std::unique_ptr<History> open_existing(const std::string& path);

  // Opens a history that a command will write to `path` (and its copy):
  // refuses (kExitUsage) when either file exists, unless `overwrite`; the
  // tree starts with the root alone (its record is the built-in one). When
  // the library cannot open the name (on Windows, a file name outside the
  // ANSI code page), it writes under a free ASCII name in the same folder
  // and flush moves both files to `path` with wide names. So it does when
  // `path` or its copy exists (with `overwrite`): flush then keeps that
  // history aside as kept files (replace_history_pair, keep_aside.h) under
  // its lock, once the new one is complete, and gives the new files its
  // mode; kept_aside() tells where it went. With
  // RootRecord::kNone the root has no record at all (a save writes the
  // header alone), as loading a history without a block leaves it.
  enum class RootRecord { kBuiltIn, kNone };
  static std::unique_ptr<History> create_new(const std::string& path, bool overwrite,
                                             RootRecord root_record = RootRecord::kBuiltIn);

  // Opens `path` as a host does: init, whatever loads (the file, its copy
  // or the default tree); *init_result is init's result. Throws only for a
  // path the library cannot take. The source's hold of the history's lock
  // ends once init has loaded, as for open_existing.
  static std::unique_ptr<History> open_as_host(const std::string& path, int32_t* init_result);

  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  const std::string& path() const { return source_.path; }
  // Where init's load came from (empty scan for create_new and a new host
  // history).
  const HistorySource& source() const { return source_; }

  NodeId root() const;
  // What flush kept aside of the history that create_new replaced.
  const std::vector<KeptAside>& kept_aside() const { return kept_aside_; }
  // flush_to_disk; throws ToolError(kExitUsage) when no file was written.
  void flush();

 private:
  explicit History(const std::string& path);
  static std::string staging_name(const std::string& path);
  HistorySource source_;
  std::string staged_;     // create_new: the name the library writes, moved to path by flush
  bool replaces_ = false;  // create_new over a history that exists
  std::vector<KeptAside> kept_aside_;
  // The library's lock file of the staged name once flush moved the
  // history away: removed after uninit, which closes it (on Windows an
  // open lock file cannot be removed).
  std::string staged_lock_;
};

// Appends a node with `record` as the last child of the category `parent`
// through add_category_to_category or add_item_to_category. The add gives
// the record a fresh uid; with keep_uid, update_*_info then stores the
// record again with its own uid. Returns the new NodeId, or 0 when the
// library refused (an add or update result other than 0, which *result
// receives when given).
NodeId add_node(NodeId parent, const Record& record, bool keep_uid, int32_t* result = nullptr);

}  // namespace taskhist

#endif  // TASKHIST_HISTORY_H
