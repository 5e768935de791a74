// th_testfile: builds and inspects history files for the end-to-end tests
// of taskhist. Files are made in code: a sample history through the
// library's exports, then changed byte by byte as a test needs; files are
// compared through the loader's own pass (scan_history_file).
//
//   sample FILE            a history with every kind of field value (and FILE.bak)
//   poke FILE OFFSET       flips the lowest bit of one byte (OFFSET < 0: from the end)
//   cut FILE N             removes the last N bytes
//   fill FILE FROM TO      overwrites the bytes from offset FROM up to TO with 'A'
//   break-line FILE I      spoils the "item=" tag of block I
//   make-old FILE MAJOR    rewrites FILE as format MAJOR.05 (1 or 0): item records
//                          lose their last 4 (1.5) or 8 (0.5) bytes; check value redone
//   offset FILE I          prints the offset of block I
//   same A B               A and B hold the same blocks: kinds, records, shape, check
//   saved ORIG OUT I...    every block of ORIG but those numbered I... is in OUT
//   upgraded ORIG OUT M    OUT (format 02.05) holds ORIG's records, with the item
//                          records' ends as the upgrade from format M.05 makes them
//   export-doc FILE N      an export document with N items in one category
//   root-item FILE ORIG    FILE (no copy) holds one block, at the root: the first
//                          item of the history ORIG, with its item record
//   recheck FILE           writes into FILE's header the check value of the records
//                          it holds as the loader reads them (after a poke)
//   header-only FILE       the history of a root without a record: the header
//                          alone, node count 0, check value 0000
//   count FILE N           writes the save count N into FILE's header (N 0: a zero
//                          filler, as other writers of the format leave it)
//   host FILE N START...   a host's session: init FILE; once a file whose name
//                          begins with a START lies in FILE's folder (looked for
//                          200,000 times back to back, then every millisecond,
//                          3,000 times at most), N rounds of one item added below the root (text1
//                          "http://host.example/round-I") and flush_to_disk, each
//                          of which must give 0; then uninit
//   host-saved FILE ORIG   FILE loads whole and holds ORIG's blocks and, below the
//                          root, the items of rounds 1 to K of host and no other;
//                          prints K
// Exit status 0 when the command did what it says or the files agree, 1
// when they do not (with a line on standard error), 2 on a usage error.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "../../fuzz/fix_checks.h"
#include "file_bytes.h"
#include "historyfile/check_value.h"
#include "historyfile/format.h"
#include "historyfile/load.h"
#include "platform/platform.h"
#include "sample_history.h"
#include "taskhistory.h"

namespace {

using th_test::read_file;
using th_test::write_file;

struct Block {
  uint64_t offset;
  int32_t kind;
  std::vector<uint8_t> record;
  int64_t parent;  // index of the block it hangs below, -1 for the root
};

struct Scan {
  int32_t result;
  th::PassSummary summary;
  std::vector<Block> blocks;
};

class Collect : public th::BlockObserver {
 public:
  explicit Collect(Scan* s) : s_(s) {}
  void on_block(const th::BlockReport& r) override {
    Block b{r.offset, r.line.kind, {}, -1};
    if (r.record != nullptr) b.record.assign(r.record, r.record + r.line.record_length);
    for (size_t i = 0; i < ids_.size(); ++i) {
      if (r.parent != 0 && ids_[i] == r.parent) b.parent = static_cast<int64_t>(i);
    }
    ids_.push_back(r.node);
    s_->blocks.push_back(b);
  }

 private:
  Scan* s_;
  std::vector<NodeId> ids_;
};

Scan scan(const std::string& path) {
  Scan s;
  Collect c(&s);
  s.result = th::scan_history_file(path.c_str(), &c, &s.summary);
  return s;
}

int complain(const std::string& what) {
  std::fprintf(stderr, "th_testfile: %s\n", what.c_str());
  return 1;
}

// A history that covers what export and import must keep (see
// sample_history.h).
int make_sample(const std::string& path) {
  int rc = sample_history::write(path);
  return rc == 0 ? 0 : complain(path + ": flush_to_disk gave " + std::to_string(rc));
}

int poke(const std::string& path, long long offset) {
  th_test::Bytes b = read_file(path);
  long long at = offset < 0 ? static_cast<long long>(b.size()) + offset : offset;
  if (at < 0 || at >= static_cast<long long>(b.size())) return complain("offset out of range");
  b[static_cast<size_t>(at)] ^= 1;
  return write_file(path, b) ? 0 : complain(path + ": cannot write");
}

int cut(const std::string& path, size_t n) {
  th_test::Bytes b = read_file(path);
  if (n > b.size()) return complain("file too short");
  b.resize(b.size() - n);
  return write_file(path, b) ? 0 : complain(path + ": cannot write");
}

int fill(const std::string& path, size_t from, size_t to) {
  th_test::Bytes b = read_file(path);
  if (from > to || to > b.size()) return complain("range out of the file");
  std::fill(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to), 'A');
  return write_file(path, b) ? 0 : complain(path + ": cannot write");
}

