// import: a history file and its copy from the JSON document that export
// writes (record_json.h for a node and the document, doc/tool.md), or from
// the JSON Lines of export --lines (import_lines.h).
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>

#include "commands/commands.h"
#include "commands/import_lines.h"
#include "commands/shown.h"
#include "platform/sys.h"
#include "reading/byte_source.h"
#include "reading/history.h"
#include "reading/input_file.h"
#include "reading/library.h"
#include "text/output.h"
#include "text/progress.h"
#include "text/record_json.h"
#include "text/tool_error.h"

namespace taskhist {
namespace {

// nlohmann's messages start with "[json.exception.<name>] "; keep the rest.
std::string parse_message(const std::exception& e) {
  std::string m = e.what();
  size_t end = m.find("] ");
  return end == std::string::npos ? m : m.substr(end + 2);
}

// An input iterator over a ByteSource, for nlohmann's reader; the end is
// the iterator without a source.
class SourceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;
  explicit SourceIterator(ByteSource* s = nullptr) : s_(s) {}
  char operator*() const { return s_->peek(); }
  SourceIterator& operator++() {
    s_->advance();
    return *this;
  }
  bool operator==(const SourceIterator& o) const { return done() == o.done(); }
  bool operator!=(const SourceIterator& o) const { return done() != o.done(); }

 private:
  bool done() const { return s_ == nullptr || s_->at_end(); }
  ByteSource* s_;
};

// Reads an export document event by event (SAX) and adds each node through
// the exports as soon as its place in the tree is known, so that memory
// holds the library's tree and the open nodes only, never the document. A
// node is added when its object ends, or, when "children" comes first,
// with a bare record that its object's end then replaces. Nothing is
// written to a file here; the caller flushes when the whole document fit.
class Importer {
 public:
  // `size`: the document's size in bytes, 0 when not known.
  Importer(const std::string& name, NodeId root, ByteSource& source, uint64_t size)
      : name_(name),
        root_id_(root),
        progress_("importing " + name, "nodes"),
        source_(source),
        size_(size) {}

  uint64_t categories_ = 0, items_ = 0;

  void finish() {
    check_format(true);
    if (!root_done_) fail(kExitData, name_ + ": /root: missing");
    progress_.done();
  }

  // ---- the SAX interface ----
  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool b) { return scalar(Json(b)); }
  bool number_integer(Json::number_integer_t n) { return scalar(Json(n)); }
  bool number_unsigned(Json::number_unsigned_t n) { return scalar(Json(n)); }
  bool number_float(Json::number_float_t d, const std::string&) { return scalar(Json(d)); }
  bool string(std::string& t) { return scalar(Json(std::move(t))); }
  bool binary(Json::binary_t& b) { return scalar(Json(b)); }

  bool start_object(std::size_t) {
    if (!open_.empty()) return open_value(Json::object());
    if (frames_.empty()) {
      if (document_started_) fail(kExitData, name_ + ": more than one document");
      document_started_ = true;
      frames_.push_back(Frame(Ctx::kDocument));
      return true;
    }
    Frame& f = frames_.back();
    if (f.ctx == Ctx::kDocument && f.key == "root") {
      if (root_done_) fail(kExitData, name_ + ": /root: given twice");
      check_format(false);
      Frame root(Ctx::kNode);
      root.id = root_id_;
      root.added = true;
      frames_.push_back(std::move(root));
      return true;
    }
    if (f.ctx == Ctx::kChildren) {
      ++f.index;
      frames_.push_back(Frame(Ctx::kNode));
      return true;
    }
    return open_value(Json::object());
  }

  bool key(std::string& k) {
    if (!open_.empty()) {
      key_of_open_.back() = k;
      return true;
    }
    Frame& f = frames_.back();
    if (f.ctx == Ctx::kNode && k == "children") {
      if (f.children_seen) refuse(place() + "/children", "given twice");
      f.children_seen = true;
      auto kind = f.members.find("kind");
      if (kind != f.members.end() && *kind == "item") {
        refuse(place() + "/children", "an item has no children");
      }
      if (!f.added) add_bare(f);
    } else if (f.ctx == Ctx::kNode && f.members.contains(k)) {
      refuse(place() + "/" + pointer_token(k), "given twice");
    }
    f.key = k;
    return true;
  }

