// I/O and allocation faults. Every operation of a flush (create, write,
// commit, close; of a patched save also every seek) fails in turn, once
// and for good; every allocation of an add, an update, a load and a flush
// fails in turn, once and for good.
// Each time: the result the header gives, no crash, the tree unchanged
// where the call failed, and on disk a history that loads as the tree
// before the flush or the one after it. Leaks show in the sanitizer leg
// (LeakSanitizer runs at the end of the test binary).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "history_builder.h"
#include "platform/memory.h"
#include "taskhistory.h"
#include "test_fs.h"
#include "test_hooks/allocation.h"
#include "tree_dump.h"

namespace {

using th_test::TestFs;

int32_t restart(TestFs& fs) {
  th_test::UseFs use(fs);
  ::uninit();
  return ::init("h", 1);
}

// What loads from one file alone (as the main file, with no copy).
std::string tree_in(TestFs& fs, const std::string& name) {
  TestFs alone;
  if (fs.exists(name)) alone.put("h", fs.bytes(name));
  return restart(alone) == 0 ? tree_dump::tree_fingerprint() : "unloadable";
}

NodeId root() { return ::get_root_info(nullptr); }

class Faults : public ::testing::Test {
 protected:
  // Disk A holds tree A; the library is then given tree B (not saved).
  void SetUp() override {
    th_test::UseFs use(disk_a_);
    history_builder::Built b;
    ASSERT_TRUE(history_builder::saved_history(60, "f", 10, &b));
    fp_a_ = tree_dump::tree_fingerprint();
    hold_b();
    fp_b_ = tree_dump::tree_fingerprint();
  }
  void TearDown() override {
    th::set_alloc_failure(0, false);
    ::uninit();
  }
  // Restarts over disk A and changes the tree into B.
  void hold_b() {
    ASSERT_EQ(restart(disk_a_), 0);
    ASSERT_TRUE(history_builder::rewrite_items(history_builder::enumerate(), 3, 1, 12));
  }