int break_line(const std::string& path, size_t index) {
  Scan s = scan(path);
  if (index >= s.blocks.size()) return complain("no such block");
  th_test::Bytes b = read_file(path);
  b[static_cast<size_t>(s.blocks[index].offset)] = 'x';
  return write_file(path, b) ? 0 : complain(path + ": cannot write");
}

int print_offset(const std::string& path, size_t index) {
  Scan s = scan(path);
  if (index >= s.blocks.size()) return complain("no such block");
  std::printf("%llu\n", static_cast<unsigned long long>(s.blocks[index].offset));
  return 0;
}

// Rewrites a sound file as format major.05: the same blocks, item records
// shortened, lines and header made anew with the library's format writers.
int make_old(const std::string& path, int major) {
  Scan s = scan(path);
  if (s.result != 0) return complain(path + ": does not load");
  size_t cut_by = major == 1 ? 4 : 8;
  std::string body;
  uint16_t fcs = th::kFcsInit;
  for (size_t i = 0; i < s.blocks.size(); ++i) {
    std::vector<uint8_t> rec = s.blocks[i].record;
    if (s.blocks[i].kind != 0) rec.resize(rec.size() - cut_by);
    th::LineFields l;
    l.parent_id = s.blocks[i].parent < 0 ? 1 : static_cast<uint32_t>(s.blocks[i].parent) + 1;
    l.node_id = static_cast<uint32_t>(i) + 1;
    l.kind = s.blocks[i].kind;
    l.record_length = static_cast<uint32_t>(rec.size());
    uint8_t line[th::kNodeLineSize];
    th::format_node_line(l, line);
    body.append(reinterpret_cast<char*>(line), sizeof line);
    body.append(rec.begin(), rec.end());
    fcs = th::fcs16_run(fcs, rec.data(), rec.size());
  }
  th::HeaderFields h{major, 5, th::check_value_of(fcs), static_cast<uint32_t>(s.blocks.size())};
  uint8_t header[th::kHeaderBlockSize];
  th::format_header_block(h, header);
  std::string file(reinterpret_cast<char*>(header), sizeof header);
  file += body;
  return write_file(path, file) && write_file(path + ".bak", file) ? 0 : complain("cannot write");
}

// The end an item record gets from the upgrade of format major.05: value3
// ffffffff (1.5), and value2 0 before it (0.5); major -1: unchanged.
void upgrade_end(std::vector<uint8_t>* rec, int major) {
  if (major >= 0) std::fill(rec->end() - 4, rec->end(), 0xff);
  if (major == 0) std::fill(rec->end() - 8, rec->end() - 4, 0x00);
}

bool same_shape(const Scan& a, const Scan& b, int upgraded, std::string* why) {
  if (a.result != 0 || b.result != 0) return (*why = "a file does not load"), false;
  if (a.blocks.size() != b.blocks.size()) return (*why = "block counts differ"), false;
  for (size_t i = 0; i < a.blocks.size(); ++i) {
    const Block &x = a.blocks[i], &y = b.blocks[i];
    std::vector<uint8_t> want = x.record;
    if (x.kind != 0) upgrade_end(&want, upgraded);
    if (x.kind != y.kind || x.parent != y.parent || want != y.record) {
      *why = "block " + std::to_string(i) + " differs";
      return false;
    }
  }
  return true;
}

// upgraded: -1 to compare as they are, else the older format's major.
int compare(const std::string& a, const std::string& b, int upgraded) {
  Scan x = scan(a), y = scan(b);
  std::string why;
  if (!same_shape(x, y, upgraded, &why)) return complain(a + " / " + b + ": " + why);
  if (upgraded < 0 && x.summary.header.check != y.summary.header.check) {
    return complain(a + " / " + b + ": check values differ");
  }
  if (upgraded >= 0 && (y.summary.header.major != 2 || y.summary.header.minor != 5)) {
    return complain(b + ": not format 02.05");
  }
  return 0;
}

