// Streaming JSON tree writer; see json_stream.h.
#include "text/json_stream.h"

#include "text/json_text.h"
#include "text/output.h"

namespace taskhist {

// Emits the document in pieces: entering the root writes the head, leaving a category closes its
// array and object, and finish, called last, closes the outer object.
JsonTreeWriter::JsonTreeWriter(Json head, NodeObject node_object)
    : head_(std::move(head)), node_object_(std::move(node_object)) {}

void JsonTreeWriter::separate(size_t depth) {
  if (depth == 0) {
    std::string h = json_text(head_);
    h.pop_back();  // the closing brace; the root follows as a member
    out(h + (head_.empty() ? "" : ",") + "\"root\":\n");
    return;
  }
  // The parent is on top of the stack; its first child needs no comma.
  out(has_child_.back() ? ",\n" : "\n");
  has_child_.back() = true;
}

void JsonTreeWriter::enter(const VisitedNode& node) {
  separate(node.depth);
  std::string text = json_text(node_object_(node));
  out(indent(node.depth));
  if (node.record->kind != kCategory) return out(text);
  // Reopens the object for "children"; without members only "{" is left, and no comma may follow
  // it.
  text.pop_back();
  out(text + (text.size() > 1 ? "," : "") + "\"children\":[");
  has_child_.push_back(false);
}

void JsonTreeWriter::leave(const VisitedNode& node) {
  if (has_child_.back()) out("\n" + indent(node.depth));
  has_child_.pop_back();
  out("]}");
}

void JsonTreeWriter::finish() { out("\n}\n"); }

}  // namespace taskhist
