// What the commands show of a history; see shown.h.
#include "commands/shown.h"

#include "text/output.h"
#include "text/text_form.h"
#include "text/tool_error.h"

namespace taskhist {

// Built on the first call and then shared, so the reference stays valid. The order here is the
// order in which the outline prints the fields.
const std::vector<const Field*>& shown_words() {
  static const std::vector<const Field*> fields{find_field(kItem, "value1"),
                                                find_field(kItem, "block1")};
  return fields;
}

// `field` must name a field that records of this kind have. It is looked up by the record's kind,
// so one name such as "uid" serves both categories and items.
std::string shown_field(const Record& record, const char* field) {
  const Field* f = find_field(record.kind, field);
  return display_text(field_bytes(record.data(), *f), f->sort);
}

std::string shown_path(const std::string& path) { return display_file_name(path); }

std::string key_path(const std::vector<std::string>& keys) {
  std::string path;
  for (const std::string& key : keys) {
    std::string shown = display_text(key, TextSort::EightBit);
    std::string escaped;
    // Escaped after display_text, so that each "/" left in the path separates two keys: the keys
    // "a/b" and "c" give /a\x2fb/c.
    for (char c : shown) escaped += c == '/' ? std::string("\\x2f") : std::string(1, c);
    path += "/" + escaped;
  }
  return path.empty() ? "/" : path;
}

// A category takes one line, with the numbers of its direct children as the walk gives them; an
// item takes its own line and then one for each field that has something to show, a step deeper.
void Outline::enter(const VisitedNode& n) {
  const Record& r = *n.record;
  std::string pre = indent(n.depth) + depth_mark(n.depth);
  if (r.kind == kCategory) {
    ++categories_;
    out(pre + shown_field(r, "name") + " [" + shown_field(r, "key") +
        "] path=" + shown_field(r, "path") +
        " flag=" + std::to_string(field_word(r.data(), *find_field(r.kind, "flag"), 0)) + " (" +
        plural(n.sub_category_count, "category", "categories") + ", " +
        plural(n.item_count, "item", "items") + ") uid=" + shown_field(r, "uid") + "\n");
    return;
  }
  ++items_;
  out(pre + "item " + shown_field(r, "uid") + "\n");
  for (const Field& f : record_fields(kItem)) {
    // The uid already stands on the item's line, and number fields are left to the loop below.
    if (!f.is_string || std::string(f.name) == "uid" || field_length(r.data(), f) == 0) continue;
    out(indent(n.depth + 1) + f.name + ": " + display_text(field_bytes(r.data(), f), f.sort) +
        "\n");
  }
  // One word that is not 0 brings out the whole field, zeros included, so that a counter's
  // position can be read: 0 4 0 is shown in full, 0 0 0 not at all.
  for (const Field* f : shown_words()) {
    std::string words;
    bool any = false;
    for (uint32_t i = 0; i < f->words; ++i) {
      uint32_t w = field_word(r.data(), *f, i);
      words += (i == 0 ? "" : " ") + std::to_string(w);
      any = any || w != 0;
    }
    if (any) out(indent(n.depth + 1) + f->name + ": " + words + "\n");
  }
}

void print_outline(const History& history) {
  Outline outline;
  walk_tree(history, outline);
}

// The warnings are independent and one run can give several, but a later one never sets the code
// back to kExitOk.
int report_source(const HistorySource& history) {
  int code = kExitOk;
  if (!history.warning.empty()) {
    warn(shown_path(history.warning));
    code = kExitData;
  }
  uint64_t missing = 0;
  for (const ScannedBlock& b : history.scan.blocks) {
    // A block that is both unattached and below an item counts once.
    missing += !b.attached || b.below_item ? 1 : 0;
  }
  // Leaves the exit code alone. With no blocks nothing can be missing, so the warning below does
  // not follow this one.
  if (history.scan.blocks.empty()) {
    warn(shown_path(history.loaded_path) +
         ": the file holds no block; the root shown is the record the "
         "library makes for a root without one (in memory only)");
  }
  if (missing > 0) {
    warn(shown_path(history.loaded_path) + ": " + plural(missing, "block", "blocks") +
         " of the file " + (missing == 1 ? "is" : "are") +
         " not in the tree shown (see taskhist check)");
    code = kExitData;
  }
  return code;
}

// The command in the text names `file`, the history to bring back, and not kept.from, which is the
// file whose content was kept.
std::string kept_aside_text(const std::string& file, const KeptAside& kept) {
  return "the file " + shown_path(kept.from) + " held is kept as " + shown_path(kept.as) +
         " (taskhist recover --from-kept " + shown_path(kept.as) + " " + shown_path(file) +
         " brings it back)";
}

// Prints nothing when no file was kept.
void report_kept_aside(const History& written) {
  for (const KeptAside& k : written.kept_aside()) out(kept_aside_text(written.path(), k) + "\n");
}

}  // namespace taskhist
