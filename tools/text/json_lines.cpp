// The JSON Lines writer; see json_lines.h.
#include "text/json_lines.h"

#include "text/json_text.h"
#include "text/output.h"

namespace taskhist {

// Writes the head line on construction, then one object per entered node, numbered in visit order;
// open_ supplies each node's parent number.
std::string json_lines_head() {
  return json_text(Json{{"format", kLinesFormat}, {"version", kLinesVersion}});
}

JsonLinesWriter::JsonLinesWriter() { out(json_lines_head() + "\n"); }

void JsonLinesWriter::enter(const VisitedNode& node) {
  Json line = Json::object();
  const uint64_t n = next_++;
  line["n"] = n;
  if (!open_.empty()) line["parent"] = open_.back();
  Json record = record_to_json(*node.record);
  for (auto it = record.begin(); it != record.end(); ++it) line[it.key()] = std::move(*it);
  out(json_text(line) + "\n");
  if (node.record->kind == kCategory) open_.push_back(n);
}

// Pops without a look at the node, so the walk must call this for categories only: enter pushes
// nothing for an item.
void JsonLinesWriter::leave(const VisitedNode&) { open_.pop_back(); }

}  // namespace taskhist
