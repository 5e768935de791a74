// export (JSON or CSV) and import. The JSON form is lossless: see
// record_json.h for a node and doc/tool.md for the document.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "commands.h"
#include "input_file.h"
#include "json_stream.h"
#include "output.h"
#include "taskhistory.h"
#include "tool_error.h"

namespace taskhist {
namespace {

// Writes a history as JSON or CSV, and builds a new history from the JSON form. Both exports let
// walk_saved_tree drive a visitor that writes as it goes, and return the code report_source gave.
// The import checks the document's head before it creates the target, then Importer adds one node
// at a time, each under the id its parent was given. A bad node therefore ends the import after
// earlier nodes were added, but before the flush.
const char* const kFormatName = "taskhist-export";
constexpr int kFormatVersion = 1;

// Quotes a cell only when it holds a comma, a quote or a line break, and doubles inner quotes: a"b
// becomes "a""b".
std::string csv_cell(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// One CSV row per item: the key path, then every string field of the item.
class CsvWriter : public TreeVisitor {
 public:
  // The header uses the same field list and is_string filter as enter; change both together or the
  // columns no longer line up.
  CsvWriter() {
    std::string row = "path";
    for (const Field& f : record_fields(kItem)) {
      if (f.is_string) row += std::string(",") + f.name;
    }
    out(row + "\r\n");
  }
  void enter(const VisitedNode& n) override {
    const Record& r = *n.record;
    // A category gets no row, so one without items leaves no trace in the CSV.
    if (r.kind == kCategory) return;
    std::string row = csv_cell(key_path(*n.keys));
    for (const Field& f : record_fields(kItem)) {
      if (f.is_string) row += "," + csv_cell(display_text(field_bytes(r.data(), f), f.sort));
    }
    out(row + "\r\n");
  }
};

// nlohmann's messages start with "[json.exception.<name>] "; keep the rest.
std::string parse_message(const std::exception& e) {
  std::string m = e.what();
  size_t end = m.find("] ");
  return end == std::string::npos ? m : m.substr(end + 2);
}

// Returns a reference into doc, which must outlive it. Each contains test comes first because
// operator[] on a const object must not be given a missing key.
const Json& document_root(const Json& doc, const std::string& path) {
  if (!doc.is_object()) fail(kExitData, path + ": /: expected a JSON object");
  if (!doc.contains("format") || doc["format"] != kFormatName) {
    fail(kExitData, path + ": /format: expected \"" + std::string(kFormatName) + "\"");
  }
  if (!doc.contains("version") || doc["version"] != kFormatVersion) {
    fail(kExitData, path + ": /version: expected " + std::to_string(kFormatVersion));
  }
  if (!doc.contains("root")) fail(kExitData, path + ": /root: missing");
  return doc["root"];
}

// Adds the nodes of a JSON tree below the root through the exports.
class Importer {
 public:
  explicit Importer(const std::string& json_path) : json_path_(json_path) {}

  void run(const Json& root, NodeId root_id) {
    Record r = parse(root);
    if (r.kind != kCategory) fail(kExitData, json_path_ + ": /root/kind: the root must be a category");
    store_root(r, root_id);
    push_children(root, root_id);
    while (!stack_.empty()) step();
  }
  // Starts at 1 for the root, which run stores without passing through step.
  uint64_t categories_ = 1, items_ = 0;

 private:
  // children points into the parsed document, which must stay unchanged during the import. next is
  // the child to read next, so the current one is next - 1.
  struct Frame {
    const Json* children;
    size_t next;
    NodeId parent;
  };

  // The JSON pointer of the node being read, built only for a message (a
  // path kept per level would cost the square of the depth).
  std::string place() const {
    std::string p = "/root";
    // Frames with next at 3 and 1 give /root/children/2/children/0; an empty stack gives /root.
    for (const Frame& f : stack_) p += "/children/" + std::to_string(f.next - 1);
    return p;
  }

  Record parse(const Json& node) {
    Record r;
    try {
      // has_uid_ describes the node parsed last, so it must be used before the next parse.
      json_to_record(node, "", &r, &has_uid_);
    } catch (const ToolError& e) {
      fail(e.code(), json_path_ + ": " + place() + e.what());
    }
    return r;
  }

  void store_root(Record& r, NodeId root_id) {
    CategoryInfo current{};
    get_root_info(&current);
    // The root already exists and is updated in place; without a uid in the JSON it keeps its
    // current one.
    if (!has_uid_) {
      std::memcpy(r.category.uid, current.uid, sizeof current.uid);
      r.category.uid_len = current.uid_len;
    }
    r.category.id = root_id;
    if (update_category_info(&r.category) != 0) {
      fail(kExitUsage, json_path_ + ": /root: the library refused the root's record");
    }
  }

  void push_children(const Json& node, NodeId id) {
    auto it = node.find("children");
    // A node without children gets no frame.
    if (it == node.end() || it->empty()) return;
    stack_.push_back(Frame{&*it, 0, id});
  }

  void step() {
    Frame& f = stack_.back();
    if (f.next == f.children->size()) return stack_.pop_back();
    // next moves on before the parse, because place() counts on it for error messages.
    const Json& node = (*f.children)[f.next++];
    NodeId parent = f.parent;
    Record r = parse(node);
    NodeId id = add_node(parent, r, has_uid_);
    if (id == 0) fail(kExitUsage, json_path_ + ": " + place() + ": the library refused the node");
    (r.kind == kCategory ? categories_ : items_) += 1;
    // Pushing may reallocate stack_ and leave f dangling, so f must not be used after this.
    if (r.kind == kCategory) push_children(node, id);
  }

  std::string json_path_;
  bool has_uid_ = false;
  std::vector<Frame> stack_;
};

}  // namespace

int run_export_json(const std::string& file) {
  HistorySource h = HistorySource::find(file, true);
  int code = report_source(h);
  Json head = {{"format", kFormatName}, {"version", kFormatVersion}};
  JsonTreeWriter writer(head, [](const VisitedNode& n) { return record_to_json(*n.record); });
  walk_saved_tree(h, writer);
  writer.finish();
  return code;
}

int run_export_csv(const std::string& file) {
  HistorySource h = HistorySource::find(file, true);
  int code = report_source(h);
  CsvWriter writer;
  walk_saved_tree(h, writer);
  return code;
}

int run_import(const std::string& json_path, const std::string& file, bool force) {
  std::string text = read_whole_file(json_path);
  if (text.compare(0, 3, "\xef\xbb\xbf") == 0) text.erase(0, 3);
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    fail(kExitData, json_path + ": " + parse_message(e));
  }
  // Checked before create_new, so a wrong document fails with the target untouched.
  const Json& root = document_root(doc, json_path);
  auto h = History::create_new(file, force);
  Importer importer(json_path);
  importer.run(root, h->root());
  // Flushed before the counts are printed, so a flush that throws leaves no success message.
  h->flush();
  out("imported " + std::to_string(importer.categories_) + " categories and " +
      std::to_string(importer.items_) + " items into " + file + " and " + file + ".bak\n");
  return kExitOk;
}

}  // namespace taskhist
