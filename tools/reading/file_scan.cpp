// scan_file: the loader's own pass (scan_history_file), turned into the
// FileScan that the commands read.
#include "reading/file_scan.h"

#include <cstdio>

#include "platform/sys.h"
#include "reading/input_file.h"
#include "text/progress.h"
#include "text/text_form.h"

namespace taskhist {
namespace {

// Turns the blocks of a scan into ScannedBlocks, linking each to the
// block of its parent through the places of the scan's private store, and
// keeps them in the FileScan or hands each to a sink.
class Collector : public th::BlockObserver {
 public:
  Collector(FileScan* scan, bool keep, uint64_t size, BlockSink* sink, const th::PassSummary* pass)
      : scan_(scan),
        keep_(keep),
        size_(size),
        sink_(sink),
        pass_(pass),
        progress_("reading " + input_name(scan->path), "blocks") {}

  void on_block(const th::BlockReport& r) override {
    ScannedBlock b;
    // Assigns only the NodeBlock part of the report; the fields that ScannedBlock adds are worked
    // out below.
    static_cast<th::NodeBlock&>(b) = r;
    b.attached = r.place == th::BlockPlace::kRoot || r.place == th::BlockPlace::kAttached;
    if (!b.readable()) b.problem = th::block_status_text(r.status);
    const uint64_t line_end = r.offset + th::kNodeLineSize;
    // A short block counts as a cut only if it runs past the end of the file. In a file of 1000
    // bytes, a line ending at 990 with a record length of 20 would need 1010. When the size is
    // unknown, size_ is 0 and every short block passes this test.
    if ((r.status == th::BlockStatus::kShortLine && line_end > size_) ||
        (r.status == th::BlockStatus::kShortRecord && line_end + r.line.record_length > size_)) {
      // Only the first such block is noted.
      if (!scan_->cut_short()) scan_->cut_block = r.offset;
    }
    if (r.place == th::BlockPlace::kOrphan) {
      b.problem = "parent " + hex8(b.line.parent_id) + " is not among the blocks read before it";
    }
    link(r, &b);
    if (keep_ && b.readable() && r.record != nullptr) {
      b.record.assign(r.record, r.record + r.line.record_length);
      b.has_record = true;
    }
    const size_t index = scan_->block_count++;
    // Remembers which block filled this place, for the children that link() meets later. A place
    // used again is overwritten, so the tables tell of its latest node.
    if (r.node_slot != kNoPlace) {
      if (r.node_slot >= block_at_.size()) {
        block_at_.resize(r.node_slot + size_t{1}, 0);
        item_at_.resize(r.node_slot + size_t{1}, 0);
      }
      block_at_[r.node_slot] = static_cast<uint32_t>(index);
      item_at_[r.node_slot] = !th::is_category(b.line.kind);
    }
    // The header goes out along with block 0, so a sink gets no on_header call from a file without
    // blocks.
    if (sink_ != nullptr) {
      // The header was read before the first block.
      if (index == 0) sink_->on_header(pass_->header.major, pass_->header.minor);
      sink_->on_block(index, b);
    } else {
      scan_->blocks.push_back(std::move(b));
    }
    progress_.update(scan_->block_count, size_ > 0 ? static_cast<double>(r.end) / size_ : -1);
  }

 private:
  static constexpr uint32_t kNoPlace = 0xFFFFFFFFu;

  // A parent is a live node of the scan, so its place still holds it.
  void link(const th::BlockReport& r, ScannedBlock* b) const {
    // The root, orphans and dropped blocks leave here with the defaults: no parent block, and not
    // below an item.
    if (r.place != th::BlockPlace::kAttached || r.parent_slot >= block_at_.size()) return;
    b->parent_block = static_cast<int64_t>(block_at_[r.parent_slot]);
    b->below_item = item_at_[r.parent_slot] != 0;
  }

