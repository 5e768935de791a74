// view: the page of a history (page.h), and the command that writes it.
#include "view/page.h"

#include <filesystem>
#include <random>
#include <system_error>
#include <utility>

#include "commands/commands.h"
#include "commands/shown.h"
#include "reading/tree_walk.h"
#include "text/output.h"
#include "text/text_form.h"
#include "text/tool_error.h"
#include "view/view_assets.h"

namespace taskhist {
namespace {

namespace fs = std::filesystem;

// The length of the UTF-8 sequence that starts at s[i], 0 when none does.
size_t sequence_length(std::string_view s, size_t i) {
  const auto lead = static_cast<uint8_t>(s[i]);
  size_t n = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  if (n == 0 || i + n > s.size() || !is_valid_utf8(s.substr(i, n))) return 0;
  return n;
}

void append_escape(std::string* out, unsigned code) {
  static const char digits[] = "0123456789abcdef";
  *out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) *out += digits[(code >> shift) & 0xf];
}

// The texts of one field of every category or every item, joined by line
// feeds, which no display text holds.
class Column {
 public:
  void add(std::string_view text) {
    if (count_++ != 0) text_ += '\n';
    text_ += text;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  uint64_t count_ = 0;
};

// Writes a long JSON string in pieces of about 1 MiB, each cut between
// two UTF-8 sequences, so that the escaped text is never held whole.
void write_json_string(std::string_view s) {
  constexpr size_t kPiece = size_t{1} << 20;
  std::string piece = "\"";
  size_t at = 0;
  while (at < s.size()) {
    size_t end = std::min(s.size(), at + kPiece);
    while (end < s.size() && (static_cast<uint8_t>(s[end]) & 0xc0) == 0x80 && end > at + 1) --end;
    append_script_json(&piece, s.substr(at, end - at));
    out(piece);
    piece.clear();
    at = end;
  }
  out(piece + "\"");
}

template <typename T>
void write_numbers(const std::vector<T>& numbers) {
  std::string piece = "[";
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i != 0) piece += ',';
    piece += std::to_string(numbers[i]);
    if (piece.size() > (size_t{1} << 20)) {
      out(piece);
      piece.clear();
    }
  }
  out(piece + "]");
}

std::string json_text(std::string_view s) {
  std::string j = "\"";
  append_script_json(&j, s);
  return j + "\"";
}

std::string json_names(const std::vector<const Field*>& fields, bool with_uid) {
  std::string j = "[";
  for (const Field* f : fields) {
    if (!with_uid && std::string_view(f->name) == "uid") continue;
    j += (j.size() > 1 ? "," : "") + json_text(f->name);
  }
  return j + "]";
}

// The data of the page, collected while the tree is walked: the shape,
// and a column per field of each kind in the display form of show.
class PageData : public TreeVisitor {
 public:
  PageData() : flag_field_(find_field(kCategory, "flag")) {
    for (const Field& f : record_fields(kCategory)) {
      if (f.is_string) category_fields_.push_back(&f);
    }
    for (const Field& f : record_fields(kItem)) {
      if (f.is_string) item_fields_.push_back(&f);
    }
    category_columns_.resize(category_fields_.size());
    item_columns_.resize(item_fields_.size());
    word_numbers_.resize(shown_words().size());
    word_columns_.resize(shown_words().size());
  }

  void enter(const VisitedNode& n) override {
    const Record& r = *n.record;
    const bool category = r.kind == kCategory;
    shape_ += category ? 'c' : 'i';
    const std::vector<const Field*>& fields = category ? category_fields_ : item_fields_;
    std::vector<Column>& columns = category ? category_columns_ : item_columns_;
    for (size_t i = 0; i < fields.size(); ++i) {
      columns[i].add(display_text(field_bytes(r.data(), *fields[i]), fields[i]->sort));
    }
    if (category) {
      flags_.push_back(field_word(r.data(), *flag_field_, 0));
      return;
    }
    // The number fields of show: one word as a number (the size, which
    // the page adds up), more as show gives them, their numbers when any
    // is not 0.
    for (size_t k = 0; k < shown_words().size(); ++k) {
      const Field& f = *shown_words()[k];
      if (f.words == 1) {
        word_numbers_[k].push_back(field_word(r.data(), f, 0));
        continue;
      }
      std::string words;
      bool any = false;
      for (uint32_t i = 0; i < f.words; ++i) {
        const uint32_t w = field_word(r.data(), f, i);
        words += (i == 0 ? "" : " ") + std::to_string(w);
        any = any || w != 0;
      }
      word_columns_[k].add(any ? words : "");
    }
  }
  void leave(const VisitedNode& /*category*/) override { shape_ += ')'; }

