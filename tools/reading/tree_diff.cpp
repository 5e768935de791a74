// diff's reading and matching of two histories; see tree_diff.h.
#include "reading/tree_diff.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <random>
#include <unordered_map>

#include "text/output.h"
#include "text/text_form.h"
#include "text/tool_error.h"

namespace taskhist {
namespace {

// Two polynomial hashes modulo the prime 2^31 - 1 with keyed bases: for
// two different inputs of n 16-bit pieces the chance that both agree is
// below (n / 2^31)^2, whatever the inputs, as long as the key is unknown.
class KeyedHash {
 public:
  static constexpr uint64_t kPrime = (uint64_t{1} << 31) - 1;
  explicit KeyedHash(uint64_t seed)
      : base1_(seed % (kPrime - 2) + 2), base2_((seed >> 32) % (kPrime - 2) + 2) {}
  void piece(uint32_t v) {  // v < 2^31 - 1
    h1_ = (h1_ * base1_ + v + 1) % kPrime;
    h2_ = (h2_ * base2_ + v + 1) % kPrime;
  }
  void word(uint32_t w) {
    piece(w & 0xffff);
    piece(w >> 16);
  }
  void bytes(std::string_view s) {
    piece(static_cast<uint32_t>(s.size() & 0xffff));
    size_t i = 0;
    for (; i + 1 < s.size(); i += 2) {
      piece(static_cast<uint8_t>(s[i]) | static_cast<uint32_t>(static_cast<uint8_t>(s[i + 1]))
                                             << 8);
    }
    if (i < s.size()) piece(static_cast<uint8_t>(s[i]));
  }
  uint64_t value() const { return h1_ << 32 | h2_; }