// Every record of ORIG (but the blocks skipped) appears in OUT, which
// loads and holds nothing else but a "recovered" category.
int saved(const std::string& orig, const std::string& out, const std::vector<size_t>& skip) {
  Scan x = scan(orig), y = scan(out);
  if (y.result != 0) return complain(out + ": does not load");
  std::vector<std::vector<uint8_t>> got;
  for (const Block& b : y.blocks) got.push_back(b.record);
  for (size_t i = 0; i < x.blocks.size(); ++i) {
    if (std::find(skip.begin(), skip.end(), i) != skip.end()) continue;
    auto it = std::find(got.begin(), got.end(), x.blocks[i].record);
    if (it == got.end()) return complain(out + ": block " + std::to_string(i) + " was not saved");
    got.erase(it);
  }
  for (const std::vector<uint8_t>& r : got) {
    std::string text(r.begin(), r.end());
    if (text.find("recovered") == std::string::npos) return complain(out + ": holds a stranger");
  }
  return 0;
}

// A document in the form of taskhist export, written straight out.
int export_doc(const std::string& path, unsigned long items) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 1;
  std::fputs(
      "{\"format\":\"taskhist-export\",\"version\":1,\"root\":{\"kind\":\"category\","
      "\"children\":[{\"kind\":\"category\",\"key\":\"many\",\"children\":[\n",
      f);
  for (unsigned long i = 0; i < items; ++i) {
    std::fprintf(f,
                 "%s{\"kind\":\"item\",\"text1\":\"http://example.com/%lu.zip\","
                 "\"text2\":\"%lu.zip\",\"value1\":%lu}\n",
                 i == 0 ? "" : ",", i, i, i);
  }
  std::fputs("]}]}}\n", f);
  return std::fclose(f) == 0 ? 0 : 1;
}

// The 50 bytes a save of a root without a record writes.
int header_only(const std::string& path) {
  th::HeaderFields h{th::kFormatMajor, th::kFormatMinor, th::check_value_of(th::kFcsInit), 0};
  uint8_t header[th::kHeaderBlockSize];
  th::format_header_block(h, header);
  return write_file(path, std::string(reinterpret_cast<char*>(header), sizeof header))
             ? 0
             : complain(path + ": cannot write");
}

// Puts a save count into the filler of a file's header, as a save of
// this library writes it (put_save_count over the header text it has).
int put_count(const std::string& path, uint64_t count) {
  th_test::Bytes b = read_file(path);
  if (b.size() < th::kHeaderBlockSize) return complain(path + ": shorter than a header");
  uint8_t header[th::kHeaderBlockSize];
  std::memcpy(header, b.data(), sizeof header);
  th::put_save_count(header, count);
  if (th::save_count_of(header) != count) return complain("the count does not read back");
  std::memcpy(&b[0], header, sizeof header);
  return write_file(path, b) ? 0 : complain(path + ": cannot write");
}

const char kHostItem[] = "http://host.example/round-";

// A host that saves back to back beside a command of the tool, which
// makes a file of its own beside the history while it works on it, whose
// name begins with one of `starts`: looked for without a pause first, so
// that one that lives for a moment only is seen.
bool any_begins(const std::filesystem::path& folder, const std::vector<std::string>& starts) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const std::string& start : starts) {
      if (name.compare(0, start.size(), start) == 0) return true;
    }
  }
  return false;
}

int host(const std::string& path, unsigned long rounds, const std::vector<std::string>& starts) {
  init(path.c_str(), static_cast<uint32_t>(path.size()));
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  for (long look = 0; look < 203000 && !any_begins(folder, starts); ++look) {
    if (look >= 200000) th::sleep_ms(1);
  }
  const NodeId root = get_root_info(nullptr);
  for (unsigned long round = 1; round <= rounds; ++round) {
    ItemInfo it{};
    sample_history::set(&it.text1_len, it.text1, kHostItem + std::to_string(round));
    if (add_item_to_category(root, &it) != 0) return complain("round " + std::to_string(round));
    const int32_t rc = flush_to_disk();
    if (rc != 0) {
      uninit();
      return complain(path + ": flush_to_disk of round " + std::to_string(round) + " gave " +
                      std::to_string(rc));
    }
  }
  uninit();
  return 0;
}

// The round of a host item's record, 0 for any other record.
unsigned long host_round(const std::vector<uint8_t>& record) {
  const std::string text(record.begin(), record.end());
  const size_t at = text.find(kHostItem);
  if (at == std::string::npos) return 0;
  size_t end = at + sizeof kHostItem - 1;
  unsigned long round = 0;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
    round = round * 10 + static_cast<unsigned long>(text[end++] - '0');
  }
  return round;
}

