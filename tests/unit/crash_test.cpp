// Crashes during flush_to_disk: the disk stops at each operation of a
// flush in turn (and a second time during the next flush); the next init
// must load the tree from before or after the interrupted flush, never the
// default tree, whether the written data stayed (the process was killed)
// or only what was committed survived (the power went).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "history_builder.h"
#include "taskhistory.h"
#include "test_fs.h"
#include "tree/store.h"
#include "tree_dump.h"

namespace {

using th_test::Bytes;
using th_test::Loss;
using th_test::TestFs;

// The library's tree as (depth, kind, record) in pre-order.
using Shape = std::vector<std::pair<size_t, Bytes>>;

Shape tree_shape() {
  th::Store& s = *th::the_store();
  th::LockGuard guard(s.lock);
  Shape out;
  for (const tree_dump::DumpedNode& d : tree_dump::nodes(s)) {
    Bytes rec = d.record;
    rec.push_back(static_cast<uint8_t>(d.kind));
    out.push_back({d.depth, rec});
  }
  return out;
}

// Adds a category and an item with fixed uids, so that the same change
// gives the same records every time.
void change(const char* name) {
  CategoryInfo c = th_test::category(name);
  ASSERT_EQ(add_category_to_category(static_cast<NodeId>(get_root_info(nullptr)), &c), 0);
  std::memcpy(c.uid, "20240101000000000001", 20);
  ASSERT_EQ(update_category_info(&c), 0);
  ItemInfo i = th_test::item(name);
  ASSERT_EQ(add_item_to_category(c.id, &i), 0);
  std::memcpy(i.uid, "20240101000000000002", 20);
  ASSERT_EQ(update_item_info(&i), 0);
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uninit();
    ASSERT_EQ(init("h", 1), -4);
    change("first");
    ASSERT_EQ(flush_to_disk(), 0);
    t0 = tree_shape();
    main0 = fs.bytes("h");
    copy0 = fs.bytes("h.bak");
    change("one");
    t1 = tree_shape();
    fs.reset_counts();
    const uint64_t before = fs.disk_ops();
    ASSERT_EQ(flush_to_disk(), 0);
    flush_ops = fs.disk_ops() - before;
    uninit();
  }
  void TearDown() override { uninit(); }

  // Both files as they were before the first flush under test, and the
  // store holding t0 plus the first change, as a fresh start gives it.
  void start_from_t0() {
    uninit();
    fs.restart(Loss::kKeepWritten);
    fs.put("h", main0);
    fs.put("h.bak", copy0);
    ASSERT_EQ(init("h", 1), 0);
    ASSERT_EQ(tree_shape(), t0);
    change("one");
    ASSERT_EQ(tree_shape(), t1);
  }
  // A flush that the disk stops at its k-th operation, then a new start.
  Shape crash_and_restart(uint64_t k, Loss loss, int32_t* init_result) {
    fs.crash_at(k);
    flush_to_disk();
    fs.restart(loss);
    uninit();
    *init_result = init("h", 1);
    return tree_shape();
  }

  TestFs fs;
  th_test::UseFs use{fs};
  Shape t0, t1;
  Bytes main0, copy0;
  uint64_t flush_ops = 0;
};

TEST_F(CrashTest, ACrashAtAnyOperationOfAFlushLeavesTheOldOrTheNewTree) {
  ASSERT_GT(flush_ops, 20u);
  for (Loss loss : {Loss::kKeepWritten, Loss::kDurableOnly}) {
    for (uint64_t k = 1; k <= flush_ops + 1; ++k) {
      start_from_t0();
      int32_t r = 0;
      const Shape got = crash_and_restart(k, loss, &r);
      EXPECT_EQ(r, 0) << "crash at " << k;
      EXPECT_TRUE(got == t0 || got == t1) << "crash at " << k;
      if (k > flush_ops) {
        EXPECT_EQ(got, t1);  // the crash came after the flush
      }
    }
  }
}

// A second crash during the next flush, for every pair of crash points:
// each start finds the tree of the start before or the one the
// interrupted flush was writing.
TEST_F(CrashTest, ASecondCrashDuringTheNextFlushStillLeavesACompleteTree) {
  for (Loss loss : {Loss::kKeepWritten, Loss::kDurableOnly}) {
    for (uint64_t k1 = 1; k1 <= flush_ops; ++k1) {
      for (uint64_t k2 = 1; k2 <= flush_ops + 3; ++k2) {
        start_from_t0();
        int32_t r = 0;
        const Shape first = crash_and_restart(k1, loss, &r);
        ASSERT_EQ(r, 0) << k1;
        change("two");
        const Shape wanted = tree_shape();
        const Shape second = crash_and_restart(k2, loss, &r);
        ASSERT_EQ(r, 0) << "crashes at " << k1 << " and " << k2;
        ASSERT_TRUE(second == first || second == wanted) << "crashes at " << k1 << " and " << k2;
      }
    }
  }
}

// A patched save (only same-sized records changed since a flush that saved
// both files), stopped at each of its operations: the next start finds
// the tree before or after it.
TEST_F(CrashTest, ACrashAtAnyOperationOfAPatchedSaveLeavesTheOldOrTheNewTree) {
  const auto start_patch = [this](Shape* before, Shape* after) {
    start_from_t0();
    ASSERT_EQ(flush_to_disk(), 0);  // both files hold t1 now
    *before = tree_shape();
    ASSERT_TRUE(history_builder::tick_items(1, 40));
    *after = tree_shape();
    ASSERT_NE(*before, *after);
  };
  Shape before, after;
  start_patch(&before, &after);
  fs.reset_counts();
  const uint64_t at = fs.disk_ops();
  ASSERT_EQ(flush_to_disk(), 0);
  const uint64_t patch_ops = fs.disk_ops() - at;
  EXPECT_EQ(fs.op_count(th_test::kCut), 0u);  // a patch, not a full save
  for (Loss loss : {Loss::kKeepWritten, Loss::kDurableOnly}) {
    for (uint64_t k = 1; k <= patch_ops + 1; ++k) {
      start_patch(&before, &after);
      int32_t r = 0;
      const Shape got = crash_and_restart(k, loss, &r);
      EXPECT_EQ(r, 0) << "crash at " << k;
      EXPECT_TRUE(got == before || got == after) << "crash at " << k;
      if (k > patch_ops) {
        EXPECT_EQ(got, after);
      }
    }
  }
}

}  // namespace