  void write(const HistorySource& h, const PageBanner& banner) const {
    out("{\"file\":" + json_text(shown_path(h.path)) +
        ",\"loaded\":" + json_text(shown_path(h.loaded_path)) +
        ",\"format\":" + json_text(version_text(h.scan.major(), h.scan.minor())) +
        ",\"olderFormat\":" + (h.scan.current_version() ? "false" : "true") + ",\"banner\":");
    if (banner.title.empty()) {
      out("null");
    } else {
      std::string b = "{\"title\":" + json_text(banner.title) + ",\"lines\":[";
      for (size_t i = 0; i < banner.lines.size(); ++i)
        b += (i == 0 ? "" : ",") + json_text(banner.lines[i]);
      out(b + "],\"more\":" + std::to_string(banner.more) + "}");
    }
    out(",\"shape\":");
    write_json_string(shape_);
    out(",\"categoryFields\":" + json_names(category_fields_, true) + ",\"categories\":{");
    for (size_t i = 0; i < category_fields_.size(); ++i) {
      out(json_text(category_fields_[i]->name) + ":");
      write_json_string(category_columns_[i].text());
      out(",");
    }
    out("\"flag\":");
    write_numbers(flags_);
    // The texts that show gives for an item and that find looks in: every
    // string field but uid, in the record's order.
    out("},\"itemTexts\":" + json_names(item_fields_, false) + ",\"items\":{");
    for (size_t i = 0; i < item_fields_.size(); ++i) {
      out(json_text(item_fields_[i]->name) + ":");
      write_json_string(item_columns_[i].text());
      out(",");
    }
    for (size_t k = 0; k < shown_words().size(); ++k) {
      const Field& f = *shown_words()[k];
      out(std::string(k == 0 ? "" : ",") + json_text(f.name) + ":");
      if (f.words == 1) {
        write_numbers(word_numbers_[k]);
      } else {
        write_json_string(word_columns_[k].text());
      }
    }
    out("},\"itemWords\":" + json_names(shown_words(), true) + "}");
  }

 private:
  const Field* flag_field_;
  std::vector<const Field*> category_fields_, item_fields_;
  std::vector<Column> category_columns_, item_columns_;
  std::string shape_;
  std::vector<uint32_t> flags_;
  // Per field of shown_words: the numbers of a one-word field, the text
  // of a longer one.
  std::vector<std::vector<uint32_t>> word_numbers_;
  std::vector<Column> word_columns_;
};

// A nonce of 128 random bits for the page's Content-Security-Policy: only
// the page's own style and script elements carry it, so that no element
// made from the data could run even if one were made.
std::string page_nonce() {
  std::random_device random;
  std::string nonce;
  for (int i = 0; i < 4; ++i) nonce += hex8(random());
  return nonce;
}

// The template with each "@NAME@" of `values` replaced; the values are
// not searched again.
std::string filled(std::string_view page,
                   const std::vector<std::pair<std::string_view, std::string_view>>& values) {
  std::string result;
  size_t at = 0;
  while (at < page.size()) {
    size_t mark = page.find('@', at);
    if (mark == std::string_view::npos) break;
    result.append(page.substr(at, mark - at));
    at = mark;
    bool replaced = false;
    for (const auto& [name, value] : values) {
      if (page.substr(mark, name.size()) == name) {
        result.append(value);
        at = mark + name.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) result += page[at++];
  }
  result.append(page.substr(at));
  return result;
}

// Sends the page to `output` when one is given, once the history is
// known to load; never to the history or its copy.
void open_output(const HistorySource& h, const std::string& output) {
  if (output.empty()) return;
  for (const std::string& name : {h.path, h.path + ".bak"}) {
    std::error_code ec;
    if (output == name || fs::equivalent(fs::u8path(output), fs::u8path(name), ec)) {
      fail(kExitUsage, output + ": is the history " + name + ", which view only reads");
    }
  }
  std::string why;
  if (!send_output_to(output, &why)) fail(kExitUsage, output + ": cannot be written: " + why);
}

}  // namespace