int host_saved(const std::string& path, const std::string& orig) {
  const Scan x = scan(orig), y = scan(path);
  if (x.result != 0) return complain(orig + ": does not load");
  if (y.result != 0 || y.summary.lost != 0) return complain(path + ": does not load whole");
  // The blocks of y without the host's items, their parents renumbered.
  std::vector<int64_t> index_in_rest(y.blocks.size(), -1);
  std::vector<Block> rest;
  unsigned long rounds = 0;
  for (size_t i = 0; i < y.blocks.size(); ++i) {
    const Block& b = y.blocks[i];
    const unsigned long round = host_round(b.record);
    if (round != 0) {
      if (b.kind == 0 || b.parent != 0 || round != rounds + 1) {
        return complain(path + ": block " + std::to_string(i) + ": a host item out of place");
      }
      rounds = round;
      continue;
    }
    index_in_rest[i] = static_cast<int64_t>(rest.size());
    Block kept = b;
    if (b.parent >= 0) kept.parent = index_in_rest[static_cast<size_t>(b.parent)];
    rest.push_back(kept);
  }
  if (rest.size() != x.blocks.size()) return complain(path + ": not the blocks of " + orig);
  for (size_t i = 0; i < rest.size(); ++i) {
    const Block &a = x.blocks[i], &b = rest[i];
    if (a.kind != b.kind || a.parent != b.parent || a.record != b.record) {
      return complain(path + ": block " + std::to_string(i) + " of " + orig + " differs");
    }
  }
  std::printf("%lu\n", rounds);
  return 0;
}

}  // namespace

// A history whose root block is an item: ORIG's first item alone.
int root_item(const std::string& path, const std::string& orig) {
  Scan s = scan(orig);
  for (const Block& b : s.blocks) {
    if (b.kind == 0) continue;
    th::LineFields l;
    l.parent_id = 1;
    l.node_id = 1;
    l.kind = b.kind;
    l.record_length = static_cast<uint32_t>(b.record.size());
    uint8_t line[th::kNodeLineSize];
    th::format_node_line(l, line);
    const uint16_t fcs = th::fcs16_run(th::kFcsInit, b.record.data(), b.record.size());
    uint8_t header[th::kHeaderBlockSize];
    th::format_header_block(
        th::HeaderFields{th::kFormatMajor, th::kFormatMinor, th::check_value_of(fcs), 1}, header);
    std::string file(reinterpret_cast<char*>(header), sizeof header);
    file.append(reinterpret_cast<char*>(line), sizeof line);
    file.append(b.record.begin(), b.record.end());
    return write_file(path, file) ? 0 : complain("cannot write");
  }
  return complain(orig + ": holds no item");
}

// The check value of the records as the loader reads them, into the
// header (fuzz/fix_checks.h), so that a changed record loads.
int recheck(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return complain(path + ": cannot be read");
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
    bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  fuzzing::fix_check_value(&bytes);
  return write_file(path, std::string(bytes.begin(), bytes.end())) ? 0 : complain("cannot write");
}

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "sample") return make_sample(a[1]);
  if (a.size() == 3 && a[0] == "poke") return poke(a[1], std::stoll(a[2]));
  if (a.size() == 3 && a[0] == "cut") return cut(a[1], std::stoul(a[2]));
  if (a.size() == 4 && a[0] == "fill") return fill(a[1], std::stoul(a[2]), std::stoul(a[3]));
  if (a.size() == 3 && a[0] == "break-line") return break_line(a[1], std::stoul(a[2]));
  if (a.size() == 3 && a[0] == "make-old") return make_old(a[1], std::stoi(a[2]));
  if (a.size() == 3 && a[0] == "offset") return print_offset(a[1], std::stoul(a[2]));
  if (a.size() == 3 && a[0] == "same") return compare(a[1], a[2], -1);
  if (a.size() == 2 && a[0] == "header-only") return header_only(a[1]);
  if (a.size() == 2 && a[0] == "recheck") return recheck(a[1]);
  if (a.size() == 3 && a[0] == "root-item") return root_item(a[1], a[2]);
  if (a.size() == 3 && a[0] == "count") return put_count(a[1], std::stoull(a[2]));
  if (a.size() >= 4 && a[0] == "host") {
    return host(a[1], std::stoul(a[2]), std::vector<std::string>(a.begin() + 3, a.end()));
  }
  if (a.size() == 3 && a[0] == "host-saved") return host_saved(a[1], a[2]);
  if (a.size() == 3 && a[0] == "export-doc") return export_doc(a[1], std::stoul(a[2]));
  if (a.size() == 4 && a[0] == "upgraded") return compare(a[1], a[2], std::stoi(a[3]));
  if (a.size() >= 3 && a[0] == "saved") {
    std::vector<size_t> skip;
    for (size_t i = 3; i < a.size(); ++i) skip.push_back(std::stoul(a[i]));
    return saved(a[1], a[2], skip);
  }
  std::fprintf(stderr, "th_testfile: unknown command (see the comment at the top)\n");
  return 2;
}
