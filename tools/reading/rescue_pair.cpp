// Rescuing a history from its file and its copy together; see
// rescue_pair.h.
#include "reading/rescue_pair.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "platform/sys.h"
#include "reading/file_scan.h"
#include "reading/input_file.h"
#include "reading/library.h"
#include "text/output.h"
#include "text/text_form.h"

namespace taskhist {
namespace {

constexpr int kFileSide = 0, kCopySide = 1;

// One piece of the history put together: the file it comes from and its
// piece there; `other` is the copy's piece at the same place when both
// files hold a block there that differs (-1: none).
struct Entry {
  int side;
  size_t piece;
  TakenFrom why;
  int64_t other = -1;
};

// Combinations of differing blocks tried against the check value, at
// most 2 to this power.
constexpr size_t kMaxChoices = 12;

// The running check value over bytes that do not change is an affine map
// of the value it starts from (it is a CRC): run(s, D) = A(s) ^ run(0, D),
// where the linear part A depends only on the length of D. So the bytes
// between two differing blocks are read once, whatever the number of
// combinations tried. A linear map of 16 bits, by the images of its unit
// vectors.
struct Linear16 {
  uint16_t image[16] = {};
  uint16_t operator()(uint16_t x) const {
    uint16_t y = 0;
    for (int i = 0; i < 16; ++i) y = static_cast<uint16_t>(y ^ ((x >> i) & 1 ? image[i] : 0));
    return y;
  }
  // This map after `first`.
  Linear16 after(const Linear16& first) const {
    Linear16 m;
    for (int i = 0; i < 16; ++i) m.image[i] = (*this)(first.image[i]);
    return m;
  }
  static Linear16 identity() {
    Linear16 m;
    for (int i = 0; i < 16; ++i) m.image[i] = static_cast<uint16_t>(1u << i);
    return m;
  }
  // The linear part of the run over `n` bytes.
  static Linear16 of_length(uint64_t n) {
    const uint8_t zero = 0;
    Linear16 step;
    for (int i = 0; i < 16; ++i) {
      step.image[i] = static_cast<uint16_t>(
          th::fcs16_run(static_cast<uint16_t>(1u << i), &zero, 1) ^ th::fcs16_run(0, &zero, 1));
    }
    Linear16 m = identity();
    for (; n != 0; n >>= 1, step = step.after(step)) {
      if (n & 1) m = step.after(m);
    }
    return m;
  }
};

// The run over a stretch of bytes that does not change: its affine map.
struct FixedRun {
  Linear16 linear = Linear16::identity();
  uint16_t constant = 0;  // the run from 0
  uint16_t operator()(uint16_t s) const { return static_cast<uint16_t>(linear(s) ^ constant); }
};

// A file's bytes, in memory or read from the file a window at a time as
// they are asked for (the window moves to where a request starts).
class PairBytes {
 public:
  explicit PairBytes(const std::string& bytes) : bytes_(&bytes) {}
  PairBytes(th::File& file, uint64_t size) : file_(&file), size_(size) {}
  uint64_t size() const { return bytes_ != nullptr ? bytes_->size() : size_; }
  // The `n` bytes at `at` (within the file), valid until the next call;
  // zeros where they cannot be read.
  const uint8_t* at(uint64_t at, size_t n) {
    if (bytes_ != nullptr) return reinterpret_cast<const uint8_t*>(bytes_->data()) + at;
    if (at < start_ || at + n > start_ + buf_.size()) {
      const uint64_t want = std::max<uint64_t>(n, std::min<uint64_t>(kWindow, size_ - at));
      buf_.assign(static_cast<size_t>(want), 0);
      start_ = at;
      if (file_->seek(at)) file_->read(buf_.data(), buf_.size());
    }
    return buf_.data() + (at - start_);
  }

 private:
  static constexpr uint64_t kWindow = uint64_t{1} << 20;
  const std::string* bytes_ = nullptr;
  th::File* file_ = nullptr;
  uint64_t size_ = 0;
  std::vector<uint8_t> buf_;
  uint64_t start_ = 0;
};

class Pairing {
 public:
  Pairing(Rescue file, PairBytes& fb, Rescue copy, PairBytes& cb, const std::string& name,
          bool keep_records)
      : bytes_{&fb, &cb}, name_(name), keep_records_(keep_records) {
    r_[kFileSide] = std::move(file);
    r_[kCopySide] = std::move(copy);
  }

  Rescue run() {
    std::string why_not;
    if (!same_save(&why_not)) {
      Rescue alone = std::move(r_[kFileSide]);
      alone.copy_note = name_ + ": not used: " + why_not;
      return alone;
    }
    gather();
    choose_by_check_value();
    choose_by_links();
    return build();
  }

 private:
  const CheckedPiece& piece(int side, size_t i) const { return r_[side].pieces[i]; }

