// rescue_blocks: the loader's block reader run at every place a block may
// start; see rescue.h.
#include "reading/rescue.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "reading/file_scan.h"
#include "reading/input_file.h"
#include "reading/library.h"
#include "text/progress.h"
#include "text/text_form.h"

namespace taskhist {
namespace {

// The file's bytes as a File for the block reader; reading only.
class MemoryFile : public th::File {
 public:
  explicit MemoryFile(const std::string& bytes) : bytes_(bytes) {}
  size_t read(void* buf, size_t n) override {
    size_t left = pos_ < bytes_.size() ? bytes_.size() - pos_ : 0;
    size_t got = n < left ? n : left;
    if (got > 0) std::memcpy(buf, bytes_.data() + pos_, got);
    pos_ += got;
    return got;
  }
  bool write(const void*, size_t) override { return false; }
  bool seek(uint64_t offset) override {
    pos_ = static_cast<size_t>(offset);
    return true;
  }
  bool size(uint64_t* out) override {
    *out = bytes_.size();
    return true;
  }
  bool truncate(uint64_t) override { return false; }
  bool flush_commit() override { return false; }
  bool close() override { return true; }

 private:
  const std::string& bytes_;
  size_t pos_ = 0;
};

// The file's bytes in a window of a few MiB that moves on as the tag
// search goes (the search only moves forward, but for the count of a
// lost stretch, which starts it again further back).
class Window {
 public:
  Window(th::File& file, uint64_t size, const std::string* bytes)
      : file_(file), size_(size), bytes_(bytes) {}
  // The kNodeLineSize bytes at `at` (at + kNodeLineSize <= size), or
  // nullptr when they cannot be read.
  const uint8_t* line_at(uint64_t at) {
    if (bytes_ != nullptr) return reinterpret_cast<const uint8_t*>(bytes_->data()) + at;
    if (at < start_ || at + th::kNodeLineSize > start_ + buf_.size()) {
      const uint64_t want = std::min<uint64_t>(kWindow, size_ - at);
      buf_.resize(static_cast<size_t>(want));
      start_ = at;
      if (!file_.seek(at) || file_.read(buf_.data(), buf_.size()) != buf_.size()) {
        buf_.clear();
        return nullptr;
      }
    }
    return buf_.data() + (at - start_);
  }

 private:
  static constexpr uint64_t kWindow = uint64_t{4} << 20;
  th::File& file_;
  uint64_t size_;
  const std::string* bytes_;
  std::vector<uint8_t> buf_;
  uint64_t start_ = 0;
};

class Rescuer {
 public:
  Rescuer(th::File& file, uint64_t size, const std::string* bytes, bool keep_records)
      : file_(file), size_(size), window_(file, size, bytes), keep_records_(keep_records) {}

  Rescue run(Progress* progress) {
    uint64_t pos = read_header();
    while (pos < size_) {
      pos = step(pos);
      if (progress != nullptr) {
        progress->update(r_.blocks.size(), size_ > 0 ? static_cast<double>(pos) / size_ : -1);
      }
    }
    close_lost(size_);
    count_blocks();
    r_.file_size = size_;
    r_.check_ok = header_ok_ && th::fcs16_check(header_.check, fcs_);
    r_.count_ok = header_ok_ && header_.node_count == r_.blocks.size();
    r_.count_known = header_ok_;
    r_.node_count = header_.node_count;
    r_.header = header_;
    describe_header();
    link_rescued(r_);
    return std::move(r_);
  }

 private:
  uint64_t read_header() {
    uint8_t p[th::kHeaderBlockSize];
    if (size_ >= th::kHeaderBlockSize && file_.seek(0) && file_.read(p, sizeof p) == sizeof p &&
        th::has_header_tag(p)) {
      th::parse_header_block(p, &header_);
      header_ok_ = true;
      return th::kHeaderBlockSize;
    }
    header_.major = th::kFormatMajor;
    header_.minor = th::kFormatMinor;
    open_lost(0, "no header block (\"version=\")");
    return next_tag(0);
  }

  // Reads the block at pos; returns where to read next.
  uint64_t step(uint64_t pos) {
    std::string why;
    bool runs_out = false;
    if (read_block(pos, &why, &runs_out)) {
      close_lost(pos);
      return next_;
    }
    open_lost(pos, "block at offset " + std::to_string(pos) + ": " + why);
    if (runs_out && r_.lost.back().begin == pos) r_.lost.back().runs_out = true;
    return next_tag(pos + 1);
  }

  // *runs_out: the block's line or record runs past the end of the file.
  bool read_block(uint64_t pos, std::string* why, bool* runs_out) {
    th::BlockAt at = th::read_block_at(file_, size_, pos);
    *runs_out =
        at.status == th::BlockStatus::kShortLine || at.status == th::BlockStatus::kShortRecord;
    bool got = at.status == th::BlockStatus::kReadable || at.status == th::BlockStatus::kNoParent;
    if (at.too_long) {
      *why = "its line names a record of " + std::to_string(at.line.record_length) +
             " bytes, longer than any record";
    } else if (!got) {
      *why = th::block_status_text(at.status);
    }
    return got && keep(at, why);
  }

