// Writes a tree as one JSON document while walk_tree visits it, one node
// per line, without holding the document in memory and without recursion
// on depth. The document is `head` (an object's members, e.g.
// {"format": ...}) followed by "root": the root node; each category node
// ends with "children": [...].
#ifndef TASKHIST_JSON_STREAM_H
#define TASKHIST_JSON_STREAM_H

#include <functional>

#include "reading/tree_walk.h"
#include "text/record_json.h"

namespace taskhist {

class JsonTreeWriter : public TreeVisitor {
 public:
  // `node_object` builds a node's members (without "children").
  using NodeObject = std::function<Json(const VisitedNode&)>;
  JsonTreeWriter(Json head, NodeObject node_object);

  void enter(const VisitedNode& node) override;
  void leave(const VisitedNode& node) override;
  // Writes the end of the document; call after walk_tree.
  void finish();

 private:
  void separate(size_t depth);
  Json head_;
  NodeObject node_object_;
  std::vector<bool> has_child_;  // per open category: a child was written
};

}  // namespace taskhist

#endif  // TASKHIST_JSON_STREAM_H
