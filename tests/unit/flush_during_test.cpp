// Exports called while a flush writes: the flush saves the tree as it
// stood when it began, other threads change the tree meanwhile without
// waiting for the writes, the records they replace or delete stay alive
// for the writes that read them (the sanitizer legs see any that is not),
// and the next flush saves what they did. uninit waits for the flush.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "during_flush.h"
#include "history_builder.h"
#include "historyfile/save.h"
#include "saved_bytes.h"
#include "taskhistory.h"
#include "test_fs.h"
#include "tree/store.h"

namespace {

using th_test::Bytes;

NodeId root() { return ::get_root_info(nullptr); }

class FlushDuringTest : public ::testing::Test {
 protected:
  // A saved history of 300 nodes; both files complete.
  void SetUp() override { ASSERT_TRUE(history_builder::saved_history(300, "n", 30, &built)); }
  void TearDown() override { ::uninit(); }
  // A full save of the library's tree as it stands, as a flush writes it.
  static th_test::FlushedSave full_save() { return th_test::full_save_of_tree(); }
  // Runs `call` on a thread of its own while the next flush writes, and
  // waits for it there.
  void on_another_thread_during_flush(std::function<void()> call) {
    during.arm_on_another_thread(std::move(call));
  }

  th_test::TestFs fs;
  th_test::DuringFlush during{fs};
  th_test::UseFs use{during};
  history_builder::Built built;
};

// A category added and deleted again: the same tree, but the next flush
// saves both files whole.
void change_shape() {
  CategoryInfo c = history_builder::category_record("shape", 7);
  ASSERT_TRUE(history_builder::add_fixed(root(), &c));
  ASSERT_EQ(::delete_category(c.id), 0);
}

TEST_F(FlushDuringTest, ExportsDuringAFlushChangeTheTreeAndNotTheFilesItWrites) {
  struct Case {
    const char* what;
    std::function<void()> before;  // what makes the flush a full save or a patch
  };
  const Case cases[] = {
      {"a full save", [] { change_shape(); }},
      {"a patch", [] { ASSERT_TRUE(history_builder::tick_items(7, 100)); }},
  };
  uint32_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    const th_test::FlushedSave saved = full_save();
    const uint64_t writes_before = fs.op_count(th_test::kWrite);
    // While the flush writes: the records it writes are updated (to the
    // same size and to another), items are added, moved and deleted, and
    // a category is deleted with everything below it.
    ++round;
    on_another_thread_during_flush([&] {
      ASSERT_TRUE(history_builder::tick_items(7, 1000 * round));
      const history_builder::Built now = history_builder::enumerate();
      ASSERT_GE(now.items.size(), 20u);
      ItemInfo it{};
      ASSERT_EQ(::get_item_info(now.categories[1], 0, &it), 0);
      it.text1_len = 3;  // a shorter record
      ASSERT_EQ(::update_item_info(&it), 0);
      for (size_t i = 0; i < 10; ++i) ASSERT_EQ(::delete_item(now.items[i]), 0);
      ItemInfo added = history_builder::item_record("added", 900 + round, 5);
      ASSERT_TRUE(history_builder::add_fixed(now.categories[1], &added));
      ASSERT_EQ(::move_item(root(), now.items[15]), 0);
      ASSERT_EQ(::delete_category(now.categories[2]), 0);
    });
    EXPECT_EQ(::flush_to_disk(), 0);
    ASSERT_TRUE(during.ran());
    EXPECT_GT(fs.op_count(th_test::kWrite), writes_before);
    EXPECT_EQ(fs.bytes("h"), saved);
    EXPECT_EQ(fs.bytes("h.bak"), saved);
    // The changes are the next flush's.
    const th_test::FlushedSave now = full_save();
    EXPECT_NE(now, saved);
    EXPECT_EQ(::flush_to_disk(), 0);
    EXPECT_EQ(fs.bytes("h"), now);
    EXPECT_EQ(fs.bytes("h.bak"), now);
  }
}

// A flush whose patch finds that a file no longer holds the last save
// saves that file whole. When the tree changed since the flush began, the
// tree it began with is no longer at hand: both files are saved whole
// from the tree as it stands, so that they still hold one tree.
TEST_F(FlushDuringTest, AFileThatCannotBePatchedAfterTheTreeChangedSavesBothFilesWhole) {
  const th_test::FlushedSave before = full_save();
  ASSERT_TRUE(history_builder::tick_items(5, 7));
  // Another program wrote a file of the same length and header over the
  // copy, its stamp unchanged (a clock that ticks once a second): it
  // differs in a record the patch goes over, which only the patch's own
  // check of the old records finds.
  const th_test::FlushedSave after = full_save();
  ASSERT_EQ(before.size(), after.size());
  const size_t patched =
      static_cast<size_t>(std::mismatch(before.begin() + th::kHeaderBlockSize, before.end(),
                                        after.begin() + th::kHeaderBlockSize)
                              .first -
                          before.begin());
  ASSERT_GT(patched, th::kHeaderBlockSize);
  Bytes other = fs.bytes("h.bak");
  other[patched] ^= 0x01;
  fs.overwrite_keeping_stamp("h.bak", other);
  on_another_thread_during_flush([] { ASSERT_TRUE(history_builder::tick_items(5, 8)); });
  fs.start_log();
  EXPECT_EQ(::flush_to_disk(), 0);
  ASSERT_TRUE(during.ran());
  const th_test::FlushedSave now = full_save();
  EXPECT_EQ(fs.bytes("h"), now);
  EXPECT_EQ(fs.bytes("h.bak"), now);
  // The main file, patched first, was then replaced whole: the copy held
  // no history to rely on while it was written.
  const std::vector<std::string> order = fs.write_order();
  EXPECT_NE(std::find(order.begin(), order.end(), "h.saving"), order.end());
}

// Nothing here orders the uninit after the flush but the wait itself: an
// uninit that did not wait would free the store under the flush, which the
// thread-safety leg reports whichever thread comes first.
TEST_F(FlushDuringTest, UninitWaitsForARunningFlush) {
  change_shape();
  const th_test::FlushedSave saved = full_save();
  std::thread closer;
  during.arm([&] { closer = std::thread([] { ::uninit(); }); });
  EXPECT_EQ(::flush_to_disk(), 0);
  closer.join();
  EXPECT_EQ(root(), 0u);  // the store is gone
  EXPECT_EQ(fs.bytes("h"), saved);
  EXPECT_EQ(fs.bytes("h.bak"), saved);
}

}  // namespace
