// export: the tree as the lossless JSON document that import reads
// (record_json.h, "taskhist help export"), as JSON Lines (json_lines.h),
// or one CSV row per item.
#include <filesystem>
#include <string>
#include <system_error>

#include "commands/commands.h"
#include "commands/shown.h"
#include "text/json_lines.h"
#include "text/json_stream.h"
#include "text/output.h"
#include "text/text_form.h"
#include "text/tool_error.h"

namespace taskhist {
namespace {

namespace fs = std::filesystem;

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

// Sends the output to `output` when one is given ("-": standard output),
// once the history is known to load; never to the history or its copy.
void open_output(const HistorySource& h, const std::string& output) {
  if (output.empty() || output == "-") return;
  for (const std::string& name : {h.path, h.path + ".bak"}) {
    std::error_code ec;
    if (output == name || fs::equivalent(fs::u8path(output), fs::u8path(name), ec)) {
      fail(kExitUsage, display_file_name(output) + ": is the history " + display_file_name(name) +
                           ", which export only reads");
    }
  }
  std::string why;
  if (!send_output_to(output, &why))
    fail(kExitUsage, display_file_name(output) + ": cannot be written: " + why);
}

}  // namespace

int run_export_json(const std::string& file, const std::string& output) {
  HistorySource h = HistorySource::find(file, false);
  open_output(h, output);
  int code = report_source(h);
  Json head = {{"format", kExportFormat}, {"version", kExportVersion}};
  JsonTreeWriter writer(head, [](const VisitedNode& n) { return record_to_json(*n.record); });
  uint64_t cuts = 0;
  walk_saved_tree(h, writer, &cuts);
  writer.finish();
  // What was cut is named; import would give back the records cut.
  return cuts > 0 ? kExitData : code;
}

int run_export_lines(const std::string& file, const std::string& output) {
  HistorySource h = HistorySource::find(file, false);
  open_output(h, output);
  int code = report_source(h);
  JsonLinesWriter writer;
  uint64_t cuts = 0;
  walk_saved_tree(h, writer, &cuts);
  return cuts > 0 ? kExitData : code;
}

int run_export_csv(const std::string& file, bool bom, const std::string& output) {
  HistorySource h = HistorySource::find(file, false);
  open_output(h, output);
  int code = report_source(h);
  CsvWriter writer(bom);
  uint64_t cuts = 0;
  walk_saved_tree(h, writer, &cuts);
  return cuts > 0 ? kExitData : code;
}

}  // namespace taskhist
