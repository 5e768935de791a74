// What changed from one history to another, node by node (diff): each
// history read once with walk_saved_tree into a few bytes a node, its
// nodes matched with the other's, and the records of the nodes that
// differ read again from their files to say which fields changed. Memory
// and time grow with the number of nodes, never with what they hold; no
// recursion on the tree's height.
//
// Which node of one history is which node of the other (the identity):
// - the two roots are the same node;
// - a node whose uid (the 20-digit id the library gives a record when it
//   is added, and which updates, saves, export and import keep) is not
//   empty and stands on exactly one node of each history, of the same
//   kind in both, is that node, wherever it stands;
// - any other node (no uid, or a uid that repeats in either history) is
//   the node of the same kind and uid at the same rank among the children
//   of the matching category: the second such child of a category is the
//   second such child of the category it matches.
// The saved ids of the node lines are not an identity: they are the
// NodeIds of the session that saved, which change with each load.
#ifndef TASKHIST_TREE_DIFF_H
#define TASKHIST_TREE_DIFF_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "reading/history.h"
#include "reading/input_file.h"
#include "reading/tree_walk.h"
#include "text/record_fields.h"

namespace taskhist {

struct DiffNode {
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  static constexpr uint64_t kNoRecordOffset = ~uint64_t{0};  // the library's root for no block

  uint32_t parent = kNone;  // its category's index (pre-order), kNone for the root
  uint32_t index = 0;       // its place among the category's children, from 0
  uint32_t depth = 0;       // 0 for the root
  int32_t kind = kCategory;
  int32_t line_kind = kCategory;  // the kind of its node line (read again with it)
  uint32_t uid_at = 0, key_at = 0;
  uint16_t uid_len = 0, key_len = 0;
  uint32_t record_length = 0;
  uint64_t record_offset = kNoRecordOffset;
  uint64_t fingerprint = 0;  // of its fields, as export gives them
  uint32_t match = kNone;    // the same node in the other history
  bool by_uid = false;       // its uid stands on one node of each history
  bool moved = false;        // (matched) under another category, or out of order
};

// One history as diff holds it.
class DiffSide {
 public:
  // Reads the history file `path` itself (HistorySource::of_file) under
  // `hold`, which it keeps until it is destroyed, and notes every node of
  // the tree that loading it builds. `seed` keys the fingerprints (both
  // sides take the same). Throws ToolError as of_file does, and
  // kExitNoMemory when memory runs out.
  DiffSide(const std::string& path, std::shared_ptr<th::ProcessLock> hold, uint64_t seed);

  const std::string& name() const { return name_; }
  const std::vector<DiffNode>& nodes() const { return nodes_; }
  std::vector<DiffNode>& nodes() { return nodes_; }
  std::string_view uid(const DiffNode& n) const { return {names_.data() + n.uid_at, n.uid_len}; }
  std::string_view key(const DiffNode& n) const { return {names_.data() + n.key_at, n.key_len}; }
  // Warnings of the read (a file that loads in part), for standard error.
  const std::vector<std::string>& warnings() const { return warnings_; }

  // The record of node i read again from the file; valid until the next
  // call. Throws ToolError(kExitUsage) when the file changed since.
  const Record& record(uint32_t i);

  // The key path of node i's category ("/" for the root's children), of
  // at most its last 32 keys ("/.../a/b" when there are more).
  std::string place(uint32_t i) const;

 private:
  std::string name_, path_;
  std::shared_ptr<th::ProcessLock> hold_;
  uint64_t seed_;
  int32_t major_ = 0, minor_ = 0;
  bool current_ = true;
  std::vector<DiffNode> nodes_;
  std::string names_;
  std::vector<std::string> warnings_;
  Record root_;  // the root's record, kept (the library makes it for a file without blocks)
  Record record_;
  std::vector<uint8_t> bytes_;
  std::unique_ptr<InputFile> file_;
};

// The fingerprint of a record's fields (a universal hash keyed by seed,
// so that no file can be made to give two records the same one).
uint64_t record_fingerprint(const Record& record, uint64_t seed);

// A key for the fingerprints from the system's randomness.
uint64_t fresh_diff_seed();

struct DiffCounts {
  uint64_t added = 0, removed = 0, moved = 0, changed = 0;
  bool equal() const { return added + removed + moved + changed == 0; }
};

// Matches the nodes of a and b (DiffNode::match, by_uid) and marks the
// moved ones (DiffNode::moved): a node is moved when the category it is
// in does not match the one it was in, or when it stands out of order
// among the children that stayed in the same category (the fewest such:
// those outside a longest run that kept its order). Gives the counts.
DiffCounts match_histories(DiffSide& a, DiffSide& b, uint64_t seed);

}  // namespace taskhist

#endif  // TASKHIST_TREE_DIFF_H