 private:
  uint64_t base1_, base2_;
  uint64_t h1_ = 0, h2_ = 0;
};

uint64_t mix(uint64_t x) {  // splitmix64's finaliser
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Turns the walk into DiffNodes.
class Builder : public TreeVisitor {
 public:
  Builder(std::vector<DiffNode>* nodes, std::string* names, Record* root, uint64_t seed)
      : nodes_(nodes), names_(names), root_(root), seed_(seed) {}

  void enter(const VisitedNode& v) override {
    // Node indices and the offsets of names are 32 bits.
    if (nodes_->size() >= DiffNode::kNone - 1 || names_->size() > DiffNode::kNone - 1024) {
      fail(kExitNoMemory, "more nodes than diff can hold");
    }
    DiffNode n;
    const Record& r = *v.record;
    n.kind = r.kind;
    n.depth = static_cast<uint32_t>(v.depth);
    if (!open_.empty()) {
      n.parent = open_.back().first;
      n.index = open_.back().second++;
    } else {
      *root_ = r;
    }
    if (v.block != nullptr) {
      n.line_kind = v.block->line.kind;
      n.record_offset = v.block->record_offset();
      n.record_length = v.block->line.record_length;
    }
    std::string_view uid = field_bytes(r.data(), *find_field(r.kind, "uid"));
    n.uid_at = static_cast<uint32_t>(names_->size());
    n.uid_len = static_cast<uint16_t>(uid.size());
    names_->append(uid);
    if (r.kind == kCategory) {
      std::string_view key = field_bytes(r.data(), *find_field(kCategory, "key"));
      n.key_at = static_cast<uint32_t>(names_->size());
      n.key_len = static_cast<uint16_t>(key.size());
      names_->append(key);
    }
    n.fingerprint = record_fingerprint(r, seed_);
    nodes_->push_back(n);
    if (r.kind == kCategory) open_.emplace_back(static_cast<uint32_t>(nodes_->size() - 1), 0);
  }
  void leave(const VisitedNode&) override { open_.pop_back(); }

 private:
  std::vector<DiffNode>* nodes_;
  std::string* names_;
  Record* root_;
  uint64_t seed_;
  std::vector<std::pair<uint32_t, uint32_t>> open_;  // open categories: index, children so far
};

// A uid's nodes in both histories.
struct UidCount {
  uint32_t in_a = 0, in_b = 0;
  uint32_t a = DiffNode::kNone, b = DiffNode::kNone;
};

struct UidHash {
  uint64_t seed;
  size_t operator()(std::string_view s) const {
    KeyedHash h(seed);
    h.bytes(s);
    return static_cast<size_t>(mix(h.value()));
  }
};

// A node's place for the match by rank: its category (in the history the
// rank is counted in, or the matching one), kind, uid and rank.
struct Place {
  uint32_t parent;
  int32_t kind;
  std::string_view uid;
  uint32_t rank;
  bool operator==(const Place& o) const {
    return parent == o.parent && kind == o.kind && rank == o.rank && uid == o.uid;
  }
};

struct PlaceHash {
  UidHash uid;
  size_t operator()(const Place& p) const {
    return static_cast<size_t>(
        mix(uid(p.uid) ^ mix(uint64_t{p.parent} << 32 ^ p.rank) ^ static_cast<uint32_t>(p.kind)));
  }
};

// Marks as moved the entries of `seq` (A-side places, in B's order) that
// are outside one longest increasing run of it.
void mark_out_of_order(const std::vector<std::pair<uint32_t, uint32_t>>& seq, size_t from,
                       size_t to, std::vector<DiffNode>& b_nodes) {
  bool in_order = true;
  for (size_t i = from + 1; i < to && in_order; ++i) in_order = seq[i - 1].first < seq[i].first;
  if (in_order) return;
  // Patience sorting: tails[k] is the entry ending the best run of k + 1.
  std::vector<size_t> tails, before(to - from, SIZE_MAX);
  for (size_t i = from; i < to; ++i) {
    auto at = std::lower_bound(tails.begin(), tails.end(), seq[i].first,
                               [&](size_t t, uint32_t v) { return seq[t].first < v; });
    if (at != tails.begin()) before[i - from] = *(at - 1);
    if (at == tails.end())
      tails.push_back(i);
    else
      *at = i;
  }
  std::vector<bool> kept(to - from, false);
  for (size_t i = tails.back(); i != SIZE_MAX; i = before[i - from]) kept[i - from] = true;
  for (size_t i = from; i < to; ++i) {
    if (!kept[i - from]) b_nodes[seq[i].second].moved = true;
  }
}

}  // namespace

uint64_t record_fingerprint(const Record& record, uint64_t seed) {
  KeyedHash h(seed);
  h.piece(record.kind == kCategory ? 0 : 1);
  for (const Field& f : record_fields(record.kind)) {
    if (f.is_string) {
      h.bytes(field_bytes(record.data(), f));
    } else {
      for (uint32_t i = 0; i < f.words; ++i) h.word(field_word(record.data(), f, i));
    }
  }
  return h.value();
}

uint64_t fresh_diff_seed() {
  uint64_t seed =
      static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
  try {
    std::random_device rd;
    seed ^= (uint64_t{rd()} << 32) ^ rd();
  } catch (const std::exception&) {
    // The clock alone.
  }
  int here = 0;
  return mix(seed ^ reinterpret_cast<uintptr_t>(&here));
}

DiffSide::DiffSide(const std::string& path, std::shared_ptr<th::ProcessLock> hold, uint64_t seed)
    : path_(path), hold_(hold), seed_(seed) {
  try {
    HistorySource h = HistorySource::of_file(path, std::move(hold));
    name_ = h.loaded_path;
    major_ = h.scan.major();
    minor_ = h.scan.minor();
    current_ = h.scan.current_version();
    uint64_t missing = 0;
    for (const ScannedBlock& b : h.scan.blocks) missing += !b.attached || b.below_item ? 1 : 0;
    if (missing > 0) {
      warnings_.push_back(display_file_name(name_) + ": " + plural(missing, "block", "blocks") +
                          " of the file " + (missing == 1 ? "is" : "are") +
                          " not in the tree compared (see taskhist check)");
    }
    nodes_.reserve(h.scan.blocks.size() + 1);
    Builder builder(&nodes_, &names_, &root_, seed);
    walk_saved_tree(h, builder);
  } catch (const std::bad_alloc&) {
    fail(kExitNoMemory, path + ": out of memory while reading it");
  }
}

const Record& DiffSide::record(uint32_t i) {
  const DiffNode& n = nodes_[i];
  if (i == 0) return root_;
  if (file_ == nullptr) {
    std::string why;
    file_ = InputFile::open(path_, &why);
    if (file_ == nullptr) fail(kExitUsage, display_file_name(name_) + ": " + why);
  }
  bytes_.resize(n.record_length);
  if (!file_->seek(n.record_offset) || file_->read(bytes_.data(), bytes_.size()) != bytes_.size()) {
    fail(kExitUsage, display_file_name(name_) + ": changed while it was read");
  }
  record_.kind = n.kind;
  record_.category = CategoryInfo{};
  record_.item = ItemInfo{};
  th::record_to_fixed(n.kind,
                      current_ ? bytes_ : converted_record(major_, minor_, n.line_kind, bytes_),
                      record_.data());
  if (record_fingerprint(record_, seed_) != n.fingerprint) {
    fail(kExitUsage, display_file_name(name_) + ": changed while it was read");
  }
  return record_;
}

std::string DiffSide::place(uint32_t i) const {
  constexpr size_t kShown = 32;
  std::vector<std::string> keys;
  uint32_t at = nodes_[i].parent;
  while (at != DiffNode::kNone && nodes_[at].parent != DiffNode::kNone && keys.size() < kShown) {
    keys.emplace_back(key(nodes_[at]));
    at = nodes_[at].parent;
  }
  bool more = at != DiffNode::kNone && nodes_[at].parent != DiffNode::kNone;
  // As show's key paths: each key in the display form, a "/" in it as \x2f.
  std::string path = more ? "/..." : "";
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
    path += "/";
    for (char c : display_text(*k, TextSort::EightBit)) {
      path += c == '/' ? std::string("\\x2f") : std::string(1, c);
    }
  }
  return path.empty() ? "/" : path;
}

DiffCounts match_histories(DiffSide& a, DiffSide& b, uint64_t seed) {
  std::vector<DiffNode>& an = a.nodes();
  std::vector<DiffNode>& bn = b.nodes();
  DiffCounts counts;
  an[0].match = 0;
  bn[0].match = 0;
  const UidHash uid_hash{seed};
  {
    // By uid: the uids that stand on one node of each history.
    std::unordered_map<std::string_view, UidCount, UidHash> uids(an.size() + bn.size(), uid_hash);
    for (uint32_t i = 1; i < an.size(); ++i) {
      if (an[i].uid_len == 0) continue;
      UidCount& c = uids[a.uid(an[i])];
      ++c.in_a;
      c.a = i;
    }
    for (uint32_t i = 1; i < bn.size(); ++i) {
      if (bn[i].uid_len == 0) continue;
      UidCount& c = uids[b.uid(bn[i])];
      ++c.in_b;
      c.b = i;
    }
    for (const auto& [uid, c] : uids) {
      if (c.in_a != 1 || c.in_b != 1) continue;
      an[c.a].by_uid = bn[c.b].by_uid = true;
      if (an[c.a].kind != bn[c.b].kind) continue;
      an[c.a].match = c.b;
      bn[c.b].match = c.a;
    }
  }
  {
    // By rank below the matching category, for every other node; B's
    // categories are matched before their children (pre-order).
    const PlaceHash place_hash{uid_hash};
    std::unordered_map<Place, uint32_t, PlaceHash> ranks(16, place_hash), places(16, place_hash);
    auto rank = [&](const DiffSide& s, const DiffNode& n) {
      return ranks[Place{n.parent, n.kind, s.uid(n), 0}]++;
    };
    for (uint32_t i = 1; i < an.size(); ++i) {
      if (an[i].by_uid) continue;
      uint32_t r = rank(a, an[i]);
      places.emplace(Place{an[i].parent, an[i].kind, a.uid(an[i]), r}, i);
    }
    ranks.clear();
    for (uint32_t i = 1; i < bn.size(); ++i) {
      if (bn[i].by_uid) continue;
      uint32_t r = rank(b, bn[i]);
      uint32_t parent = bn[bn[i].parent].match;
      if (parent == DiffNode::kNone) continue;
      auto it = places.find(Place{parent, bn[i].kind, b.uid(bn[i]), r});
      if (it == places.end() || an[it->second].match != DiffNode::kNone) continue;
      an[it->second].match = i;
      bn[i].match = it->second;
    }
  }
  // Moves: to another category, or out of order among the children that
  // stayed (A's places in B's order, by B's category).
  std::vector<std::pair<uint32_t, uint32_t>> stayed;  // (A's index among siblings, B node)
  std::vector<uint32_t> group_of;                     // B's category of each entry
  for (uint32_t i = 1; i < bn.size(); ++i) {
    uint32_t m = bn[i].match;
    if (m == DiffNode::kNone) {
      ++counts.added;
      continue;
    }
    if (an[an[m].parent].match != bn[i].parent) {
      bn[i].moved = true;
    } else {
      stayed.emplace_back(an[m].index, i);
      group_of.push_back(bn[i].parent);
    }
  }
  // Group by category, keeping B's order (a counting sort).
  std::vector<size_t> start(bn.size() + 1, 0);
  for (uint32_t g : group_of) ++start[g + 1];
  for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  std::vector<std::pair<uint32_t, uint32_t>> grouped(stayed.size());
  {
    std::vector<size_t> fill(start.begin(), start.end() - 1);
    for (size_t i = 0; i < stayed.size(); ++i) grouped[fill[group_of[i]]++] = stayed[i];
  }
  stayed.clear();
  stayed.shrink_to_fit();
  group_of.clear();
  group_of.shrink_to_fit();
  for (size_t g = 0; g + 1 < start.size(); ++g) {
    if (start[g + 1] - start[g] > 1) mark_out_of_order(grouped, start[g], start[g + 1], bn);
  }
  for (uint32_t i = 0; i < bn.size(); ++i) {
    uint32_t m = bn[i].match;
    if (m == DiffNode::kNone) continue;
    counts.moved += bn[i].moved ? 1 : 0;
    counts.changed += an[m].fingerprint != bn[i].fingerprint ? 1 : 0;
  }
  for (const DiffNode& n : an) counts.removed += n.match == DiffNode::kNone ? 1 : 0;
  return counts;
}

}  // namespace taskhist
