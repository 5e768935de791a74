// import of JSON Lines; see import_lines.h.
#include "commands/import_lines.h"

#include <cstring>
#include <new>
#include <set>
#include <unordered_map>

#include "reading/history.h"
#include "text/json_lines.h"
#include "text/progress.h"
#include "text/record_json.h"
#include "text/text_form.h"
#include "text/tool_error.h"

namespace taskhist {
namespace {

// nlohmann's messages start with "[json.exception.<name>] "; keep the rest.
std::string reader_message(const std::exception& e) {
  std::string m = e.what();
  size_t end = m.find("] ");
  // Only the first "] " ends the prefix, so a later one inside the message stays. A message
  // without it is given whole.
  return end == std::string::npos ? m : m.substr(end + 2);
}

// An empty line is blank too, since nothing is found in it. "\r" counts as a space, so the empty
// lines of a document with CRLF line ends are skipped as well.
bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

// Takes the lines in a fixed order kept by two flags: until head_done_ a line must be the head,
// until root_done_ the next one is the root's record, and each later one is a node below a
// category already taken. Serves one document, as the counts, flags and map are not reset; it
// keeps a reference to the source, which must outlive it.
class LinesImporter {
 public:
  LinesImporter(const std::string& name, NodeId root, ByteSource& source, uint64_t size)
      : name_(name),
        root_(root),
        source_(source),
        size_(size),
        progress_("importing " + name, "nodes") {}

  // Blank lines are skipped but still counted in line_no_, so that messages give the number an
  // editor shows. A source that ends before the head or before the root's line is refused after
  // the loop, as no line is left to report it.
  ImportCounts run() {
    std::string line;
    bool too_long = false;
    while (source_.read_line(&line, kMaxJsonLine, &too_long)) {
      ++line_no_;
      if (too_long) {
        refuse("", "longer than " + std::to_string(kMaxJsonLine) + " bytes");
      }
      if (blank(line)) continue;
      Json v = parse(line);
      if (!head_done_) {
        take_head(v);
      } else {
        take_node(v);
      }
      // The share read is measured in bytes of the source, not in nodes, whose total is unknown
      // until the end; -1 is passed when the size is not known, which also avoids dividing by 0.
      progress_.update(counts_.categories + counts_.items,
                       size_ > 0 ? static_cast<double>(source_.consumed()) / size_ : -1);
    }
    if (!head_done_) fail(kExitData, name_ + ": no lines");
    if (!root_done_)
      fail(kExitData, name_ + ": line " + std::to_string(line_no_ + 1) +
                          ": missing (the root's line follows the first line)");
    progress_.done();
    return counts_;
  }

 private:
  // Names the line counted last, so it is right only while that line is being worked on. An empty
  // place leaves out the "place: " part.
  [[noreturn]] void refuse(const std::string& place, const std::string& what) {
    fail(kExitData, name_ + ": line " + std::to_string(line_no_) + ": " +
                        (place.empty() ? "" : place + ": ") + what);
  }

  // The line as one JSON object, each member given once.
  Json parse(const std::string& line) {
    // nlohmann's parser silently keeps one value of a repeated member, so the keys are watched
    // while it parses. Depth 1 is the line's own object: {"n":1,"n":2} is noticed, a repeat within
    // a nested object is not. The callback only remembers the first repeat and returns true, so a
    // syntax error further on is reported instead of it.
    std::set<std::string> seen;
    std::string twice;
    auto once = [&](int depth, Json::parse_event_t event, Json& parsed) {
      if (depth == 1 && event == Json::parse_event_t::key && twice.empty() &&
          !seen.insert(parsed.get<std::string>()).second) {
        twice = parsed.get<std::string>();
      }
      return true;
    };
    Json v;
    try {
      v = Json::parse(line, once);
    } catch (const Json::parse_error& e) {
      refuse("", display_input_text(reader_message(e)));
    }
    if (!twice.empty()) refuse("/" + pointer_token(twice), "given twice");
    if (!v.is_object()) refuse("", "expected a JSON object");
    return v;
  }