  bool end_object() {
    if (!open_.empty()) return close_value();
    Frame& f = frames_.back();
    if (f.ctx == Ctx::kNode) {
      end_node();
      frames_.pop_back();
      return true;
    }
    frames_.pop_back();  // the document
    return true;
  }

  bool start_array(std::size_t) {
    if (!open_.empty()) return open_value(Json::array());
    if (frames_.empty()) fail(kExitData, name_ + ": /: expected a JSON object");
    Frame& f = frames_.back();
    if (f.ctx == Ctx::kNode && f.key == "children") {
      Frame c(Ctx::kChildren);
      c.id = f.id;
      frames_.push_back(std::move(c));
      return true;
    }
    if (f.ctx == Ctx::kChildren)
      refuse(place() + "/children/" + std::to_string(f.index), "expected a node object");
    return open_value(Json::array());
  }

  bool end_array() {
    if (!open_.empty()) return close_value();
    frames_.pop_back();  // a children array
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    fail(kExitData, name_ + ": " + display_input_text(parse_message(e)));
  }

 private:
  enum class Ctx { kDocument, kNode, kChildren };
  struct Frame {
    explicit Frame(Ctx c) : ctx(c) {}
    Ctx ctx;
    std::string key;                // the member being read (document, node)
    Json members = Json::object();  // node: its members so far, without children
    NodeId id = 0;                  // node: once added; children: the parent
    bool added = false;             // node: added already (the root, or children came first)
    bool children_seen = false;
    CategoryInfo bare{};  // node added bare: the record it got (its fresh uid)
    size_t index = 0;     // children: how many elements began
  };

  // The JSON pointer of the node being read, built only for a message (a
  // path kept per level would cost the square of the depth).
  // Of the innermost node; an open children array below it is left out.
  std::string place() const {
    std::string p;
    for (size_t i = 0; i < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      if (f.ctx == Ctx::kDocument) p = "/root";
      if (f.ctx == Ctx::kChildren && i + 1 < frames_.size()) {
        p += "/children/" + std::to_string(f.index - 1);
      }
    }
    return p;
  }

  [[noreturn]] void refuse(const std::string& where, const std::string& what) {
    fail(kExitData, name_ + ": " + where + ": " + what);
  }

  // Refuses a format or version other than this one; with `final` also
  // one that was not given (a member may come after "root").
  void check_format(bool final) {
    auto format = document_.find("format");
    auto version = document_.find("version");
    if (format != document_.end() ? *format != kExportFormat : final) {
      fail(kExitData, name_ + ": /format: expected \"" + std::string(kExportFormat) + "\"");
    }
    if (version != document_.end() ? *version != kExportVersion : final) {
      fail(kExitData, name_ + ": /version: expected " + std::to_string(kExportVersion));
    }
  }

  // A scalar, or the start of a nested value, inside a member.
  bool scalar(Json v) {
    if (!open_.empty()) return put(std::move(v));
    if (frames_.empty()) fail(kExitData, name_ + ": /: expected a JSON object");
    Frame& f = frames_.back();
    if (f.ctx == Ctx::kChildren) {
      refuse(place() + "/children/" + std::to_string(f.index), "expected a node object");
    }
    if (f.ctx == Ctx::kNode && f.key == "children")
      refuse(place() + "/children", "expected an array of nodes");
    deliver(f, std::move(v));
    return true;
  }

  void deliver(Frame& f, Json v) {
    if (f.ctx == Ctx::kDocument) {
      if (f.key != "root")
        document_[f.key] = std::move(v);
      else
        fail(kExitData, name_ + ": /root: expected a node object");
      return;
    }
    f.members[f.key] = std::move(v);
  }

  bool open_value(Json v) {
    if (open_.empty()) {
      value_ = std::move(v);
      open_.push_back(&value_);
    } else {
      Json* top = open_.back();
      Json* child = top->is_array() ? &(top->emplace_back(std::move(v)))
                                    : &((*top)[key_of_open_.back()] = std::move(v));
      open_.push_back(child);
    }
    key_of_open_.emplace_back();
    return true;
  }

  bool put(Json v) {
    Json* top = open_.back();
    if (top->is_array())
      top->push_back(std::move(v));
    else
      (*top)[key_of_open_.back()] = std::move(v);
    return true;
  }

  bool close_value() {
    open_.pop_back();
    key_of_open_.pop_back();
    if (open_.empty()) deliver(frames_.back(), std::move(value_));
    return true;
  }