  // Keeps a block whose record passes the record check (as loading
  // converts it); false with *why otherwise. Its record counts in the
  // check value either way, as in loading.
  bool keep(const th::BlockAt& at, std::string* why) {
    RescuedBlock b;
    static_cast<th::NodeBlock&>(b) = at;
    b.record = converted_record(header_.major, header_.minor, at.line.kind, at.record);
    fcs_ = th::fcs16_run(fcs_, at.record.data(), at.record.size());
    CheckedPiece piece{at.offset, at.offset + th::kNodeLineSize + at.record.size(), -1};
    std::string bad = record_problem(b.line.kind, b.record);
    if (!bad.empty()) {
      r_.pieces.push_back(piece);
      return (*why = "record: " + bad), false;
    }
    next_ = piece.end;
    piece.block = static_cast<int64_t>(r_.blocks.size());
    r_.pieces.push_back(piece);
    if (!keep_records_) std::vector<uint8_t>().swap(b.record);
    r_.blocks.push_back(std::move(b));
    return true;
  }

  // The next offset from `from` on where a node line tag stands with a
  // whole line behind it; the end of the file when there is none.
  uint64_t next_tag(uint64_t from) {
    for (uint64_t i = from; i + th::kNodeLineSize <= size_; ++i) {
      const uint8_t* p = window_.line_at(i);
      if (p == nullptr) break;
      if ((p[0] == 'i' || p[0] == 'I') && th::has_line_tag(p)) return i;
    }
    return size_;
  }

  void open_lost(uint64_t pos, const std::string& reason) {
    if (lost_open_) return;
    lost_open_ = true;
    r_.lost.push_back(LostRange{pos, pos, 0, reason});
  }

  void close_lost(uint64_t pos) {
    if (!lost_open_) return;
    lost_open_ = false;
    r_.lost.back().end = pos;
  }

  // A lost range holds the block that failed at its start (when no tag
  // stands there: a broken line) and one block per "item=" line.
  void count_blocks() {
    for (LostRange& l : r_.lost) {
      if (l.begin >= th::kHeaderBlockSize && next_tag(l.begin) != l.begin) ++l.blocks;
      for (uint64_t i = l.begin; (i = next_tag(i)) < l.end; ++i) ++l.blocks;
    }
  }

  void describe_header() {
    std::string h = header_ok_ ? "format " + version_text(header_.major, header_.minor) +
                                     ", node count " + std::to_string(header_.node_count)
                               : "no readable header (records read as format 02.05)";
    h += ", " + std::to_string(r_.blocks.size()) + " readable blocks";
    if (header_ok_) h += r_.check_ok ? ", check value matches" : ", check value does not match";
    r_.header_text = h;
  }

  th::File& file_;
  uint64_t size_;
  Window window_;
  bool keep_records_;
  th::HeaderFields header_;
  bool header_ok_ = false;
  bool lost_open_ = false;
  uint16_t fcs_ = th::kFcsInit;
  uint64_t next_ = 0;  // where the block after the last one kept starts
  Rescue r_;
};

}  // namespace

void link_rescued(Rescue& r_) {
  std::vector<RescuedBlock>& b = r_.blocks;
  r_.children.assign(b.size(), {});
  r_.orphans.clear();
  r_.root = -1;
  if (!b.empty() && th::is_category(b[0].line.kind) &&
      (b[0].line.parent_id == b[0].line.node_id || b[0].offset == th::kHeaderBlockSize)) {
    r_.root = 0;
  }
  std::unordered_map<uint32_t, size_t> first;
  for (size_t i = 0; i < b.size(); ++i) {
    if (static_cast<int64_t>(i) != r_.root) {
      auto it = first.find(b[i].line.parent_id);
      if (it != first.end() && th::is_category(b[it->second].line.kind)) {
        r_.children[it->second].push_back(i);
      } else {
        b[i].why_orphan = it != first.end()
                              ? "its parent is an item"
                              : "parent " + hex8(b[i].line.parent_id) + " was not saved";
        r_.orphans.push_back(i);
      }
    }
    first.emplace(b[i].line.node_id, i);
  }
}

uint64_t CheckedPiece::record_offset() const { return offset + th::kNodeLineSize; }

const std::vector<size_t>& Rescue::children_of(int64_t block) const {
  static const std::vector<size_t> kNone;
  return block < 0 ? kNone : children[static_cast<size_t>(block)];
}

Rescue rescue_blocks(const std::string& bytes, bool keep_records) {
  MemoryFile file(bytes);
  Progress progress("rescuing blocks", "blocks");
  return Rescuer(file, bytes.size(), &bytes, keep_records).run(&progress);
}

Rescue count_rescued_blocks(const std::string& path) {
  std::string why;
  std::unique_ptr<InputFile> file = InputFile::open(path, &why);
  uint64_t size = 0;
  if (file == nullptr || !file->size(&size)) return Rescue();
  Progress progress("counting what recover saves of " + input_name(path), "blocks");
  return Rescuer(*file, size, nullptr, false).run(&progress);
}

}  // namespace taskhist
