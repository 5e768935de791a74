// The JSON Lines form of a history (export --lines, and import): one JSON
// object a line, written while walk_saved_tree visits the tree, so that
// neither the writer nor the reader holds more than one node.
//
//   {"format":"taskhist-lines","version":1}            the first line
//   {"n":0,"kind":"category","uid":...,...}              the root
//   {"n":1,"parent":0,"kind":"item","uid":...,...}       every other node
//
// "n" numbers the nodes in pre-order from 0 (the root); "parent" is the n
// of the category a node belongs to, which stands on an earlier line.
// The other members are those of a node of the JSON form (record_json.h)
// without "children": a category's children are the nodes that name it
// as their parent, in the order of their lines.
#ifndef TASKHIST_JSON_LINES_H
#define TASKHIST_JSON_LINES_H

#include <cstdint>
#include <vector>

#include "reading/tree_walk.h"
#include "text/record_json.h"

namespace taskhist {

inline constexpr const char* kLinesFormat = "taskhist-lines";
inline constexpr int kLinesVersion = 1;

// The first line, without its line feed.
std::string json_lines_head();

class JsonLinesWriter : public TreeVisitor {
 public:
  // Writes the first line.
  JsonLinesWriter();
  void enter(const VisitedNode& node) override;
  void leave(const VisitedNode& node) override;

 private:
  uint64_t next_ = 0;
  std::vector<uint64_t> open_;  // the n of each open category, root first
};

}  // namespace taskhist

#endif  // TASKHIST_JSON_LINES_H
