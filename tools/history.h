// A history opened through the library's exports, for the length of one
// command, and a walk over its tree.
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

#include "file_scan.h"
#include "record_fields.h"

namespace taskhist {

class History {
 public:
  // Opens an existing history to read it. Scans the file and its copy
  // first (the loader's pass, no store touched) to know which one init
  // will load. When only the copy loads (the file damaged, or missing),
  // the history opens on the copy and warning() says so. Throws ToolError:
  // kExitUsage when neither file exists or the file exists but cannot be
  // opened, kExitData when neither loads. Calls init, which writes nothing.
  static std::unique_ptr<History> open_existing(const std::string& path);

  // Opens a history that a command will write to `path` (and its copy):
  // refuses (kExitUsage) when either file exists, unless `overwrite`; the
  // tree starts with the root alone (its record is the built-in one).
  static std::unique_ptr<History> create_new(const std::string& path, bool overwrite);

  // Opens `path` as a host does: init, whatever loads (the file, its copy
  // or the default tree); *init_result is init's result. Throws only for a
  // path the library cannot take.
  static std::unique_ptr<History> open_as_host(const std::string& path, int32_t* init_result);

  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  const std::string& path() const { return path_; }
  // The path of the file that init loaded (the file, or its ".bak" copy).
  const std::string& loaded_path() const { return loaded_path_; }
  bool loaded_copy() const { return loaded_path_ != path_; }
  // Why the file itself was not loaded, when the copy was; else empty.
  const std::string& warning() const { return warning_; }
  // The scan of the file that was loaded (empty for create_new).
  const FileScan& scan() const { return scan_; }

  NodeId root() const;
  // flush_to_disk; throws ToolError(kExitUsage) when no file was written.
  void flush();

 private:
  explicit History(const std::string& path);
  // Scans the file and, when it does not load, its copy, and keeps the
  // scan of the one that loads (the one init will load). False when
  // neither loads; *main and *copy then hold both scans. The scan that is
  // kept is moved out of *main or *copy; when the copy is kept, *main still
  // holds the file's own scan, for the caller's message.
  bool scan_loading(FileScan* main, FileScan* copy);
  std::string path_;
  std::string loaded_path_;
  std::string warning_;
  FileScan scan_;
};

// Appends a node with `record` as the last child of the category `parent`
// through add_category_to_category or add_item_to_category. The add gives
// the record a fresh uid; with keep_uid, update_*_info then stores the
// record again with its own uid. Returns the new NodeId, or 0 when the
// library refused (an add or update result other than 0).
NodeId add_node(NodeId parent, const Record& record, bool keep_uid);

// One node met by walk_tree. The record is valid only during the call.
struct VisitedNode {
  NodeId id;
  size_t depth;                        // 0 for the root
  const Record* record;
  const std::vector<std::string>* keys;  // category keys from below the root to the parent
  uint32_t sub_category_count;         // categories only
  uint32_t item_count;
};

class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  virtual void enter(const VisitedNode& node) = 0;  // every node, pre-order
  virtual void leave(const VisitedNode& /*category*/) {}  // after a category's children
};

// Walks the whole tree from the root in pre-order, with an explicit stack
// (no recursion on depth), through get_root_info, get_category_info and
// get_item_info. The exports enumerate sub-categories and items apart; the
// order in which they stand among each other comes from the scan of the
// loaded file (blocks in file order). Where the scan does not match the
// tree (or there is none), categories come before items. Returns the
// number of nodes visited; *order_exact (when given) tells whether every
// child order came from the scan.
uint64_t walk_tree(const History& history, TreeVisitor& visitor, bool* order_exact = nullptr);

}  // namespace taskhist

#endif  // TASKHIST_HISTORY_H