  // A wrong type compares unequal and is refused like a wrong value. An unknown member is refused
  // rather than passed over.
  void take_head(const Json& v) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "format") {
        if (*it != kLinesFormat)
          refuse("/format", "expected \"" + std::string(kLinesFormat) + "\"");
      } else if (it.key() == "version") {
        if (*it != kLinesVersion) refuse("/version", "expected " + std::to_string(kLinesVersion));
      } else {
        refuse("/" + pointer_token(it.key()), "no such member of the first line");
      }
    }
    if (!v.contains("format")) refuse("/format", "missing");
    if (!v.contains("version")) refuse("/version", "missing");
    head_done_ = true;
  }

  // A member that must be a whole number.
  uint64_t number(const Json& v, const char* member) {
    // The parser stores plain digits as unsigned, but -0 as a signed 0, which the second test lets
    // through. 3.0 and numbers beyond 64 bits are stored as floating point and so are refused.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
      refuse(std::string("/") + member, "expected a whole number");
    }
    return v.get<uint64_t>();
  }

  // Takes its own copy of the line's object because it removes "n" and "parent" from it: they link
  // the lines to each other and are no part of the record that json_to_record reads from the rest.
  void take_node(Json v) {
    bool has_n = false, has_parent = false;
    uint64_t n = 0, parent = 0;
    if (auto it = v.find("n"); it != v.end()) {
      n = number(*it, "n");
      has_n = true;
      v.erase(it);
    }
    if (auto it = v.find("parent"); it != v.end()) {
      parent = number(*it, "parent");
      has_parent = true;
      v.erase(it);
    }
    Record r;
    bool has_uid = false;
    try {
      json_to_record(v, "", &r, &has_uid);
    } catch (const ToolError& e) {
      // json_to_record's messages begin with the place ("/text3: ...").
      fail(e.code(), name_ + ": line " + std::to_string(line_no_) + ": " + e.what());
    }
    if (r.kind == kCategory && v.contains("children")) {
      refuse("/children", "no children here: a node names its parent");
    }
    const std::string where = name_ + ": line " + std::to_string(line_no_);
    NodeId id = 0;
    if (!root_done_) {
      if (has_parent) refuse("/parent", "the root's line has no parent");
      if (r.kind != kCategory) refuse("/kind", "the root must be a category");
      // The update is given a whole record, so a root's line without a uid gets the uid that the
      // history's root has now.
      if (!has_uid) {
        CategoryInfo current{};
        get_root_info(&current);
        std::memcpy(r.category.uid, current.uid, sizeof current.uid);
        r.category.uid_len = current.uid_len;
      }
      // The root exists before the import, so its line updates that node instead of adding one.
      r.category.id = root_;
      int32_t rc = update_category_info(&r.category);
      if (rc != 0) fail_library(rc, where);
      id = root_;
      root_done_ = true;
    } else {
      if (!has_parent) refuse("/parent", "missing (only the root's line has none)");
      // Only categories are entered in the map, and only once they are added, so a parent that is
      // an item, comes later or had no "n" is not found here.
      auto p = categories_.find(parent);
      if (p == categories_.end()) {
        refuse("/parent",
               std::to_string(parent) + " is not the n of a category on an earlier line");
      }
      int32_t rc = 0;
      id = add_node(p->second, r, has_uid, &rc);
      if (id == 0) fail_library(rc, where);
    }
    if (r.kind == kCategory) {
      ++counts_.categories;
      // The root's "n" is entered as well, for its children to name: after a root with "n":1, a
      // line with "parent":1 goes directly below it. A category may lack "n", but then no line can
      // name it as parent. The "n" of an item is checked to be a number and then dropped, so it
      // may repeat.
      if (has_n && !categories_.emplace(n, id).second) {
        refuse("/n", std::to_string(n) + " is the n of an earlier category too");
      }
    } else {
      ++counts_.items;
    }
  }

  std::string name_;
  NodeId root_;
  ByteSource& source_;
  uint64_t size_;
  Progress progress_;
  uint64_t line_no_ = 0;
  bool head_done_ = false, root_done_ = false;
  ImportCounts counts_;
  std::unordered_map<uint64_t, NodeId> categories_;  // by n: the node it was added as
};

}  // namespace

// Looks only at the bytes read ahead, past leading blank lines. Parsing without exceptions gives a
// discarded value for bad text, which is no object: a document spread over several lines, whose
// first line is just "{", gives false, and so does a first line cut off by the end of those bytes.
bool starts_json_lines(ByteSource& source) {
  std::string_view ahead = source.ahead();
  size_t start = ahead.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return false;
  size_t end = ahead.find('\n', start);
  if (end == std::string_view::npos) end = ahead.size();
  Json v = Json::parse(ahead.substr(start, end - start), nullptr, false);
  if (!v.is_object()) return false;
  auto format = v.find("format");
  return format != v.end() && *format == kLinesFormat;
}

ImportCounts import_json_lines(const std::string& name, NodeId root, ByteSource& source,
                               uint64_t size) {
  LinesImporter importer(name, root, source, size);
  // A ToolError passes through as it is; running out of memory becomes one that names the
  // document.
  try {
    return importer.run();
  } catch (const std::bad_alloc&) {
    fail(kExitNoMemory, name + ": out of memory while reading it");
  }
}

}  // namespace taskhist
