// get_root_info: the root's id, the built-in record made on first demand,
// and the root's counts.
#include <gtest/gtest.h>

#include <cstring>

#include "api_test_support.h"
#include "test_hooks/allocation.h"

namespace th_test {
namespace {

using RootTest = StoreTest;

// Reads the root's record straight from the store, so it shows whether a record exists without
// causing one to be built, as get_root_info would. A store must exist, since the pointer is
// dereferenced unchecked.
const uint8_t* root_record(uint32_t* size) {
  th::Store& s = *th::the_store();
  return th::Store::get_record(s.root(), size);
}

TEST_F(RootTest, NullArgumentGivesTheRootIdAndBuildsNothing) {
  EXPECT_EQ(static_cast<NodeId>(get_root_info(nullptr)), th::the_store()->root_id);
  EXPECT_NE(root_, 0u);
  EXPECT_EQ(root_record(nullptr), nullptr);
}

TEST_F(RootTest, FirstCallBuildsTheBuiltInRecord) {
  CategoryInfo c;
  // Filled with a pattern so that any field the call leaves unset fails its check below.
  std::memset(&c, 0xEE, sizeof c);
  ASSERT_EQ(get_root_info(&c), 0);
  EXPECT_EQ(c.id, root_);
  EXPECT_EQ(c.uid_len, 20u);
  EXPECT_TRUE(all_digits(c.uid, 20));
  EXPECT_EQ(name_of(c), "root");
  EXPECT_EQ(path_of(c), "c:\\");
  EXPECT_EQ(key_of(c), "quorbit");
  EXPECT_EQ(c.flag, 0u);
  EXPECT_EQ(c.item_count, 0u);
  EXPECT_EQ(c.sub_category_count, 0u);
  EXPECT_EQ(c.name[4], 0u);  // the caller's old bytes are gone
  uint32_t size = 0;
  ASSERT_NE(root_record(&size), nullptr);
  // The text parts are 20 uid digits, 4 for "root", 3 for the path and 7 for "quorbit"; the whole
  // sum is 54 bytes.
  EXPECT_EQ(size, 20u + 20 + 4 + 3 + 7);
}

TEST_F(RootTest, LaterCallsFindTheStoredRecord) {
  CategoryInfo first{}, second{};
  ASSERT_EQ(get_root_info(&first), 0);
  const uint8_t* stored = root_record(nullptr);
  ASSERT_EQ(get_root_info(&second), 0);
  EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);
  // The same address as before: the second call read the stored record and did not build another.
  EXPECT_EQ(root_record(nullptr), stored);
}

TEST_F(RootTest, CountsOnlyDirectChildren) {
  const NodeId a = add_cat(root_, "a");
  add_item(root_, "i1");
  add_cat(root_, "b");
  add_item(root_, "i2");
  add_item(root_, "i3");
  // These two hang below a, so the root still counts 3 items and 2 categories, not 4 and 3.
  add_cat(a, "grandchild");
  add_item(a, "grandchild item");
  CategoryInfo c{};
  ASSERT_EQ(get_root_info(&c), 0);
  EXPECT_EQ(c.item_count, 3u);
  EXPECT_EQ(c.sub_category_count, 2u);
}

TEST_F(RootTest, AnUpdatedRootRecordIsGivenAsItIs) {
  CategoryInfo mine = category("mine");
  mine.id = root_;
  mine.uid_len = 2;
  std::memcpy(mine.uid, "u1", 2);
  mine.flag = 9;
  ASSERT_EQ(update_category_info(&mine), 0);
  CategoryInfo c{};
  ASSERT_EQ(get_root_info(&c), 0);
  EXPECT_EQ(name_of(c), "mine");
  EXPECT_EQ(uid_of(c), "u1");
  EXPECT_EQ(c.flag, 9u);
  // The built-in path is not filled into a record that has none.
  EXPECT_EQ(c.path_len, 0u);
}

TEST_F(RootTest, NoMemoryLeavesTheRootWithoutARecord) {
  CategoryInfo c;
  std::memset(&c, 0xEE, sizeof c);
  const CategoryInfo untouched = c;
  // Only the next allocation fails, so the second get_root_info below succeeds without the failure
  // being cleared.
  th::set_alloc_failure(1, false);
  EXPECT_EQ(get_root_info(&c), -2);
  EXPECT_EQ(std::memcmp(&c, &untouched, sizeof c), 0);
  EXPECT_EQ(root_record(nullptr), nullptr);
  EXPECT_EQ(get_root_info(&c), 0);
  EXPECT_EQ(name_of(c), "root");
}

TEST(RootNoStoreTest, GivesZeroOrMinusOneAndWritesNothing) {
  ASSERT_EQ(th::the_store(), nullptr);
  CategoryInfo c;
  std::memset(&c, 0xEE, sizeof c);
  const CategoryInfo untouched = c;
  // No node has id 0, so 0 can stand for "no root".
  EXPECT_EQ(get_root_info(nullptr), 0);
  EXPECT_EQ(get_root_info(&c), -1);
  EXPECT_EQ(std::memcmp(&c, &untouched, sizeof c), 0);
}

}  // namespace
}  // namespace th_test
