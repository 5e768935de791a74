// The newest save always loads. Sessions over the fault file layer in
// which one file misses saves (read-only for a session, held by another
// program during a flush, a full disk, a replacement that cannot be made,
// a leftover of a killed save behind a stamp that does not move), and in
// which every flush is also stopped at each of its disk operations in turn
// (a kill: what was written stays; a power cut: only what was committed).
// After each stop, and after each flush that returned 0, a fresh init must
// load a tree some flush saved: the one that returned 0 last, or the one
// the stopped flush was writing; never an older one, never the default.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "history_builder.h"
#include "historyfile/format.h"
#include "saved_bytes.h"
#include "taskhistory.h"
#include "test_fs.h"
#include "tree_dump.h"

namespace {

using th_test::Bytes;
using th_test::Loss;
using th_test::TestFs;

// One step of a script of sessions: something done to the files or the
// tree, or a flush (`flush` set) whose result must be `result` (or either
// 0 or -3 when `result` is 1).
struct Step {
  const char* what;
  std::function<void(TestFs&)> run;
  bool flush = false;
  int32_t result = 0;
};

Step flush_step(const char* what, int32_t result = 0) { return Step{what, nullptr, true, result}; }
Step act(const char* what, std::function<void(TestFs&)> run) { return Step{what, std::move(run)}; }

int32_t start() {
  ::uninit();
  return ::init("h", 1);
}

// Steps every script begins with: a history of 24 nodes in both files.
std::vector<Step> with_history(std::vector<Step> rest) {
  std::vector<Step> steps = {
      act("a history",
          [](TestFs&) {
            ASSERT_EQ(start(), -4);
            ASSERT_TRUE(history_builder::bare_root());
            history_builder::Built built;
            ASSERT_TRUE(history_builder::grow(24, "n", 12, &built));
          }),
      flush_step("the first save"),
  };
  steps.insert(steps.end(), rest.begin(), rest.end());
  return steps;
}

Step restart_step() {
  return act("a new session", [](TestFs&) { ASSERT_EQ(start(), 0); });
}
Step tick_step(uint32_t value) {
  return act("counters changed",
             [value](TestFs&) { ASSERT_TRUE(history_builder::tick_items(3, value)); });
}
Step add_step(uint32_t uid) {
  return act("an item added", [uid](TestFs&) {
    ItemInfo it = history_builder::item_record("added", uid, 7);
    ASSERT_TRUE(history_builder::add_fixed(::get_root_info(nullptr), &it));
  });
}
Step unwritable_step(const char* path, bool on) {
  return act(on ? "a file made unwritable" : "a file made writable",
             [path, on](TestFs& fs) { fs.set_unwritable(path, on); });
}

// What running a script up to one of its flushes gave: the tree the last
// flush that returned 0 saved (empty when none did), and the tree the
// next flush saves.
struct Before {
  std::string saved;
  std::string now;
};

// Runs the steps before steps[until] (all of them for steps.size()) over
// fs, checking each flush's result.
Before replay(const std::vector<Step>& steps, size_t until, TestFs& fs) {
  Before b;
  for (size_t i = 0; i < until; ++i) {
    SCOPED_TRACE(steps[i].what);
    if (!steps[i].flush) {
      steps[i].run(fs);
      continue;
    }
    const std::string tree = tree_dump::tree_fingerprint();
    const int32_t r = ::flush_to_disk();
    if (steps[i].result == 1) {
      EXPECT_TRUE(r == 0 || r == -3) << r;
    } else {
      EXPECT_EQ(r, steps[i].result);
    }
    if (r == 0) b.saved = tree;
  }
  b.now = tree_dump::tree_fingerprint();
  return b;
}

// The tree a fresh start loads must be one of `allowed`; an empty one
// stands for the default tree of a start that finds no history (before
// any flush returned 0).
void expect_loads_one_of(const std::vector<std::string>& allowed, const char* when) {
  SCOPED_TRACE(when);
  const int32_t r = start();
  const std::string fp = tree_dump::tree_fingerprint();
  bool found = false;
  for (const std::string& a : allowed) found = found || (a.empty() ? r == -4 : r == 0 && fp == a);
  EXPECT_TRUE(found) << "init gave " << r << " and a tree no flush of the session left to load";
}

// Every flush of the script: run to its end, the next start loads what it
// saved (or, when it gave -3, what the flush before it saved); stopped at
// each of its disk operations, by a kill and by a power cut, the next
// start loads the tree of the last flush that returned 0 or the tree the
// stopped flush wrote.
void expect_newest_save_loads(const std::vector<Step>& steps) {
  for (size_t j = 0; j < steps.size(); ++j) {
    if (!steps[j].flush) continue;
    SCOPED_TRACE(std::string("the flush: ") + steps[j].what + " (step " + std::to_string(j) + ")");
    uint64_t ops = 0;
    {
      TestFs fs;
      th_test::UseFs use(fs);
      const Before b = replay(steps, j, fs);
      const uint64_t at = fs.disk_ops();
      const int32_t r = ::flush_to_disk();
      ops = fs.disk_ops() - at;
      expect_loads_one_of({r == 0 ? b.now : b.saved}, "after the flush");
      if (::testing::Test::HasFailure()) return;
    }
    for (uint64_t k = 1; k <= ops; ++k) {
      for (Loss loss : {Loss::kKeepWritten, Loss::kDurableOnly}) {
        TestFs fs;
        th_test::UseFs use(fs);
        const Before b = replay(steps, j, fs);
        fs.crash_at(k);
        ::flush_to_disk();
        fs.restart(loss);
        SCOPED_TRACE("stopped at disk operation " + std::to_string(k) + " of " +
                     std::to_string(ops) +
                     (loss == Loss::kKeepWritten ? ", killed" : ", the power cut"));
        expect_loads_one_of({b.saved, b.now}, "after the stop");
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

class NewestSaveTest : public ::testing::Test {
 protected:
  void TearDown() override { ::uninit(); }
};

// A main file read-only for one session and writable in the next: the
// first session saves only the copy, the next init takes the copy (its
// save count is the higher), and no stop of any flush goes back past a
// flush that returned 0.
TEST_F(NewestSaveTest, AMainFileReadOnlyForASession) {
  expect_newest_save_loads(with_history({
      unwritable_step("h", true),
      restart_step(),
      add_step(501),
      flush_step("an add, the main file read-only"),
      tick_step(7),
      flush_step("counters, the main file read-only"),
      add_step(502),
      flush_step("another add, the main file read-only"),
      unwritable_step("h", false),
      restart_step(),
      tick_step(8),
      flush_step("counters, the main file writable again"),
      add_step(503),
      flush_step("an add, both writable"),
  }));
}

// Another program holds one file during a flush (open for reading without
// write sharing: the file can be neither written nor replaced), then lets
// go; the flushes after it and their stops still load the newest save.
TEST_F(NewestSaveTest, AFileHeldByAnotherProgramDuringAFlush) {
  for (const char* held : {"h", "h.bak"}) {
    SCOPED_TRACE(held);
    expect_newest_save_loads(with_history({
        tick_step(5),
        unwritable_step(held, true),
        flush_step("counters, one file held"),
        add_step(601),
        flush_step("an add, one file held"),
        unwritable_step(held, false),
        tick_step(6),
        flush_step("counters, released"),
        restart_step(),
        add_step(602),
        flush_step("an add, a new session"),
    }));
  }
}

// The disk fills during a flush: the flush gives 0 or -3, and the flushes
// after it, in this session and the next, load the newest save.
TEST_F(NewestSaveTest, AFullDiskDuringASession) {
  for (uint64_t at : {1u, 5u, 30u, 60u}) {
    SCOPED_TRACE("writes fail from the " + std::to_string(at) + "th on");
    expect_newest_save_loads(with_history({
        unwritable_step("h", true),
        restart_step(),
        add_step(701),
        act("the disk fills", [at](TestFs& fs) { fs.fail(th_test::kWrite, at, true); }),
        Step{"an add, the disk full", nullptr, true, 1},
        act("room again", [](TestFs& fs) { fs.fail(th_test::kWrite, 0, false); }),
        tick_step(9),
        flush_step("counters, room again"),
        unwritable_step("h", false),
        restart_step(),
        add_step(702),
        flush_step("an add, a new session"),
    }));
  }
}

// The main file must be replaced (its copy's stamp moved: a backup tool
// touched it) but no replacement can be made beside it ("h.saving" is a
// folder): the copy is saved, and then the main file in place, so that it
// holds the save too.
TEST_F(NewestSaveTest, AReplacementThatCannotBeMade) {
  const std::vector<Step> steps = with_history({
      act("the copy touched, a folder at h.saving",
          [](TestFs& fs) {
            fs.put("h.bak", fs.bytes("h.bak"));
            fs.set_special("h.saving");
          }),
      add_step(801),
      flush_step("an add"),
      tick_step(10),
      flush_step("counters"),
  });
  expect_newest_save_loads(steps);
  TestFs fs;
  th_test::UseFs use(fs);
  const Before b = replay(steps, steps.size(), fs);
  EXPECT_EQ(fs.bytes("h"), fs.bytes("h.bak")) << "the main file holds the save too";
  EXPECT_FALSE(fs.exists("h.kept"));
  EXPECT_FALSE(fs.exists("h.bak.kept"));
}

// Another process's killed save left its zero placeholder over the main
// file, behind a stamp that does not move (a clock of one-second steps):
// the main file holds no history, and this host's next flush must not
// write the copy in place before the main file is whole again.
TEST_F(NewestSaveTest, ALeftoverBehindAStampThatDoesNotMove) {
  expect_newest_save_loads(with_history({
      restart_step(),  // the main file loaded: the copy is written first
      act("a torn main file, its stamp kept",
          [](TestFs& fs) {
            Bytes torn = fs.bytes("h");
            std::fill(torn.begin(), torn.begin() + th::kHeaderBlockSize, uint8_t{0});
            fs.overwrite_keeping_stamp("h", torn);
          }),
      tick_step(11),
      flush_step("counters"),
      add_step(901),
      flush_step("an add"),
  }));
}

// A folder that takes no new names, with files that may be written: a
// leftover of a killed save over the main file cannot be kept aside, and
// holds nothing, so it is written over; every later flush saves.
TEST_F(NewestSaveTest, ALeftoverInAFolderThatTakesNoNewNames) {
  expect_newest_save_loads(with_history({
      act("the folder closed, a torn main file",
          [](TestFs& fs) {
            fs.set_folder_closed();
            Bytes torn = fs.bytes("h");
            std::fill(torn.begin(), torn.begin() + th::kHeaderBlockSize, uint8_t{0});
            fs.put("h", torn);
          }),
      restart_step(),
      add_step(1001),
      flush_step("an add"),
      tick_step(12),
      flush_step("counters"),
      add_step(1002),
      flush_step("another add"),
  }));
}

// Neither file can be written, though their folder can (both 0444): the
// flush gives -3 and both files keep their bytes, session after session;
// neither is replaced behind its mode.
TEST_F(NewestSaveTest, BothFilesReadOnlyGiveMinusThreeAndStayAsTheyWere) {
  TestFs fs;
  th_test::UseFs use(fs);
  const std::vector<Step> steps = with_history({
      act("both files read-only",
          [](TestFs& fs) {
            fs.set_read_only("h");
            fs.set_read_only("h.bak");
          }),
  });
  replay(steps, steps.size(), fs);
  const Bytes main = fs.bytes("h");
  const Bytes copy = fs.bytes("h.bak");
  const std::string saved = tree_dump::tree_fingerprint();
  for (int session = 0; session < 3; ++session) {
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(tree_dump::tree_fingerprint(), saved);
    ASSERT_TRUE(history_builder::tick_items(2, 100 + uint32_t(session)));
    EXPECT_EQ(::flush_to_disk(), -3);
    ItemInfo it = history_builder::item_record("more", 1100 + uint32_t(session), 5);
    ASSERT_TRUE(history_builder::add_fixed(::get_root_info(nullptr), &it));
    EXPECT_EQ(::flush_to_disk(), -3);
    EXPECT_EQ(fs.bytes("h"), main);
    EXPECT_EQ(fs.bytes("h.bak"), copy);
    EXPECT_FALSE(fs.exists("h.kept"));
    EXPECT_FALSE(fs.exists("h.saving"));
  }
}

// Modes changed at random between sessions (and within them): whenever a
// flush returned 0, the next session loads what it saved.
TEST_F(NewestSaveTest, RandomModesBetweenSessionsLoseNoSavedSession) {
  TestFs fs;
  th_test::UseFs use(fs);
  replay(with_history({}), 2, fs);
  std::string saved = tree_dump::tree_fingerprint();
  uint64_t rng = 12345;
  auto next = [&rng] {
    rng = rng * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(rng >> 33);
  };
  for (uint32_t session = 0; session < 60; ++session) {
    SCOPED_TRACE("session " + std::to_string(session));
    // Each file writable, read-only (0444), or unwritable with its name
    // (a file another program holds).
    for (const char* f : {"h", "h.bak"}) {
      const uint32_t mode = next() % 3;
      fs.set_read_only(f, mode == 1);
      fs.set_unwritable(f, mode == 2);
    }
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(tree_dump::tree_fingerprint(), saved);
    for (int f = 0; f < 2; ++f) {
      if (next() % 2 == 0) {
        ASSERT_TRUE(history_builder::tick_items(1 + next() % 4, next()));
      } else {
        ItemInfo it = history_builder::item_record("s", 2000 + session * 2 + uint32_t(f), 5);
        ASSERT_TRUE(history_builder::add_fixed(::get_root_info(nullptr), &it));
      }
      if (next() % 4 == 0) fs.set_read_only(next() % 2 == 0 ? "h" : "h.bak", next() % 2 == 0);
      const std::string tree = tree_dump::tree_fingerprint();
      if (::flush_to_disk() == 0) saved = tree;
    }
  }
}

// Both files carry one save count, one more than the highest either held
// before; a flush with nothing changed leaves it; the count survives a
// new session.
TEST_F(NewestSaveTest, EveryFlushThatWritesCountsOneMore) {
  TestFs fs;
  th_test::UseFs use(fs);
  replay(with_history({}), 2, fs);
  const uint64_t first = th_test::count_in(fs.bytes("h"));
  EXPECT_GE(first, 1u);
  EXPECT_EQ(th_test::count_in(fs.bytes("h.bak")), first);
  ASSERT_TRUE(history_builder::tick_items(4, 3));
  ASSERT_EQ(::flush_to_disk(), 0);  // a patch
  EXPECT_EQ(th_test::count_in(fs.bytes("h")), first + 1);
  EXPECT_EQ(th_test::count_in(fs.bytes("h.bak")), first + 1);
  ASSERT_EQ(::flush_to_disk(), 0);  // nothing changed
  EXPECT_EQ(th_test::count_in(fs.bytes("h")), first + 1);
  // A copy with a higher count (say, of a session that saved only it):
  // the next save counts on from there.
  Bytes copy = fs.bytes("h.bak");
  th::put_save_count(copy.data(), first + 40);
  fs.put("h.bak", copy);
  ASSERT_EQ(start(), 0);
  ItemInfo it = history_builder::item_record("x", 77, 5);
  ASSERT_TRUE(history_builder::add_fixed(::get_root_info(nullptr), &it));
  ASSERT_EQ(::flush_to_disk(), 0);
  EXPECT_EQ(th_test::count_in(fs.bytes("h")), first + 41);
  EXPECT_EQ(th_test::count_in(fs.bytes("h.bak")), first + 41);
}

// Another writer saved its own tree over both files since this session's
// init (a higher count than this process loaded or wrote): this flush
// keeps the other writer's file aside before saving over it, and its tree
// can be taken back from the kept file.
TEST_F(NewestSaveTest, AnotherWritersSaveIsKeptAside) {
  TestFs fs;
  th_test::UseFs use(fs);
  replay(with_history({}), 2, fs);
  // The other writer: the same history with an item more, saved with the
  // next count.
  ItemInfo theirs = history_builder::item_record("theirs", 4242, 9);
  ASSERT_TRUE(history_builder::add_fixed(::get_root_info(nullptr), &theirs));
  const std::string their_tree = tree_dump::tree_fingerprint();
  const Bytes their_file = th_test::full_save_with_count(th_test::count_in(fs.bytes("h")) + 1);
  ASSERT_EQ(start(), 0);  // this session: the tree before their item
  fs.put("h", their_file);
  fs.put("h.bak", their_file);
  ItemInfo ours = history_builder::item_record("ours", 4343, 9);
  ASSERT_TRUE(history_builder::add_fixed(::get_root_info(nullptr), &ours));
  const std::string our_tree = tree_dump::tree_fingerprint();
  ASSERT_EQ(::flush_to_disk(), 0);
  EXPECT_GT(th_test::count_in(fs.bytes("h")), th_test::count_in(their_file));
  const bool main_kept = fs.exists("h.kept") && fs.bytes("h.kept") == their_file;
  const bool copy_kept = fs.exists("h.bak.kept") && fs.bytes("h.bak.kept") == their_file;
  EXPECT_TRUE(main_kept || copy_kept) << "the other writer's save is in a kept file";
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(tree_dump::tree_fingerprint(), our_tree);
  // The kept file loads the other writer's tree.
  ::uninit();
  const char* kept = main_kept ? "h.kept" : "h.bak.kept";
  ASSERT_EQ(::init(kept, uint32_t(std::strlen(kept))), 0);
  EXPECT_EQ(tree_dump::tree_fingerprint(), their_tree);
}

}  // namespace
