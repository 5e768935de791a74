// The reading commands: show (outline or JSON), stat and find. They never
// open the history through init: they scan its files with the loader's
// own pass (HistorySource::find, under the history's lock held shared)
// and walk the tree that loading the file builds (walk_saved_tree).
#include <algorithm>
#include <cstdio>

#include "commands/commands.h"
#include "commands/shown.h"
#include "platform/textconv.h"
#include "reading/file_report.h"
#include "reading/library.h"
#include "text/json_stream.h"
#include "text/output.h"
#include "text/record_json.h"
#include "text/tool_error.h"

namespace taskhist {
namespace {

std::string number(uint64_t n) { return std::to_string(n); }

// The heading names loaded_path, the file the tree came from, so when the copy stands in for FILE
// the line says FILE.bak. The note on conversion depends on current_version() alone.
std::string format_line(const HistorySource& h) {
  const FileScan& s = h.scan;
  std::string line = shown_path(h.loaded_path) + ": format " + version_text(s.major(), s.minor());
  if (!s.current_version()) line += " (older format, converted in memory on loading)";
  return line;
}

// The members of a node in show --json: display strings, counts for a
// category, the texts for an item.
Json shown_object(const VisitedNode& n) {
  const Record& r = *n.record;
  Json o = Json::object();
  o["kind"] = kind_name(r.kind);
  // First pass, over the fields of the node's own kind: strings go in through display_text with
  // the field's sort, and a category's number fields give their word 0. An item's number fields
  // are passed over here; those to be shown come from shown_words() below.
  for (const Field& f : record_fields(r.kind)) {
    if (f.is_string)
      o[f.name] = display_text(field_bytes(r.data(), f), f.sort);
    else if (r.kind == kCategory)
      o[f.name] = field_word(r.data(), f, 0);
  }
  // A category ends here. Its two counts come from the visited node, not from its record, and the
  // words read below are taken from items alone.
  if (r.kind == kCategory) {
    o["sub_category_count"] = n.sub_category_count;
    o["item_count"] = n.item_count;
    return o;
  }
  // A field of one word becomes a plain number and a longer one an array with one number a word,
  // so the shape in the JSON follows from the field's width: block1, seven numbers, is an array of
  // seven.
  for (const Field* f : shown_words()) {
    if (f->words == 1) {
      o[f->name] = field_word(r.data(), *f, 0);
      continue;
    }
    Json words = Json::array();
    for (uint32_t i = 0; i < f->words; ++i) words.push_back(field_word(r.data(), *f, i));
    o[f->name] = std::move(words);
  }
  return o;
}

// Counts and sizes for stat.
class Stats : public TreeVisitor {
 public:
  // Each visited node adds its packed size to one of two tallies, by kind. Items of 231, 233 and
  // 239 bytes leave count 3, bytes 703, min 231 and max 239.
  void enter(const VisitedNode& n) override {
    const Record& r = *n.record;
    Kind& k = r.kind == kCategory ? cats_ : items_;
    uint64_t size = th::packed_size_of(r.kind, r.data());
    k.count += 1;
    k.bytes += size;
    k.min = std::min(k.min, size);
    k.max = std::max(k.max, size);
    // The type is spelled out because std::max wants both arguments of one type, and n.depth need
    // not be a uint64_t.
    depth_ = std::max<uint64_t>(depth_, n.depth);
  }

  void print() const {
    out("nodes:    " + number(cats_.count + items_.count) + " (" +
        plural(cats_.count, "category", "categories") + ", " +
        plural(items_.count, "item", "items") + ")\n");
    out("depth:    " + number(depth_) + " (the root's children are at depth 1)\n");
    print_kind("category records", cats_);
    print_kind("item records", items_);
    out("as saved: " + number(saved_size()) + " bytes (" + number(th::kHeaderBlockSize) +
        " header + " + number(th::kNodeLineSize) + " per node line + packed records)\n");
  }

  // Like print, this gives whole figures only after the walk is over. The members go straight into
  // the caller's object, so in stat --json they stand at the top level.
  void add_to(Json& j) const {
    j["nodes"] = cats_.count + items_.count;
    j["categories"] = cats_.count;
    j["items"] = items_.count;
    j["depth"] = depth_;
    j["category_records"] = kind_json(cats_);
    j["item_records"] = kind_json(items_);
    j["saved_size"] = saved_size();
  }

 private:
  // min starts at the largest value so that the first size seen replaces it. While count is 0, min
  // still holds that start value and there is no mean, so print_kind and kind_json look at count
  // first.
  struct Kind {
    uint64_t count = 0, bytes = 0, min = UINT64_MAX, max = 0;
  };

