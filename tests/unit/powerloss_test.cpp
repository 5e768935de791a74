// Power loss during flush_to_disk. For every crash point of a flush (each
// create, write and commit of both files) the disk as it stood at the
// crash is turned into many possible disks at the next start
// (test_fs.h: each pending sector applied, dropped, garbled or
// zeroed); on each, init must load the tree from before the flush or the
// tree after it, never a mix, and never fall back to the default tree when
// a complete history was on disk. Then the same for a second crash during
// the flush that follows the first crash's recovery.
//
// Tiny trees are checked over every combination of outcomes (sampled at
// the few crash points with too many); the tree of 1,000 nodes is sampled.
// TH_POWERLOSS_SCALE (percent) scales every count: by default 100
// natively, 25 under the sanitizers and under Wine; scripts/powerloss.sh
// runs 5000 in an optimized build (100,000 states of the large tree, the
// tiny trees fully exhaustive).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "history_builder.h"
#include "taskhistory.h"
#include "test_fs.h"
#include "tree_dump.h"

namespace {

using th_test::TestFs;

struct Tally {
  uint64_t points = 0, states = 0, failures = 0;
  std::string first_failure;
};

// Restarts the library over fs: uninit, init. Gives init's result and the
// loaded tree's fingerprint.
int32_t restart(TestFs& fs, std::string* fp) {
  th_test::UseFs use(fs);
  ::uninit();
  const int32_t r = ::init("h", 1);
  *fp = tree_dump::tree_fingerprint();
  return r;
}

// Runs a flush over a copy of `disk` with the power going at event k.
TestFs crash_flush(const TestFs& disk, uint64_t k) {
  TestFs trial = disk;
  trial.crash_at(k, th_test::kChangeOps);
  th_test::UseFs use(trial);
  ::flush_to_disk();
  return trial;
}

// Events of a flush over `disk` that runs to its end.
uint64_t flush_events(const TestFs& disk) {
  TestFs trial = disk;
  trial.crash_at(0, th_test::kChangeOps);
  th_test::UseFs use(trial);
  EXPECT_EQ(::flush_to_disk(), 0);
  return trial.disk_ops();
}

// The outcomes of the pieces: radix 2 for a creation or a cut, 4 for a sector.
std::vector<uint8_t> radices(const TestFs& crashed) {
  std::vector<uint8_t> r;
  for (const TestFs::Piece& p : crashed.pieces()) r.push_back(p.whole ? 2 : 4);
  return r;
}
uint64_t combinations(const std::vector<uint8_t>& radix) {
  uint64_t n = 1;
  for (uint8_t r : radix) n = n > (1ull << 40) ? n : n * r;
  return n;
}
bool next_combination(std::vector<uint8_t>* o, const std::vector<uint8_t>& radix) {
  for (size_t i = 0; i < o->size(); ++i) {
    if (++(*o)[i] < radix[i]) return true;
    (*o)[i] = 0;
  }
  return false;
}

// A random outcome for every piece, from a few patterns: all applied,
// all dropped, applied up to a point (in the order they were made), each independent.
std::vector<uint8_t> sample(const std::vector<uint8_t>& radix, uint64_t* rng) {
  auto next = [rng]() {
    *rng = *rng * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(*rng >> 33);
  };
  std::vector<uint8_t> o(radix.size(), th_test::kApply);
  const uint32_t mode = next() % 4;
  const size_t cut = radix.empty() ? 0 : next() % radix.size();
  const uint32_t keep = next() % 100;
  for (size_t i = 0; i < o.size(); ++i) {
    if (mode == 1 || (mode == 2 && i > cut)) o[i] = th_test::kDrop;
    if (mode == 2 && i == cut) o[i] = uint8_t(next() % radix[i]);
    if (mode == 3)
      o[i] = next() % 100 < keep ? uint8_t(th_test::kApply) : uint8_t(next() % radix[i]);
  }
  return o;
}

// What a restart may give: one of the trees, loaded (init 0); or, when no
// complete history was on disk before the flush, also the default tree.
struct Allowed {
  std::string before, after;
  bool default_allowed = false;
};

// The pending pieces with their outcomes, for failure messages:
// file:from-to=outcome (T for a creation or a cut; a d g z for the outcomes).
std::string describe(const TestFs& crashed, const std::vector<uint8_t>& o) {
  std::string out;
  const std::vector<TestFs::Piece> ps = crashed.pieces();
  for (size_t i = 0; i < ps.size(); ++i) {
    out += ps[i].file + ":" +
           (ps[i].whole ? std::string("T")
                        : std::to_string(ps[i].from) + "-" + std::to_string(ps[i].to));
    out += std::string("=") + "adgz"[i < o.size() ? o[i] : 0] + " ";
  }
  return out;
}

void check_state(const TestFs& crashed, const std::vector<uint8_t>& o, uint64_t seed,
                 const Allowed& allowed, uint64_t k, Tally* tally) {
  TestFs disk = crashed.after_crash(o, seed);
  std::string fp;
  const int32_t r = restart(disk, &fp);
  ++tally->states;
  const bool ok = (r == 0 && (fp == allowed.before || fp == allowed.after)) ||
                  (r == -4 && allowed.default_allowed);
  if (ok) return;
  if (tally->failures++ == 0) {
    tally->first_failure = "crash at event " + std::to_string(k) + ": init gave " +
                           std::to_string(r) + (r == 0 ? ", a tree that is neither" : "") +
                           "; pieces " + describe(crashed, o);
  }
}

// `restore` makes the library hold the tree to flush, in the state a
// process would be in just before that flush; it runs before every crash.
// Every crash point from 1 to the flush's events + 1 (the flush completes),
// every `stride`-th; at each, every combination of outcomes when there are
// at most `exhaustive`, else `samples` random ones.
// `prepare` puts the library into the state just before the flush and
// returns the disk that flush goes to.
void crash_every_point_of(const std::function<TestFs()>& prepare, const Allowed& allowed,
                          uint64_t exhaustive, uint64_t samples, uint64_t stride, Tally* tally) {
  const uint64_t n = flush_events(prepare());
  uint64_t rng = n * 7919 + tally->states;
  for (uint64_t k = 1; k <= n + 1; k += stride) {
    const TestFs crashed = crash_flush(prepare(), k);
    const std::vector<uint8_t> radix = radices(crashed);
    ++tally->points;
    if (combinations(radix) <= exhaustive) {
      std::vector<uint8_t> o(radix.size(), 0);
      do check_state(crashed, o, k, allowed, k, tally);
      while (next_combination(&o, radix));
      continue;
    }
    for (uint64_t s = 0; s < samples; ++s)
      check_state(crashed, sample(radix, &rng), s, allowed, k, tally);
  }
}

void crash_every_point(const TestFs& disk, const Allowed& allowed,
                       const std::function<void()>& restore, uint64_t exhaustive, uint64_t samples,
                       uint64_t stride, Tally* tally) {
  const auto prepare = [&disk, &restore] {
    restore();
    return disk;
  };
  crash_every_point_of(prepare, allowed, exhaustive, samples, stride, tally);
}

// A session that loaded `disk` and flushed it once (so that both files are
// known to be what that save left), then made `change`: the disk as it
// stands then, which the next flush patches.
TestFs saved_then_changed(const TestFs& disk, const std::function<void()>& change) {
  TestFs d = disk;
  std::string fp;
  EXPECT_EQ(restart(d, &fp), 0);
  {
    th_test::UseFs use(d);
    EXPECT_EQ(::flush_to_disk(), 0);
  }
  change();
  return d;
}

// ---- Scenarios -----------------------------------------------------------------

// A disk holding the tree that `build` makes on the default tree (flushed
// cleanly), the fingerprints before and after `change`, and a disk holding
// the changed tree, from which a restart gives the library the tree to
// flush in its usual state (both files known complete).
struct Scenario {
  TestFs before_disk, after_disk;
  Allowed allowed;
};

Scenario make_scenario(const std::function<void()>& build, const std::function<void()>& change) {
  Scenario s;
  {
    th_test::UseFs use(s.before_disk);
    ::uninit();
    EXPECT_EQ(::init("h", 1), -4);
    build();
    EXPECT_EQ(::flush_to_disk(), 0);
  }
  s.allowed.before = tree_dump::tree_fingerprint();
  change();
  s.allowed.after = tree_dump::tree_fingerprint();
  s.after_disk = s.before_disk;
  th_test::UseFs use(s.after_disk);
  EXPECT_EQ(::flush_to_disk(), 0);
  return s;
}

std::function<void()> reload_from(TestFs* disk) {
  return [disk] {
    std::string fp;
    EXPECT_EQ(restart(*disk, &fp), 0);
  };
}

// After a first crash (at k1, outcome o) and the restart that loads one
// of the trees, `change` and a second flush that crashes at every point.
void second_crash(const Scenario& s, uint64_t k1, const std::vector<uint8_t>& o,
                  const std::function<void()>& change, uint64_t samples, uint64_t stride,
                  Tally* tally) {
  reload_from(const_cast<TestFs*>(&s.after_disk))();
  TestFs disk = crash_flush(s.before_disk, k1).after_crash(o, k1);
  Allowed allowed;
  std::string loaded;
  if (restart(disk, &loaded) != 0) return;  // counted by the first-crash tests
  allowed.before = loaded;
  change();
  allowed.after = tree_dump::tree_fingerprint();
  const auto restore = [&disk, &change] {
    std::string fp;
    EXPECT_EQ(restart(disk, &fp), 0);
    change();
  };
  crash_every_point(disk, allowed, restore, samples, samples, stride, tally);
}

void report(const char* what, const Tally& t) {
  std::printf("[powerloss] %s: %llu crash points, %llu states checked\n", what,
              (unsigned long long)t.points, (unsigned long long)t.states);
  EXPECT_EQ(t.failures, 0u) << what << ": " << t.failures
                            << " bad states; first: " << t.first_failure;
}

// The scale when TH_POWERLOSS_SCALE is not set: lower where every load is
// many times slower (Wine, sanitizers).
#if defined(_WIN32)
constexpr uint64_t kDefaultScale = 25;
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kDefaultScale = 25;
#else
constexpr uint64_t kDefaultScale = 100;
#endif

// `base` scaled by TH_POWERLOSS_SCALE percent, at least `least`.
uint64_t scaled(uint64_t base, uint64_t least) {
  const char* v = std::getenv("TH_POWERLOSS_SCALE");
  const uint64_t percent = v != nullptr ? std::strtoull(v, nullptr, 10) : kDefaultScale;
  const uint64_t n = base * percent / 100;
  return n < least ? least : n;
}
uint64_t exhaustive_limit() { return scaled(1u << 15, 1u << 8); }
uint64_t tiny_samples() { return scaled(2048, 64); }

// ---- Trees and changes -------------------------------------------------------------

NodeId root() { return ::get_root_info(nullptr); }

void tiny_root_item() {
  ASSERT_TRUE(history_builder::bare_root());
  ItemInfo it = history_builder::item_record("one", 1, 0);
  ASSERT_TRUE(history_builder::add_fixed(root(), &it));
}
void rewrite_first_item() {
  ItemInfo it = history_builder::item_record("changed", 2, 3);
  it.id = ::get_item_info(root(), 0, nullptr);
  ASSERT_EQ(::update_item_info(&it), 0);
}
void add_category_with_item() {
  CategoryInfo c = history_builder::category_record("cat", 3);
  ASSERT_TRUE(history_builder::add_fixed(root(), &c));
  ItemInfo it = history_builder::item_record("two", 4, 0);
  ASSERT_TRUE(history_builder::add_fixed(c.id, &it));
}
void tiny_category_item() {
  ASSERT_TRUE(history_builder::bare_root());
  add_category_with_item();
}
void move_item_to_root() {
  const NodeId c = ::get_category_info(root(), 0, nullptr);
  ASSERT_EQ(::move_item(root(), ::get_item_info(c, 0, nullptr)), 0);
}
void delete_first_category() {
  ASSERT_EQ(::delete_category(::get_category_info(root(), 0, nullptr)), 0);
}

void thousand_nodes() {
  ASSERT_TRUE(history_builder::bare_root());
  history_builder::Built b;
  ASSERT_TRUE(history_builder::grow(999, "n", 40, &b));
}
void rewrite_every_seventh() {
  ASSERT_TRUE(history_builder::rewrite_items(history_builder::enumerate(), 7, 1, 20));
}
void rewrite_every_fifth() {
  ASSERT_TRUE(history_builder::rewrite_items(history_builder::enumerate(), 5, 2, 60));
}

class PowerLoss : public ::testing::Test {
 protected:
  void TearDown() override { ::uninit(); }
};

struct TinyCase {
  const char* name;
  void (*build)();
  void (*change)();
  void (*second_change)();
};
const TinyCase kTiny[] = {
    {"root+item, rewrite", tiny_root_item, rewrite_first_item, add_category_with_item},
    {"category+item, move", tiny_category_item, move_item_to_root, delete_first_category},
    {"root+item, add", tiny_root_item, add_category_with_item, rewrite_first_item}};

TEST_F(PowerLoss, TinyTreesEveryOutcomeOfEveryCrashPoint) {
  for (const TinyCase& c : kTiny) {
    Scenario s = make_scenario(c.build, c.change);
    Tally t;
    crash_every_point(s.before_disk, s.allowed, reload_from(&s.after_disk), exhaustive_limit(),
                      tiny_samples(), 1, &t);
    report(c.name, t);
  }
}

TEST_F(PowerLoss, TinyTreesSecondCrashDuringTheNextFlush) {
  for (const TinyCase& c : kTiny) {
    Scenario s = make_scenario(c.build, c.change);
    reload_from (&s.after_disk)();
    const uint64_t n = flush_events(s.before_disk);
    Tally t;
    uint64_t rng = 99;
    for (uint64_t k1 = 1; k1 <= n + 1; ++k1) {
      reload_from (&s.after_disk)();
      const std::vector<uint8_t> radix = radices(crash_flush(s.before_disk, k1));
      for (int j = 0; j < 2; ++j)
        second_crash(s, k1, sample(radix, &rng), c.second_change, scaled(4, 1), 1, &t);
    }
    report((std::string(c.name) + ", second crash").c_str(), t);
  }
}

TEST_F(PowerLoss, FirstFlushMayLeaveTheDefaultTreeButNoMix) {
  TestFs empty;
  const auto restore = [&empty] {
    TestFs fresh = empty;
    std::string fp;
    ASSERT_EQ(restart(fresh, &fp), -4);
    tiny_category_item();
  };
  restore();
  Allowed allowed;
  allowed.after = tree_dump::tree_fingerprint();
  allowed.default_allowed = true;
  Tally t;
  crash_every_point(empty, allowed, restore, exhaustive_limit(), tiny_samples(), 1, &t);
  report("first flush", t);
}

TEST_F(PowerLoss, ThousandNodesSampledAtEveryCrashPoint) {
  const uint64_t states = scaled(2000, 50);
  Scenario s = make_scenario(thousand_nodes, rewrite_every_seventh);
  reload_from (&s.after_disk)();
  const uint64_t n = flush_events(s.before_disk) + 1;
  const uint64_t stride = n > states ? n / states : 1;
  const uint64_t samples = states > n ? (states + n - 1) / n : 1;
  Tally t;
  crash_every_point(s.before_disk, s.allowed, reload_from(&s.after_disk), 1, samples, stride, &t);
  report("1000 nodes", t);
  EXPECT_GE(t.states, states * 9 / 10);
}

TEST_F(PowerLoss, ThousandNodesSecondCrashSampled) {
  const uint64_t states = scaled(500, 24);
  Scenario s = make_scenario(thousand_nodes, rewrite_every_seventh);
  reload_from (&s.after_disk)();
  const uint64_t n = flush_events(s.before_disk) + 1;
  Tally t;
  uint64_t rng = 5;
  const uint64_t firsts = 12;
  for (uint64_t j = 0; j < firsts; ++j) {
    const uint64_t k1 = 1 + (j * n) / firsts;
    reload_from (&s.after_disk)();
    const std::vector<uint8_t> radix = radices(crash_flush(s.before_disk, k1));
    const uint64_t per_first = states / firsts;
    const uint64_t stride = n > per_first ? n / per_first + 1 : 1;
    second_crash(s, k1, sample(radix, &rng), rewrite_every_fifth, 1, stride, &t);
  }
  report("1000 nodes, second crash", t);
}

// Patched saves: the flush under test writes only the changed records of
// both files (after a flush that saved both); every crash point keeps the
// tree before or after it.
void tick_every_item() { ASSERT_TRUE(history_builder::tick_items(1, 7)); }
void tick_every_seventh() { ASSERT_TRUE(history_builder::tick_items(7, 3)); }

TEST_F(PowerLoss, PatchedSavesEveryCrashPoint) {
  struct Case {
    const char* name;
    void (*build)();
    void (*change)();
    uint64_t states;
    uint64_t exhaustive;  // combinations checked in full up to this many
  } cases[] = {
      {"root+item, patched", tiny_root_item, tick_every_item, tiny_samples(), exhaustive_limit()},
      {"1000 nodes, patched", thousand_nodes, tick_every_seventh, scaled(2000, 50), 1}};
  for (const Case& c : cases) {
    Scenario s = make_scenario(c.build, c.change);
    const auto prepare = [&] { return saved_then_changed(s.before_disk, c.change); };
    {
      // The flush under test is a patch: no file is cut or written whole.
      TestFs trial = prepare();
      th_test::UseFs use(trial);
      trial.reset_counts();
      ASSERT_EQ(::flush_to_disk(), 0);
      ASSERT_EQ(trial.op_count(th_test::kCut), 0u) << c.name;
      ASSERT_GT(trial.op_count(th_test::kWrite), 0u) << c.name;
    }
    const uint64_t n = flush_events(prepare()) + 1;
    const uint64_t samples = c.states > n ? (c.states + n - 1) / n : 1;
    const uint64_t stride = n > c.states ? n / c.states : 1;
    Tally t;
    crash_every_point_of(prepare, s.allowed, c.exhaustive, samples, stride, &t);
    report(c.name, t);
  }
}

// One file that fails during the flush (read-only from the start, or a
// write that fails part-way): when it is the first one (the copy, after
// the main file was loaded), the other is replaced whole through a file
// beside it; every crash point of that path keeps the tree before or after.
TEST_F(PowerLoss, ReplacingTheOtherFileWhenOneFailsEveryCrashPoint) {
  Scenario s = make_scenario(tiny_category_item, move_item_to_root);
  struct Case {
    const char* name;
    void (*spoil)(TestFs* disk);
  } cases[] = {{"copy read-only", [](TestFs* d) { d->set_unwritable("h.bak"); }},
               {"main file read-only", [](TestFs* d) { d->set_unwritable("h"); }},
               {"copy's first write fails", [](TestFs* d) { d->fail(th_test::kWrite, 1); }},
               {"copy's data commit fails", [](TestFs* d) { d->fail(th_test::kCommit, 2); }}};
  for (const Case& c : cases) {
    const auto prepare = [&] {
      reload_from (&s.after_disk)();
      TestFs d = s.before_disk;
      c.spoil(&d);
      return d;
    };
    Tally t;
    crash_every_point_of(prepare, s.allowed, exhaustive_limit(), tiny_samples(), 1, &t);
    report(c.name, t);
  }
}

}  // namespace
