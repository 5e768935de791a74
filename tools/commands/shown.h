// What the commands show of a history, shared by them: the display forms
// of a record's fields, of file names and of key paths, the outline of
// show, and the lines on standard error that say where a history was read
// from.
#ifndef TASKHIST_SHOWN_H
#define TASKHIST_SHOWN_H

#include <cstdint>
#include <string>
#include <vector>

#include "reading/history.h"
#include "reading/tree_walk.h"

namespace taskhist {

// The display form of a string field of `record`.
std::string shown_field(const Record& record, const char* field);

// A file name (or a message that holds one) in the display form, valid
// UTF-8 whatever bytes the name has, for JSON output.
std::string shown_path(const std::string& path);

// "/" followed by the display forms of the keys joined by "/" (a "/" in a
// key is shown as \x2f); "/" alone for the root's own children.
std::string key_path(const std::vector<std::string>& keys);

// The number fields of an item that show gives beside its texts: the size
// (value1) and the counters (block1).
const std::vector<const Field*>& shown_words();

// The outline of show (without its first and last line): one line per
// category, an item line, one line per non-empty text of each item and
// one for its size and its counters when they are not 0. Counts the
// categories and items it printed.
class Outline : public TreeVisitor {
 public:
  void enter(const VisitedNode& n) override;
  uint64_t categories_ = 0, items_ = 0;
};

// Prints the outline of the tree a host holds (walk_tree).
void print_outline(const History& history);

// Prints on standard error, one line each, what the reader of a history
// should know of it: that the copy was used, that blocks of the file are
// missing from the tree (unreadable, orphaned or below an item), that the
// file holds no block. Gives the exit code a reading command ends with:
// kExitData for the first two, else kExitOk.
int report_source(const HistorySource& history);

// Where a file of the history `file` was kept aside, one line: "the file
// h.dat held is kept as h.dat.kept (taskhist recover --from-kept
// h.dat.kept h.dat brings it back)".
std::string kept_aside_text(const std::string& file, const KeptAside& kept);

// Prints on standard output, one line each, where a command that wrote
// over a history (create_new with overwrite) kept its files.
void report_kept_aside(const History& written);

}  // namespace taskhist

#endif  // TASKHIST_SHOWN_H