void append_script_json(std::string* out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': *out += "\\\""; continue;
        case '\\': *out += "\\\\"; continue;
        case '\n': *out += "\\n"; continue;
        case '\r': *out += "\\r"; continue;
        case '\t': *out += "\\t"; continue;
        case '<':
        case '>':
        case '&': append_escape(out, c); continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7f) {
        append_escape(out, c);
      } else {
        *out += static_cast<char>(c);
      }
      continue;
    }
    const size_t n = sequence_length(text, i);
    if (n == 0) {
      append_escape(out, 0xfffd);
      ++i;
      continue;
    }
    const std::string_view seq = text.substr(i, n);
    if (seq == "\xe2\x80\xa8" || seq == "\xe2\x80\xa9") {
      append_escape(out, seq[2] == '\xa8' ? 0x2028 : 0x2029);
    } else {
      out->append(seq);
    }
    i += n;
  }
}

PageBanner page_banner(const HistorySource& h) {
  PageBanner banner;
  auto add = [&banner](std::string line) {
    if (banner.lines.size() < kBannerLines) {
      banner.lines.push_back(std::move(line));
    } else {
      ++banner.more;
    }
  };
  uint64_t missing = 0;
  for (const ScannedBlock& b : h.scan.blocks) missing += !b.attached || b.below_item ? 1 : 0;
  if (!h.warning.empty()) banner.title = shown_path(h.warning);
  if (missing > 0) {
    const std::string part =
        "this history loads only in part: " + plural(missing, "block", "blocks") + " of " +
        shown_path(h.loaded_path) + (missing == 1 ? " is" : " are") + " not in the tree shown";
    banner.title = banner.title.empty() ? part : banner.title + "; " + part;
  }
  if (h.from_standard_input()) {
    for (size_t i = 0; i < h.scan.blocks.size(); ++i) {
      const ScannedBlock& b = h.scan.blocks[i];
      if (b.attached && !b.below_item) continue;
      add("block " + std::to_string(i) + " (offset " + std::to_string(b.offset) + "): " +
          (b.below_item ? "its parent is an item; loading keeps it, no save writes it"
                        : shown_path(b.problem)));
    }
    return banner;
  }
  bool damaged = false;
  for (const std::string& path : {h.path, h.path + ".bak"}) {
    const CheckedFile checked = check_file(path);
    damaged = damaged || !checked.sound;
    for (const std::string& p : checked.problems) add(shown_path(path) + ": " + p);
  }
  if (damaged && banner.title.empty()) banner.title = "taskhist check finds damage in this history";
  return banner;
}

void write_page(const HistorySource& source, const PageBanner& banner) {
  PageData data;
  walk_saved_tree(source, data);
  const std::string_view page = view_assets::page_html();
  const std::string_view data_mark = "@DATA@";
  const size_t split = page.find(data_mark);
  const std::string nonce = page_nonce();
  const std::vector<std::pair<std::string_view, std::string_view>> values{
      {"@NONCE@", nonce},
      {"@STYLE@", view_assets::page_css()},
      {"@SCRIPT@", view_assets::page_js()}};
  out(filled(page.substr(0, split), values));
  data.write(source, banner);
  out(filled(page.substr(split + data_mark.size()), values));
}

int run_view(const std::string& file, const std::string& output) {
  HistorySource h = HistorySource::find(file, false);
  open_output(h, output);
  int code = report_source(h);
  const PageBanner banner = page_banner(h);
  write_page(h, banner);
  return code != kExitOk || !banner.title.empty() ? kExitData : kExitOk;
}

}  // namespace taskhist