  // Reckoned from the tallies of the walked tree, not read from a file's size. With the sample in
  // stat's help: 50 + 36 * 11 + 517 + 703 = 1666 bytes.
  uint64_t saved_size() const {
    return th::kHeaderBlockSize + th::kNodeLineSize * (cats_.count + items_.count) + cats_.bytes +
           items_.bytes;
  }

  // Needs a count above 0; both callers return earlier otherwise. The cast comes before the
  // division so that the fraction is kept: 517 bytes in 8 records give 64.625, printed as 64.6.
  static double mean(const Kind& k) { return static_cast<double>(k.bytes) / k.count; }

  static void print_kind(const char* what, const Kind& k) {
    if (k.count == 0) return out(std::string(what) + ": none\n");
    // 32 characters are enough: the largest uint64_t has 20 digits, and the point, one decimal and
    // the end byte make 23.
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", mean(k));
    out(std::string(what) + ": " + number(k.bytes) + " packed bytes, min " + number(k.min) +
        ", mean " + text + ", max " + number(k.max) + "\n");
  }

  static Json kind_json(const Kind& k) {
    // Without records, min, mean and max are left out and not set to 0, so a reader of the JSON
    // must expect them to be absent.
    if (k.count == 0) return Json{{"bytes", 0}};
    return Json{{"bytes", k.bytes}, {"min", k.min}, {"mean", mean(k)}, {"max", k.max}};
  }

  Kind cats_, items_;
  uint64_t depth_ = 0;
};

// What stat says of one of the two files.
struct FileFacts {
  std::string path;
  // Filled only when no scan was handed in; otherwise it stays an empty FileScan. Read the facts
  // through s(), which picks the right one of the two.
  FileScan scan;
  // `known`: the scan of `p` made already, when there is one.
  FileFacts(const std::string& p, const FileScan* known)
      : path(p), scan(known != nullptr ? FileScan{} : scan_file(p, false)), known_(known) {}
  const FileScan& s() const { return known_ != nullptr ? *known_ : scan; }

  std::string line(const char* label) const {
    const std::string name = shown_path(path);
    if (!s().exists) return std::string(label) + name + ": missing\n";
    // loaded_whole() is asked first, so "loads in part" is left for a file whose result is kLoaded
    // although it does not load whole.
    std::string state = s().loaded_whole()                 ? "loads"
                        : s().load_result() == th::kLoaded ? "loads in part"
                                                           : "does not load";
    return std::string(label) + name + ": " + number(s().pass.file_size) + " bytes, format " +
           version_text(s().major(), s().minor()) + ", " + state + "\n";
  }

  Json json() const {
    Json j = {{"path", shown_path(path)}, {"exists", s().exists}};
    // For a missing file the object ends after path and exists: there is no size, format or save
    // count to give.
    if (!s().exists) return j;
    j["size"] = s().pass.file_size;
    j["format"] = version_text(s().major(), s().minor());
    j["loads"] = s().load_result() == th::kLoaded;
    j["loads_whole"] = s().loaded_whole();
    j["save_count"] = save_count_json(s());
    return j;
  }

 private:
  // Not owned, and null when this object made its own scan. In run_stat it points to h.scan, so
  // the HistorySource has to outlive the FileFacts.
  const FileScan* known_;
};

// find: the items with a string field (other than uid) that holds one of
// the needles.
class Finder : public TreeVisitor {
 public:
  explicit Finder(std::vector<std::string> needles) : needles_(std::move(needles)) {}

  // Matching fields are gathered first and the item's heading is printed only when there are some:
  // an item that matches in three fields gives one heading, three lines and a count of one.
  void enter(const VisitedNode& n) override {
    const Record& r = *n.record;
    if (r.kind == kCategory) return;
    std::string lines;
    for (const Field& f : record_fields(kItem)) {
      if (!f.is_string || std::string(f.name) == "uid") continue;
      // The search runs over the stored bytes and decoding comes only for the print, so how a
      // field is decoded has no bearing on whether it matches.
      std::string_view bytes = field_bytes(r.data(), f);
      if (!holds_needle(bytes)) continue;
      lines += "  " + std::string(f.name) + ": " + display_text(bytes, f.sort) + "\n";
    }
    if (lines.empty()) return;
    ++found_;
    out(key_path(*n.keys) + ": item " + shown_field(r, "uid") + "\n" + lines);
  }
  uint64_t found_ = 0;