  bool same_bytes(const CheckedPiece& a, const CheckedPiece& b, uint64_t from_a) const {
    const uint64_t skip = from_a - a.offset;
    const size_t n = static_cast<size_t>(a.end - from_a);
    return a.end - a.offset == b.end - b.offset &&
           std::memcmp(bytes_[kFileSide]->at(from_a, n), bytes_[kCopySide]->at(b.offset + skip, n),
                       n) == 0;
  }

  // The two files hold one save: their headers agree where both were
  // read, and the blocks both hold at one place agree more often than not.
  bool same_save(std::string* why) {
    const Rescue &a = r_[kFileSide], &b = r_[kCopySide];
    for (size_t i = 0; i < b.pieces.size(); ++i) copy_at_.emplace(b.pieces[i].offset, i);
    if (a.count_known && b.count_known &&
        (a.header.check != b.header.check || a.header.node_count != b.header.node_count)) {
      *why = "it holds another save (check value " + hex4(b.header.check) + ", node count " +
             std::to_string(b.header.node_count) + "; the file's " + hex4(a.header.check) + ", " +
             std::to_string(a.header.node_count) + ")";
      return false;
    }
    uint64_t agree = 0, differ = 0;
    for (const CheckedPiece& p : a.pieces) {
      auto it = copy_at_.find(p.offset);
      if (p.block < 0 || it == copy_at_.end() || b.pieces[it->second].block < 0) continue;
      (same_bytes(p, b.pieces[it->second], p.offset) ? agree : differ) += 1;
    }
    if (differ > agree || (agree == 0 && !(a.count_known && b.count_known))) {
      *why = "its blocks do not stand where the file's do (" + std::to_string(agree) +
             " the same, " + std::to_string(differ) + " different)";
      return false;
    }
    return true;
  }

  static std::string hex4(uint32_t v) {
    static const char* digits = "0123456789abcdef";
    std::string s(4, '0');
    for (int i = 3; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = digits[v & 15];
    return s;
  }

  // Every piece of the file, and where the file has none (its damaged
  // stretches, and past its end) those of the copy that lie there whole.
  void gather() {
    const Rescue &a = r_[kFileSide], &b = r_[kCopySide];
    std::vector<std::pair<uint64_t, uint64_t>> filled;  // spans taken from the copy
    auto take_copy = [&](uint64_t from, uint64_t to) {
      auto first =
          std::lower_bound(b.pieces.begin(), b.pieces.end(), from,
                           [](const CheckedPiece& p, uint64_t at) { return p.offset < at; });
      for (auto it = first; it != b.pieces.end() && it->end <= to; ++it) {
        entries_.push_back(
            {kCopySide, static_cast<size_t>(it - b.pieces.begin()), TakenFrom::kCopyLost});
        filled.emplace_back(it->offset, it->end);
      }
    };
    for (const LostRange& l : a.lost) {
      take_copy(l.begin, l.end == a.file_size ? UINT64_MAX : l.end);
    }
    if (a.lost.empty() || a.lost.back().end != a.file_size) take_copy(a.file_size, UINT64_MAX);
    std::sort(filled.begin(), filled.end());
    for (size_t i = 0; i < a.pieces.size(); ++i) {
      const CheckedPiece& p = a.pieces[i];
      if (p.block < 0) {
        // A record that fails the record check stands where a damaged
        // stretch begins; a block of the copy there takes its place.
        auto it =
            std::lower_bound(filled.begin(), filled.end(), std::make_pair(p.offset, p.offset));
        const bool at_copy = it != filled.end() && it->first == p.offset;
        const bool overlaps = (it != filled.end() && it->first < p.end) ||
                              (it != filled.begin() && std::prev(it)->second > p.offset);
        if (at_copy) replaced_.emplace(p.offset, true);
        if (!overlaps) entries_.push_back({kFileSide, i, TakenFrom::kFile});
        continue;
      }
      Entry e{kFileSide, i, TakenFrom::kFile};
      auto it = copy_at_.find(p.offset);
      if (it != copy_at_.end() && b.pieces[it->second].block >= 0 &&
          !same_bytes(p, b.pieces[it->second], p.offset)) {
        e.other = static_cast<int64_t>(it->second);
      }
      entries_.push_back(e);
    }
    std::sort(entries_.begin(), entries_.end(), [&](const Entry& x, const Entry& y) {
      return piece(x.side, x.piece).offset < piece(y.side, y.piece).offset;
    });
    for (Entry& e : entries_) {
      if (e.side == kCopySide && replaced_.count(piece(e.side, e.piece).offset) != 0) {
        e.why = TakenFrom::kCopyUnreadable;
      }
    }
  }

  const th::HeaderFields* header() const {
    if (r_[kFileSide].count_known) return &r_[kFileSide].header;
    return r_[kCopySide].count_known ? &r_[kCopySide].header : nullptr;
  }

  uint16_t run_entry(uint16_t fcs, const Entry& e, bool other) const {
    const int side = other ? kCopySide : e.side;
    const CheckedPiece& p = piece(side, other ? static_cast<size_t>(e.other) : e.piece);
    const size_t n = static_cast<size_t>(p.end - p.record_offset());
    return th::fcs16_run(fcs, bytes_[side]->at(p.record_offset(), n), n);
  }

  // Blocks that both files hold at one place with other records: the
  // combination of versions whose records give the stored check value,
  // when exactly one does; else the file's own.
  void choose_by_check_value() {
    std::vector<size_t> choices;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      if (e.other < 0) continue;
      const CheckedPiece &p = piece(kFileSide, e.piece), &q = piece(kCopySide, e.other);
      if (!same_bytes(p, q, p.record_offset())) choices.push_back(i);
    }
    const th::HeaderFields* h = header();
    if (choices.empty() || h == nullptr || choices.size() > kMaxChoices) return;
    uint16_t prefix = th::kFcsInit;
    for (size_t i = 0; i < choices.front(); ++i) prefix = run_entry(prefix, entries_[i], false);
    // The runs over the entries after each differing block, up to the
    // next one or the end.
    std::vector<FixedRun> between(choices.size());
    for (size_t c = 0; c < choices.size(); ++c) {
      const size_t to = c + 1 < choices.size() ? choices[c + 1] : entries_.size();
      uint64_t length = 0;
      uint16_t constant = 0;
      for (size_t i = choices[c] + 1; i < to; ++i) {
        const CheckedPiece& p = piece(entries_[i].side, entries_[i].piece);
        length += p.end - p.record_offset();
        constant = run_entry(constant, entries_[i], false);
      }
      between[c].linear = Linear16::of_length(length);
      between[c].constant = constant;
    }
    const uint64_t combos = uint64_t{1} << choices.size();
    uint64_t found = 0, matches = 0;
    for (uint64_t mask = 0; mask < combos && matches < 2; ++mask) {
      uint16_t fcs = prefix;
      for (size_t c = 0; c < choices.size(); ++c) {
        fcs = between[c](run_entry(fcs, entries_[choices[c]], ((mask >> c) & 1) != 0));
      }
      if (th::fcs16_check(h->check, fcs)) {
        found = mask;
        ++matches;
      }
    }
    if (matches != 1) return;
    for (size_t c = 0; c < choices.size(); ++c) {
      if (((found >> c) & 1) == 0) continue;
      Entry& e = entries_[choices[c]];
      e.side = kCopySide;
      e.piece = static_cast<size_t>(e.other);
      e.why = TakenFrom::kCopyCheck;
    }
  }

