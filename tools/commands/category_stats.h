// stat's counts per category: for each category of the tree, in the order
// of the file, the items right in it and in all of it (its sub-categories'
// too) and the bytes of all of it as a save writes them (a node line and
// the packed record per node). Sums are carried up when a category is
// left, so the walk stays linear in the size of the tree, however deep.
#ifndef TASKHIST_CATEGORY_STATS_H
#define TASKHIST_CATEGORY_STATS_H

#include <cstdint>
#include <string>
#include <vector>

#include "reading/tree_walk.h"
#include "text/record_json.h"

namespace taskhist {

class CategoryStats : public TreeVisitor {
 public:
  void enter(const VisitedNode& n) override;
  void leave(const VisitedNode& n) override;

  // One line a category, indented by its depth, after a line that says
  // what the numbers are.
  void print() const;
  // [{"depth", "key", "name", "items", "items_in_all", "bytes"}, ...]
  Json json() const;

 private:
  struct Entry {
    uint64_t depth;
    std::string key, name;  // display forms
    uint64_t items = 0, items_in_all = 0, bytes = 0;
  };
  std::vector<Entry> entries_;
  std::vector<size_t> open_;  // the entries of the open categories
};

}  // namespace taskhist

#endif  // TASKHIST_CATEGORY_STATS_H