  FileScan* scan_;
  bool keep_;
  uint64_t size_;
  BlockSink* sink_;
  const th::PassSummary* pass_;
  Progress progress_;
  // By place in the scan's store: the block its node came from, and
  // whether that node is an item.
  std::vector<uint32_t> block_at_;
  std::vector<uint8_t> item_at_;
};

// The order counts: running out of memory is told first, and the tag is judged only once a header
// was read. Other cases give an empty text.
std::string unusable_reason(const th::PassSummary& s) {
  if (s.no_memory) return "out of memory while reading it";
  if (!s.header_read)
    return "shorter than the " + std::to_string(th::kHeaderBlockSize) + "-byte header (" +
           std::to_string(s.file_size) + " bytes)";
  if (!s.tag_ok) return "does not begin with \"version=\": not a history file";
  return "";
}

}  // namespace

FileScan scan_file(const std::string& path, bool keep_records, BlockSink* sink) {
  FileScan scan;
  scan.path = path;
  PathKind kind = path_kind(path);
  // "-" stands for standard input, which has no path to look up.
  scan.exists = path == "-" || kind != PathKind::kMissing;
  std::unique_ptr<InputFile> file = InputFile::open(path, &scan.problem);
  if (file == nullptr) return scan;
  uint64_t size = 0;
  // Size 0 means unknown from here on: progress is then shown without a fraction.
  if (!file->size(&size)) size = 0;
  // The collector keeps pointers into scan, and the pass fills scan.pass while the collector reads
  // its header from there, so both must be given the same summary.
  Collector collector(&scan, keep_records, size, sink, &scan.pass);
  th::scan_history_file(*file, &collector, &scan.pass);
  file->close();
  scan.opened = true;
  scan.writable = path != "-" && may_write(path);
  // Other results leave problem as it is; check mismatches, for one, are told by load_result().
  if (scan.load_result() == th::kUnusableFile || scan.load_result() == th::kLoadNoMemory) {
    scan.problem = unusable_reason(scan.pass);
  }
  return scan;
}

InitLoads init_choice(const FileScan& main, const std::function<const FileScan&()>& copy,
                      InitReason* why) {
  // The two scans as the library's choice asks for them.
  class Scans : public th::InitCandidates {
   public:
    Scans(const FileScan& main, const std::function<const FileScan&()>& copy)
        : main_(main), scan_copy_(copy) {}
    th::FileTakenIn load(th::HistoryFile f) override { return scan(f).pass.taken_in; }
    uint64_t save_count(th::HistoryFile f) override { return scan(f).pass.save_count; }
    bool writable(th::HistoryFile f) override { return scan(f).writable; }

   private:
    const FileScan& scan(th::HistoryFile f) {
      if (f == th::HistoryFile::kMain) return main_;
      // Scans the copy at the first question about it and keeps the address for later ones. The
      // FileScan that the function refers to must therefore live until the choice is made.
      if (copy_ == nullptr) copy_ = &scan_copy_();
      return *copy_;
    }
    const FileScan& main_;
    const std::function<const FileScan&()>& scan_copy_;
    const FileScan* copy_ = nullptr;
  };
  Scans scans(main, copy);
  return th::choose_init_file(scans, why);
}

InitLoads init_choice(const FileScan& main, const FileScan& copy, InitReason* why) {
  // The return type is spelled out because a deduced one would return a copy of the scan, and the
  // address kept by Scans would then point to a temporary.
  return init_choice(
      main, [&copy]() -> const FileScan& { return copy; }, why);
}

std::vector<uint8_t> converted_record(int32_t major, int32_t minor, int32_t kind,
                                      const std::vector<uint8_t>& record) {
  return th::record_as_loaded(major, minor, kind, record);
}

int32_t record_problem_code(int32_t kind, const std::vector<uint8_t>& record) {
  return th::check_packed_record(kind, record);
}

std::string record_problem_text(int32_t code) {
  // Code 0 means that the record passed, so record_problem gives an empty text for it.
  if (code == 0) return "";
  return th::record_check_text(code) + " (code " + std::to_string(code) + ")";
}

std::string record_problem(int32_t kind, const std::vector<uint8_t>& record) {
  return record_problem_text(record_problem_code(kind, record));
}

std::string version_text(int32_t major, int32_t minor) {
  char text[th::kVersionTextSize];
  th::format_version(major, minor, text);
  return text;
}

}  // namespace taskhist