  TestFs disk_a_;
  std::string fp_a_, fp_b_;
  uint64_t injected_ = 0;
};

// ---- I/O faults ------------------------------------------------------------------

// The files, in order, that the operations of a flush over disk A went to.
std::vector<std::pair<th_test::FsOp, std::string>> flush_log(const TestFs& disk) {
  TestFs trial = disk;
  trial.start_log();
  th_test::UseFs use(trial);
  EXPECT_EQ(::flush_to_disk(), 0);
  return trial.log();
}

// The index in `log` of the k-th operation of kind `op`.
size_t nth_of(const std::vector<std::pair<th_test::FsOp, std::string>>& log, th_test::FsOp op,
              uint64_t k) {
  for (size_t i = 0; i < log.size(); ++i)
    if (log[i].first == op && --k == 0) return i;
  return log.size();
}

// The file the first save of a flush went to: that of the first operation
// after the flush's look at both files (a read of each header).
std::string first_saved(const std::vector<std::pair<th_test::FsOp, std::string>>& log) {
  size_t i = 0;
  while (i + 1 < log.size() && log[i].first == th_test::kRead) ++i;
  return log.empty() ? std::string() : log[i].second;
}

// flush_to_disk's result when operation i of the log fails (and, when
// persistent, every later one of its kind): -3 only when both files fail,
// which takes a fault that stays in the first file saved, since the
// second is then replaced whole by the same kinds of operation; else 0.
int32_t expected_flush(const std::vector<std::pair<th_test::FsOp, std::string>>& log, size_t i,
                       bool persistent) {
  const std::string first = first_saved(log);
  const bool in_first = log[i].second == first;
  return in_first && persistent ? -3 : 0;
}

using FlushLog = std::vector<std::pair<th_test::FsOp, std::string>>;

// Fails each operation of the kinds `ops` of a flush whose operations were
// `log`, in turn, once and for good, over the disk `make_disk` readies
// (the tree to save then has the fingerprint `after`; disk A's holds
// `before`): the flush's result, the tree kept, a history on disk that
// holds the tree before or after, and a restart that loads one of them.
// Adds the faults injected to *injected.
void fail_each_operation(const FlushLog& log, std::initializer_list<th_test::FsOp> ops,
                         const std::function<TestFs()>& make_disk, const std::string& before,
                         const std::string& after, uint64_t* injected) {
  for (th_test::FsOp op : ops) {
    for (uint64_t k = 1; nth_of(log, op, k) < log.size(); ++k) {
      for (bool persistent : {false, true}) {
        SCOPED_TRACE("op " + std::to_string(op) + " #" + std::to_string(k) +
                     (persistent ? " for good" : " once"));
        TestFs disk = make_disk();
        disk.fail(op, k, persistent);
        int32_t r;
        {
          th_test::UseFs use(disk);
          r = ::flush_to_disk();
        }
        ++*injected;
        EXPECT_EQ(r, expected_flush(log, nth_of(log, op, k), persistent));
        EXPECT_EQ(tree_dump::tree_fingerprint(), after) << "a flush changed the tree";
        disk.disarm();
        const std::string in_main = tree_in(disk, "h"), in_copy = tree_in(disk, "h.bak");
        EXPECT_TRUE(in_main == before || in_main == after || in_copy == before || in_copy == after);
        if (r == 0) {
          EXPECT_TRUE(in_main == after || in_copy == after) << "0, but no file holds the tree";
        }
        ASSERT_EQ(restart(disk), 0) << "no history loads after the failed flush";
        const std::string fp = tree_dump::tree_fingerprint();
        EXPECT_TRUE(fp == before || fp == after);
      }
    }
  }
}

// How many operations of a kind the log holds.
uint64_t count_of(const FlushLog& log, th_test::FsOp op) {
  uint64_t n = 0;
  for (const auto& entry : log) n += entry.first == op ? 1 : 0;
  return n;
}

TEST_F(Faults, EveryOperationOfAFlushFailingOnceOrForGood) {
  hold_b();
  const auto log = flush_log(disk_a_);
  // A whole save of both files in place: each opened once and cut once,
  // and written in its placeholder, a line and a record a block, and its
  // header.
  EXPECT_EQ(count_of(log, th_test::kOpen), 2u);
  EXPECT_EQ(count_of(log, th_test::kCut), 2u);
  EXPECT_EQ(count_of(log, th_test::kWrite), 2u * (2 + 2 * (60 + 1)));
  fail_each_operation(
      log,
      {th_test::kOpen, th_test::kCreate, th_test::kWrite, th_test::kSeek, th_test::kCut,
       th_test::kCommit, th_test::kClose},
      [&] {
        hold_b();
        return disk_a_;
      },
      fp_a_, fp_b_, &injected_);
  std::printf("[faults] flush I/O: %llu faults injected over %zu operations\n",
              (unsigned long long)injected_, log.size());
}

// Over disk A: a session that saves both files whole and then changes
// counters only, so that its next flush patches both files in place.
void prepare_patch(TestFs& disk) {
  th_test::UseFs use(disk);
  ::uninit();
  ASSERT_EQ(::init("h", 1), 0);
  ASSERT_EQ(::flush_to_disk(), 0);
  ASSERT_TRUE(history_builder::tick_items(3, 777));
}

// The same over a patched save (opens, seeks, writes, commits and closes
// of both patches, and of the replacement of the copy when the main
// file's patch fails): the results, the tree kept, and a history on disk
// that loads as the tree before the flush or the one after it.
TEST_F(Faults, EveryOperationOfAPatchedSaveFailingOnceOrForGood) {
  TestFs trial = disk_a_;
  prepare_patch(trial);
  const std::string fp_c = tree_dump::tree_fingerprint();
  ASSERT_NE(fp_c, fp_a_);
  trial.start_log();
  {
    th_test::UseFs use(trial);
    ASSERT_EQ(::flush_to_disk(), 0);
  }
  const auto log = trial.log();
  // A patch: the main file first, neither file created or cut.
  ASSERT_FALSE(log.empty());
  ASSERT_EQ(first_saved(log), "h");
  ASSERT_EQ(nth_of(log, th_test::kCreate, 1), log.size());
  ASSERT_EQ(nth_of(log, th_test::kCut, 1), log.size());
  uint64_t injected = 0;
  fail_each_operation(
      log, {th_test::kOpen, th_test::kSeek, th_test::kWrite, th_test::kCommit, th_test::kClose},
      [&] {
        TestFs disk = disk_a_;
        prepare_patch(disk);
        return disk;
      },
      fp_a_, fp_c, &injected);
  EXPECT_GT(injected, 0u);
  std::printf("[faults] patched flush I/O: %llu faults injected over %zu operations\n",
              (unsigned long long)injected, log.size());
}

TEST_F(Faults, AFlushAfterFailedOnesSavesBothFiles) {
  hold_b();
  TestFs disk = disk_a_;
  disk.fail(th_test::kWrite | th_test::kCommit, 1, true);
  th_test::UseFs use(disk);
  EXPECT_EQ(::flush_to_disk(), -3);
  EXPECT_EQ(::flush_to_disk(), -3);
  disk.disarm();
  EXPECT_EQ(::flush_to_disk(), 0);
  EXPECT_EQ(tree_in(disk, "h"), fp_b_);
  EXPECT_EQ(tree_in(disk, "h.bak"), fp_b_);
}

TEST_F(Faults, EveryReadOfALoadFailing) {
  for (th_test::FsOp op : {th_test::kOpen, th_test::kRead}) {
    for (uint64_t k = 1; k < 400; ++k) {
      TestFs disk = disk_a_;
      disk.fail(op, k, true);
      const int32_t r = restart(disk);
      ++injected_;
      if (disk.fault_ops_seen() < k) break;  // the load needed fewer operations
      ASSERT_TRUE(r == 0 || r == -4) << r;
      if (r == 0) {
        EXPECT_EQ(tree_dump::tree_fingerprint(), fp_a_);
      }
    }
  }
  std::printf("[faults] load I/O: %llu faults injected\n", (unsigned long long)injected_);
}

// ---- Allocation faults ------------------------------------------------------------------

// Runs `call` with the k-th allocation failing (once or for good), for
// k = 1, 2, ... until a run makes fewer than k allocations; `prepare`
// runs before each call (without faults), `check` judges each run by the
// call's result. Gives the number of faults injected.
template <typename Prepare, typename Call, typename Check>
uint64_t every_allocation(Prepare prepare, Call call, Check check) {
  uint64_t faults = 0;
  for (bool persistent : {false, true}) {
    for (uint64_t k = 1;; ++k) {
      prepare();
      th::reset_alloc_count();
      th::set_alloc_failure(k, persistent);
      const int32_t r = call();
      const uint64_t made = th::alloc_count();
      th::set_alloc_failure(0, false);
      if (made < k) break;
      ++faults;
      SCOPED_TRACE("allocation " + std::to_string(k) + (persistent ? " for good" : " once"));
      check(r);
    }
  }
  return faults;
}

TEST_F(Faults, EveryAllocationOfAnAdd) {
  uint64_t faults = 0;
  std::string before;
  for (bool category : {true, false}) {
    CategoryInfo c = history_builder::category_record("new", 5);
    ItemInfo it = history_builder::item_record("new", 6, 300);
    const auto prepare = [&] {
      hold_b();
      before = tree_dump::tree_fingerprint();
      c.uid_len = it.uid_len = 0;
    };
    const auto add = [&] {
      return category ? ::add_category_to_category(root(), &c)
                      : ::add_item_to_category(root(), &it);
    };
    faults += every_allocation(prepare, add, [&](int32_t r) {
      ASSERT_TRUE(r == 0 || r == -2) << r;
      EXPECT_EQ(category ? c.uid_len : it.uid_len, 20u) << "the uid is replaced also on -2";
      if (r == 0) {
        ASSERT_EQ(::delete_item(category ? c.id : it.id), 0);
      }
      EXPECT_EQ(tree_dump::tree_fingerprint(), before);
    });
  }
  std::printf("[faults] add: %llu allocation faults injected\n", (unsigned long long)faults);
  EXPECT_GT(faults, 0u);
}

TEST_F(Faults, EveryAllocationOfAnUpdate) {
  ItemInfo it = history_builder::item_record("updated", 7, 500);
  std::string before;
  const auto prepare = [&] {
    hold_b();
    it.id = history_builder::enumerate().items[0];
    before = tree_dump::tree_fingerprint();
  };
  const uint64_t faults = every_allocation(
      prepare, [&] { return ::update_item_info(&it); },
      [&](int32_t r) {
        ASSERT_TRUE(r == 0 || r == -2) << r;
        if (r == -2) {
          EXPECT_EQ(tree_dump::tree_fingerprint(), before);
        }
        if (r == 0) {
          EXPECT_NE(tree_dump::tree_fingerprint(), before);
        }
      });
  std::printf("[faults] update: %llu allocation faults injected\n", (unsigned long long)faults);
  EXPECT_GT(faults, 0u);
}

// init on a fresh library and on an existing store: 0 with the saved
// tree, or -4; the files are never written.
TEST_F(Faults, EveryAllocationOfALoad) {
  const th_test::Bytes main_before = disk_a_.bytes("h"), copy_before = disk_a_.bytes("h.bak");
  uint64_t faults = 0;
  for (bool over_store : {false, true}) {
    const auto prepare = [&] {
      if (over_store)
        hold_b();
      else
        ::uninit();
    };
    const auto load = [&] {
      th_test::UseFs use(disk_a_);
      return ::init("h", 1);
    };
    faults += every_allocation(prepare, load, [&](int32_t r) {
      ASSERT_TRUE(r == 0 || r == -4) << r;
      if (r == 0) {
        EXPECT_EQ(tree_dump::tree_fingerprint(), fp_a_);
      }
      CategoryInfo info{};
      const int32_t g = ::get_root_info(&info);  // the library stays usable
      EXPECT_TRUE(g == 0 || g == -1 || g == -2) << g;
    });
  }
  EXPECT_EQ(disk_a_.bytes("h"), main_before);
  EXPECT_EQ(disk_a_.bytes("h.bak"), copy_before);
  std::printf("[faults] load: %llu allocation faults injected\n", (unsigned long long)faults);
  EXPECT_GT(faults, 0u);
}

TEST_F(Faults, EveryAllocationOfAFlush) {
  TestFs disk;
  const auto prepare = [&] {
    hold_b();
    disk = disk_a_;
  };
  const auto flush = [&] {
    th_test::UseFs use(disk);
    return ::flush_to_disk();
  };
  const uint64_t faults = every_allocation(prepare, flush, [&](int32_t r) {
    ASSERT_TRUE(r == 0 || r == -3) << r;
    EXPECT_EQ(tree_dump::tree_fingerprint(), fp_b_);
    ASSERT_EQ(restart(disk), 0);
    const std::string fp = tree_dump::tree_fingerprint();
    EXPECT_TRUE(fp == fp_a_ || fp == fp_b_);
  });
  // A flush that allocates nothing has nothing to fail; the count says so.
  std::printf("[faults] flush: %llu allocation faults injected\n", (unsigned long long)faults);
}

}  // namespace