  Record parse(const Frame& f, bool* has_uid) {
    Record r;
    try {
      json_to_record(f.members, "", &r, has_uid);
    } catch (const ToolError& e) {
      fail(e.code(), name_ + ": " + place() + e.what());
    }
    return r;
  }

  // Adds a category with an empty record, to take the children that come
  // before the node's own fields.
  void add_bare(Frame& f) {
    const Frame& parent = frames_[frames_.size() - 2];
    int32_t rc = add_category_to_category(parent.id, &f.bare);
    if (rc != 0) fail_library(rc, name_ + ": " + place());
    f.id = f.bare.id;
    f.added = true;
  }

  void end_node() {
    Frame& f = frames_.back();
    bool has_uid = false;
    Record r = parse(f, &has_uid);
    bool root = frames_.size() == 2;
    if (f.children_seen && r.kind != kCategory)
      refuse(place() + "/children", "an item has no children");
    if (root && r.kind != kCategory) refuse("/root/kind", "the root must be a category");
    if (!f.added) {
      const Frame& parent = frames_[frames_.size() - 2];
      int32_t rc = 0;
      if (add_node(parent.id, r, has_uid, &rc) == 0) fail_library(rc, name_ + ": " + place());
    } else {
      if (!has_uid) keep_uid(f, &r.category, root);
      r.category.id = f.id;
      int32_t rc = update_category_info(&r.category);
      if (rc != 0) fail_library(rc, name_ + ": " + place());
    }
    if (root) root_done_ = true;
    (r.kind == kCategory ? categories_ : items_) += 1;
    progress_.update(categories_ + items_,
                     size_ > 0 ? static_cast<double>(source_.consumed()) / size_ : -1);
  }

  // A node without "uid" keeps the one it has: the root its current one, a
  // node added bare the fresh one the add gave it.
  void keep_uid(const Frame& f, CategoryInfo* c, bool root) {
    CategoryInfo current{};
    if (root) get_root_info(&current);
    const CategoryInfo& from = root ? current : f.bare;
    std::memcpy(c->uid, from.uid, sizeof from.uid);
    c->uid_len = from.uid_len;
  }

  std::string name_;
  NodeId root_id_;
  Progress progress_;
  ByteSource& source_;
  uint64_t size_;
  std::vector<Frame> frames_;
  Json document_ = Json::object();  // the document's members other than root
  Json value_;                      // a member's value being built
  std::vector<Json*> open_;         // its open objects and arrays
  std::vector<std::string> key_of_open_;
  bool document_started_ = false, root_done_ = false;
};

}  // namespace

int run_import(const std::string& json_path, const std::string& file, bool force) {
  if (what_file_looks_like(json_path) == FileLooks::kHistory) {
    fail(kExitUsage, json_path +
                         ": is a history file, not a JSON document (the document comes "
                         "first: taskhist import JSON FILE)");
  }
  InputStream input(json_path);
  std::FILE* in = input.get();
  std::string name = input_name(json_path);
  auto h = History::create_new(file, force);
  ByteSource source(in);
  uint64_t size = 0;
  if (in == stdin || !file_length(in, &size)) size = 0;
  if (starts_json_lines(source)) {
    ImportCounts counts = import_json_lines(name, h->root(), source, size);
    bool failed = source.failed();
    input.close();
    if (failed) fail(kExitUsage, name + ": read error");
    h->flush();
    out("imported " + plural(counts.categories, "category", "categories") + " and " +
        plural(counts.items, "item", "items") + " into " + file + " and " + file + ".bak\n");
    return kExitOk;
  }
  Importer importer(name, h->root(), source, size);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(SourceIterator(&source), SourceIterator(), &importer);
  } catch (const std::bad_alloc&) {
    // A value too long to hold (the reader keeps each string whole), or
    // the tree outgrew memory in the tool rather than in the library.
    fail(kExitNoMemory, name + ": out of memory while reading it");
  }
  bool read_failed = source.failed();
  input.close();
  if (read_failed) fail(kExitUsage, name + ": read error");
  if (!parsed) fail(kExitData, name + ": not a JSON document");
  importer.finish();
  h->flush();
  out("imported " + plural(importer.categories_, "category", "categories") + " and " +
      plural(importer.items_, "item", "items") + " into " + file + " and " + file + ".bak\n");
  report_kept_aside(*h);
  return kExitOk;
}

}  // namespace taskhist
