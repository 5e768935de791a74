// Turns a stream of bytes into a sequence of checked export calls
// (model_calls.h): the model-based test feeds it from a seeded generator,
// the API fuzz target from the fuzzer's input. Every byte value decodes to
// some call, so any input is a valid program; ids are drawn from the live
// nodes, the root, 0, destroyed nodes and arbitrary values, records with
// random lengths (now and then past their capacity) over garbage bytes.
#ifndef TASKHISTORY_TESTS_SUPPORT_MODEL_OPS_H
#define TASKHISTORY_TESTS_SUPPORT_MODEL_OPS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model_calls.h"
#include "platform/mix64.h"
#include "records/verify.h"

namespace model {

// A source of bytes; past its end it gives zeros and reports done().
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint8_t byte() = 0;
  virtual bool done() const = 0;
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return v;
  }
  // A number below n (n > 0), from two bytes.
  uint32_t below(uint32_t n) { return (uint32_t(byte()) << 8 | byte()) % n; }
};

class SpanSource final : public ByteSource {
 public:
  SpanSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() override { return pos_ < size_ ? data_[pos_++] : (pos_++, 0); }
  bool done() const override { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// SplitMix64: a small, fast generator with a fixed sequence per seed.
class SeededSource final : public ByteSource {
 public:
  explicit SeededSource(uint64_t seed) : state_(seed) {}
  uint8_t byte() override {
    if (left_ == 0) {
      bits_ = th::mix64(state_ += th::kGoldenGamma);
      left_ = 8;
    }
    --left_;
    const auto b = uint8_t(bits_);
    bits_ >>= 8;
    return b;
  }
  bool done() const override { return false; }

 private:
  uint64_t state_;
  uint64_t bits_ = 0;
  int left_ = 0;
};

struct OpLimits {
  size_t max_nodes = 300;       // adds are skipped beyond this many live nodes
  bool allow_lifecycle = true;  // flush, uninit and init
};

class OpDecoder {
 public:
  OpDecoder(ByteSource& src, Checked& c, OpLimits limits) : s_(src), c_(c), lim_(limits) {}

  // Decodes and runs one call; false when the library disagreed with the
  // model (c.error says how).
  bool step() {
    const uint8_t op = s_.byte();
    switch (op % 20) {
      case 0: return c_.root_id();
      case 1: return c_.root_info();
      case 2: return c_.parent_id(any_id());
      case 3: return c_.child_info(true, parent_id(), index(), s_.byte() & 1);
      case 4: return c_.child_info(false, parent_id(), index(), s_.byte() & 1);
      case 5: return c_.update(true, record(true, any_id()));
      case 6: return c_.update(false, record(false, any_id()));
      case 7:
      case 8: return add(true);
      case 9:
      case 10:
      case 11: return add(false);
      case 12: return (s_.byte() & 1) ? c_.erase(any_id(), s_.byte() & 1) : add(false);
      case 13: return c_.move(parent_id(), any_id(), s_.byte() & 1);
      case 14: return reorder();
      case 15: return reset();
      case 16: return verify_fixed();
      case 17: return c_.verify_node(int32_t(s_.u32() | 1), kind(), any_id());
      case 18: return lifecycle();
      default: return (s_.byte() % 8 == 0) ? c_.check_all() : c_.parent_id(any_id());
    }
  }

 private:
  bool add(bool category) {
    const NodeId parent = parent_id();
    Bytes rec = record(category, s_.u32());
    if (c_.t.live() >= lim_.max_nodes) return true;
    return c_.add(category, parent, rec);
  }

  // Now and then the default tree, or the content of a node destroyed.
  bool reset() {
    const uint8_t b = s_.byte();
    if (b % 32 == 0) return c_.default_content();
    if (b % 32 < 4) return c_.delete_content(any_id());
    return c_.verify_node(1, kind(), any_id());
  }

  bool reorder() {
    const int32_t k = kind();
    const NodeId parent = parent_id();
    const int p = c_.store ? c_.t.lookup(parent) : -1;
    std::vector<NodeId> order;
    if (p != -1)
      for (int x : c_.t.kids_of(p, k == 0)) order.push_back(c_.t.n[x].id);
    shuffle(order);
    spoil(order);
    return c_.reorder(k, parent, order, s_.u32());
  }

  bool verify_fixed() {
    const int32_t k = kind();
    Bytes rec = record(k == 0, s_.u32());
    uint32_t size = uint32_t(rec.size());
    const uint8_t how = s_.byte();
    if (how % 8 == 0) size = s_.u32() % 16 == 0 ? fixed_size(k != 0) : size + 1 - 2 * (how & 16);
    return c_.verify_fixed(k, rec, size, how == 0xFF);
  }

  bool lifecycle() {
    const uint8_t how = s_.byte();
    if (!lim_.allow_lifecycle) return c_.check_all();
    if (!c_.store) return c_.do_init(how & 1);
    switch (how % 8) {
      case 0: return c_.do_flush() && c_.do_uninit() && c_.do_init(how & 8);
      case 1: return c_.do_flush();
      case 2: return c_.do_uninit();
      case 3: return c_.do_init(how & 8);
      case 4: return flush_during(1 + how / 8);
      default: return c_.check_all();
    }
  }

  // A flush while another thread makes `calls` more calls (none of them
  // lifecycle calls).
  bool flush_during(uint32_t calls) {
    return c_.do_flush_during([this, calls] {
      const bool lifecycle = lim_.allow_lifecycle;
      lim_.allow_lifecycle = false;
      bool ok = true;
      for (uint32_t i = 0; i < calls && ok; ++i) ok = step();
      lim_.allow_lifecycle = lifecycle;
      return ok;
    });
  }

  // ---- Arguments --------------------------------------------------------------

  int32_t kind() {
    const uint8_t b = s_.byte();
    return (b & 3) == 0 ? 0 : (b & 3) == 1 ? 1 : int32_t(b) << 24 | b;
  }
  uint32_t index() {
    const uint8_t b = s_.byte();
    return b < 200 ? b % 8 : b < 250 ? s_.below(64) : s_.u32();
  }
  NodeId live_id(bool categories_only) {
    if (!c_.store) return s_.u32();
    const std::vector<int> live = c_.live_nodes(categories_only);
    if (live.empty()) return 0;
    return c_.t.n[live[s_.below(uint32_t(live.size()))]].id;
  }
  // An id for "the node to act on": mostly a live node of either kind.
  NodeId any_id() { return odd_id(s_.byte(), false); }
  // An id for "the parent or destination": mostly a live category.
  NodeId parent_id() { return odd_id(s_.byte(), true); }
  NodeId odd_id(uint8_t b, bool category) {
    switch (b % 16) {
      case 0: return 0;
      case 1: return c_.store ? c_.t.n[c_.t.root].id : s_.u32();
      case 2: return s_.u32();
      case 3: return c_.dead.empty() ? 0 : c_.dead[s_.below(uint32_t(c_.dead.size()))];
      case 4: return live_id(false);
      default: return live_id(category);
    }
  }

  // A fixed record over garbage: every string of a random length (most
  // short, some at capacity, rarely past it), the words random.
  Bytes record(bool category, NodeId id) {
    Bytes r(fixed_size(category), s_.byte());
    const uint8_t g = s_.byte();
    for (size_t i = 0; i < r.size(); i += 61) r[i] = uint8_t(i + g);
    wr32(r.data(), id);
    for (const Field& f : fields(category)) {
      if (f.cap == 0) {
        for (uint32_t w = 0; w < f.words; ++w)
          wr32(r.data() + f.off + 4 * w, s_.byte() * 0x01000193u ^ w);
        continue;
      }
      wr32(r.data() + f.off, length(f.cap));
    }
    return r;
  }
  uint32_t length(uint32_t cap) {
    const uint8_t b = s_.byte();
    if (b < 120) return b % 9;
    if (b < 220) return s_.below(cap + 1);
    if (b < 250) return cap;
    if (b < 254) return cap + 1;
    return b == 254 ? 0x80000000u : 0xFFFFFFFFu;
  }

  void shuffle(std::vector<NodeId>& v) {
    for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[s_.below(uint32_t(i))]);
  }
  // Now and then breaks the order: a duplicate, a stranger, a missing
  // entry (the array stays at least as long as the library reads).
  void spoil(std::vector<NodeId>& v) {
    const uint8_t b = s_.byte();
    if (b % 4 != 0 || v.empty()) return;
    const size_t i = s_.below(uint32_t(v.size()));
    if (b & 4)
      v[i] = v[(i + 1) % v.size()];
    else
      v[i] = (b & 8) ? live_id(false) : s_.u32();
  }

  ByteSource& s_;
  Checked& c_;
  OpLimits lim_;
};

}  // namespace model

#endif  // TASKHISTORY_TESTS_SUPPORT_MODEL_OPS_H