  const RescuedBlock& block_of(const Entry& e, bool other) const {
    const int side = other ? kCopySide : e.side;
    const CheckedPiece& p = piece(side, other ? static_cast<size_t>(e.other) : e.piece);
    return r_[side].blocks[static_cast<size_t>(p.block)];
  }

  // Blocks whose records are the same but whose lines differ: the copy's
  // line when only its parent is a category among the blocks before.
  void choose_by_links() {
    std::unordered_map<uint32_t, bool> seen;  // node id: is a category
    auto resolves = [&](const RescuedBlock& b) {
      auto it = seen.find(b.line.parent_id);
      return it != seen.end() && it->second;
    };
    for (Entry& e : entries_) {
      if (piece(e.side, e.piece).block < 0) continue;
      if (e.other >= 0 && e.side == kFileSide && e.why == TakenFrom::kFile) {
        const RescuedBlock &mine = block_of(e, false), &theirs = block_of(e, true);
        const CheckedPiece& p = piece(kFileSide, e.piece);
        if (same_bytes(p, piece(kCopySide, static_cast<size_t>(e.other)), p.record_offset()) &&
            !resolves(mine) && resolves(theirs)) {
          e.side = kCopySide;
          e.piece = static_cast<size_t>(e.other);
          e.why = TakenFrom::kCopyLinks;
        }
      }
      const RescuedBlock& b = block_of(e, false);
      seen.emplace(b.line.node_id, th::is_category(b.line.kind));
    }
  }

  // The "item=" lines of a stretch, counted in the file where it has
  // bytes, else in the copy.
  uint64_t tags_in(uint64_t from, uint64_t to) const {
    PairBytes& s = from < bytes_[kFileSide]->size() ? *bytes_[kFileSide] : *bytes_[kCopySide];
    uint64_t n = 0;
    for (uint64_t i = from; i < to && i + th::kNodeLineSize <= s.size(); ++i) {
      const uint8_t* p = s.at(i, th::kNodeLineSize);
      if ((p[0] == 'i' || p[0] == 'I') && th::has_line_tag(p)) ++n;
    }
    return n;
  }