 private:
  bool holds_needle(std::string_view bytes) const {
    for (const std::string& needle : needles_) {
      if (bytes.find(needle) != std::string_view::npos) return true;
    }
    return false;
  }
  std::vector<std::string> needles_;
};

}  // namespace

int run_show(const std::string& file, bool json) {
  HistorySource h = HistorySource::find(file, false);
  // The code of report_source is carried to the end of the command: a tree can be printed in full
  // and the exit status still tell of a problem with the data.
  int code = report_source(h);
  if (json) {
    const FileScan& s = h.scan;
    Json head = {{"file", shown_path(h.path)},
                 {"loaded", shown_path(h.loaded_path)},
                 {"format", version_text(s.major(), s.minor())}};
    JsonTreeWriter writer(head, shown_object);
    walk_saved_tree(h, writer);
    writer.finish();
    return code;
  }
  out(format_line(h) + "\n");
  Outline outline;
  walk_saved_tree(h, outline);
  out(plural(outline.categories_, "category", "categories") + ", " +
      plural(outline.items_, "item", "items") + "\n");
  return code;
}

int run_stat(const std::string& file, bool json) {
  HistorySource h = HistorySource::find(file, false);
  int code = report_source(h);
  // h.scan belongs to whichever file was loaded, so it is reused for that file and the other one
  // is scanned anew. When the copy was loaded, null is passed here and FILE gets a scan of its
  // own.
  FileFacts main(h.path, h.loaded_copy() ? nullptr : &h.scan);
  // Standard input has no copy.
  const bool copy_known = !h.from_standard_input();
  // With standard input h.scan is handed in just to keep the constructor from scanning a file; the
  // object is then left alone, since its uses below depend on copy_known.
  FileFacts copy(h.path + ".bak", h.loaded_copy() || !copy_known ? &h.scan : nullptr);
  Stats stats;
  walk_saved_tree(h, stats);
  // Which file init loads and why, and the kept files: only a history of
  // two files by name has them.
  InitFacts init;
  std::vector<KeptFile> kept;
  if (copy_known) {
    init = init_facts(main.s(), copy.s());
    kept = find_kept_files(h.path);
  }
  if (json) {
    Json files = Json::array({main.json()});
    if (copy_known) files.push_back(copy.json());
    Json j = {{"file", shown_path(h.path)},
              {"loaded", shown_path(h.loaded_path)},
              {"format", version_text(h.scan.major(), h.scan.minor())},
              {"files", files}};
    if (copy_known) {
      add_init_json(j, main.s(), copy.s(), init);
      // Set before the loop so that a history without kept files has an empty array; for standard
      // input the member is absent.
      j["kept_files"] = Json::array();
      for (const KeptFile& k : kept) j["kept_files"].push_back(kept_file_json(k));
    }
    stats.add_to(j);
    out(j.dump(2) + "\n");
    return code;
  }
  out(format_line(h) + "\n");
  out(main.line("file:     "));
  if (copy_known) out(copy.line("copy:     "));
  if (copy_known) {
    out("saves:    " + shown_path(main.path) + ": " + save_count_text(main.s()) + "; " +
        shown_path(copy.path) + ": " + save_count_text(copy.s()) + "\n");
    out("choice:   " + init_choice_text(main.s(), copy.s(), init) + "\n");
    for (const KeptFile& k : kept) out("kept:     " + kept_file_text(k) + "\n");
  } else {
    out("saves:    " + shown_path(h.path) + ": " + save_count_text(h.scan) + "\n");
  }
  stats.print();
  return code;
}

int run_find(const std::string& file, const std::string& text) {
  // An empty text is found at position 0 of any field, so it would match items for no reason; it
  // is refused before a file is read.
  if (text.empty()) fail(kExitUsage, "TEXT must not be empty");
  std::vector<std::string> needles{text};
  std::string gbk;
  // ASCII has the same bytes in GBK, so "setup" leaves one needle, while a Chinese word adds its
  // GBK form as a second. A text that does not convert is looked for as given.
  if (utf8_to_gbk(text, &gbk) && gbk != text) needles.push_back(gbk);
  HistorySource h = HistorySource::find(file, false);
  int code = report_source(h);
  Finder finder(needles);
  walk_saved_tree(h, finder);
  out(plural(finder.found_, "item matches", "items match") + "\n");
  // As grep: 1 when nothing matched (a problem with the data outranks it).
  return code != kExitOk || finder.found_ != 0 ? code : kExitData;
}

}  // namespace taskhist
