// export: the tree as the lossless JSON document that import reads
// (record_json.h, doc/tool.md), or one CSV row per item.
#include <string>

#include "commands.h"
#include "json_stream.h"
#include "output.h"
#include "text_form.h"

namespace taskhist {
namespace {

// A cell as CSV: quoted when it holds a comma, quote or line end; a cell
// that a spreadsheet would run as a formula (it begins with =, +, -, @, a
// tab or CR) is quoted with an apostrophe before its text, so that it shows
// as text.
std::string csv_cell(const std::string& s) {
  bool formula = !s.empty() && std::string("=+-@\t\r").find(s[0]) != std::string::npos;
  if (!formula && s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = formula ? "\"'" : "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// One CSV row per item: the key path, then every string field of the item.
class CsvWriter : public TreeVisitor {
 public:
  explicit CsvWriter(bool bom) {
    std::string row = bom ? "\xef\xbb\xbfpath" : "path";
    for (const Field& f : record_fields(kItem)) {
      if (f.is_string) row += std::string(",") + f.name;
    }
    out(row + "\r\n");
  }
  void enter(const VisitedNode& n) override {
    const Record& r = *n.record;
    if (r.kind == kCategory) return;
    std::string row = csv_cell(key_path(*n.keys));
    for (const Field& f : record_fields(kItem)) {
      if (f.is_string) row += "," + csv_cell(display_text(field_bytes(r.data(), f), f.sort));
    }
    out(row + "\r\n");
  }
};

}  // namespace

int run_export_json(const std::string& file) {
  HistorySource h = HistorySource::find(file, false);
  int code = report_source(h);
  Json head = {{"format", kExportFormat}, {"version", kExportVersion}};
  JsonTreeWriter writer(head, [](const VisitedNode& n) { return record_to_json(*n.record); });
  walk_saved_tree(h, writer);
  writer.finish();
  return code;
}

int run_export_csv(const std::string& file, bool bom) {
  HistorySource h = HistorySource::find(file, false);
  int code = report_source(h);
  CsvWriter writer(bom);
  walk_saved_tree(h, writer);
  return code;
}

}  // namespace taskhist