  // The lost range of either file that holds `at`, the file's first.
  const LostRange* lost_at(uint64_t at) const {
    for (int side : {kFileSide, kCopySide}) {
      for (const LostRange& l : r_[side].lost) {
        if (l.begin <= at && at < l.end) return &l;
      }
    }
    return nullptr;
  }

  void add_gap(Rescue& m, uint64_t from, uint64_t to) {
    if (from >= to) return;
    const LostRange* l = lost_at(from);
    LostRange g{from, to, tags_in(from, to),
                l != nullptr ? l->reason : "no block stands here in either file"};
    g.runs_out = l != nullptr && l->runs_out && to == m.file_size;
    if (from >= th::kHeaderBlockSize && tags_in(from, from + 1) == 0) ++g.blocks;
    m.lost.push_back(g);
  }

  Rescue build() {
    Rescue m;
    const Rescue &a = r_[kFileSide], &b = r_[kCopySide];
    m.file_size = std::max(a.file_size, b.file_size);
    const th::HeaderFields* h = header();
    m.count_known = h != nullptr;
    if (h != nullptr) {
      m.header = *h;
      m.node_count = h->node_count;
    } else {
      m.header = a.header;
    }
    uint16_t fcs = th::kFcsInit;
    uint64_t covered = h != nullptr ? th::kHeaderBlockSize : 0;
    uint64_t from_copy = 0;
    for (const Entry& e : entries_) {
      fcs = run_entry(fcs, e, false);
      CheckedPiece p = piece(e.side, e.piece);
      add_gap(m, covered, p.offset);
      covered = std::max(covered, p.end);
      if (p.block >= 0) {
        RescuedBlock blk = std::move(r_[e.side].blocks[static_cast<size_t>(p.block)]);
        if (e.side == kCopySide && keep_records_) {
          // The copy's rescue kept no record: it is read from its bytes.
          const size_t n = static_cast<size_t>(p.end - p.record_offset());
          const uint8_t* at = bytes_[kCopySide]->at(p.record_offset(), n);
          blk.record = converted_record(b.header.major, b.header.minor, blk.line.kind,
                                        std::vector<uint8_t>(at, at + n));
        }
        blk.taken = e.side == kFileSide ? TakenFrom::kFile : e.why;
        from_copy += e.side == kCopySide ? 1 : 0;
        p.block = static_cast<int64_t>(m.blocks.size());
        m.blocks.push_back(std::move(blk));
      }
      m.pieces.push_back(p);
    }
    add_gap(m, covered, m.file_size);
    m.check_ok = h != nullptr && th::fcs16_check(h->check, fcs);
    m.count_ok = h != nullptr && h->node_count == m.blocks.size();
    m.header_text = a.header_text;
    link_rescued(m);
    m.copy_note = name_ + ": holds the same save: " +
                  (from_copy == 0 ? std::string("none of its blocks mends what the file lost")
                                  : plural(from_copy, "block", "blocks") + " taken from it");
    return m;
  }

  PairBytes* bytes_[2];
  std::string name_;
  bool keep_records_;
  Rescue r_[2];
  std::unordered_map<uint64_t, size_t> copy_at_;  // the copy's pieces by offset
  std::unordered_map<uint64_t, bool> replaced_;   // offsets of the file's failing records
  std::vector<Entry> entries_;
};

}  // namespace

Rescue rescue_pair(Rescue file_rescue, const std::string& file, const std::string& copy,
                   const std::string& copy_name) {
  if (!file_rescue.damaged() || copy.empty()) return file_rescue;
  PairBytes fb(file), cb(copy);
  return Pairing(std::move(file_rescue), fb, rescue_blocks(copy, false), cb, copy_name, true).run();
}

Rescue count_rescued_pair(const std::string& path, const std::string& copy_path) {
  return count_rescued_pair(count_rescued_blocks(path), path, copy_path);
}

Rescue count_rescued_pair(Rescue alone, const std::string& path, const std::string& copy_path,
                          Rescue* copy_rescue) {
  if (!alone.damaged() || path_kind(copy_path) != PathKind::kFile) return alone;
  std::string why;
  std::unique_ptr<InputFile> file = InputFile::open(path, &why);
  std::unique_ptr<InputFile> copy = InputFile::open(copy_path, &why);
  uint64_t file_size = 0, copy_size = 0;
  if (file == nullptr || copy == nullptr || !file->size(&file_size) || !copy->size(&copy_size) ||
      copy_size == 0) {
    return alone;
  }
  PairBytes fb(*file, file_size), cb(*copy, copy_size);
  Rescue copy_alone =
      copy_rescue != nullptr ? std::move(*copy_rescue) : count_rescued_blocks(copy_path);
  return Pairing(std::move(alone), fb, std::move(copy_alone), cb, copy_path, false).run();
}

}  // namespace taskhist
