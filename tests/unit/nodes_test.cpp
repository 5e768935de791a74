// The browsing and updating and adding exports: parents, the n-th child,
// updates and adds, with every refusal leaving the tree and the caller's
// record as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "api/api_internal.h"
#include "api_test_support.h"
#include "test_hooks/allocation.h"

namespace th_test {
namespace {

using NodesTest = StoreTest;

// Only a, b and i have a parent to report. The root, id 0, a deleted node, an id never handed out
// and a category placed below an item all give 0, so a caller cannot tell these cases apart by the
// result.
TEST_F(NodesTest, GetParentIdFollowsOnlyReachableNodes) {
  const NodeId a = add_cat(root_, "a");
  const NodeId b = add_cat(a, "b");
  const NodeId i = add_item(a, "i");
  // The second argument of raw_child picks the kind, 0 for a category and 1 for an item. It places
  // a node where the add exports refuse to: below an item.
  const NodeId under_item = raw_child(i, 0);
  const NodeId gone = add_cat(root_, "gone");
  ASSERT_EQ(delete_category(gone), 0);
  const struct {
    NodeId node, parent;
  } cases[] = {{0, 0}, {root_, 0}, {kNeverHandedOut, 0}, {gone, 0}, {under_item, 0}, {a, root_},
               {b, a}, {i, a}};
  for (const auto& c : cases) EXPECT_EQ(get_parent_id(c.node), c.parent) << c.node;
}

// Items and categories alternate under parent_ (P, Q, R, S), so a child's index within its kind
// differs from its place among all children. S is the fourth child but category 1, and R is the
// third but item 1. A lookup that counted every child would return the wrong node.
class BrowseTest : public NodesTest {
 protected:
  void SetUp() override {
    NodesTest::SetUp();
    parent_ = add_cat(root_, "parent");
    p_ = add_item(parent_, "P");
    q_ = add_cat(parent_, "Q");
    r_ = add_item(parent_, "R");
    s_ = add_cat(parent_, "S");
    // One item and two categories, so that swapped counts in S's record would show.
    add_item(s_, "s-item");
    add_cat(s_, "s-cat1");
    add_cat(s_, "s-cat2");
  }
  NodeId parent_ = 0, p_ = 0, q_ = 0, r_ = 0, s_ = 0;
};

TEST_F(BrowseTest, CategoryChildrenAreCountedAmongCategoriesOnly) {
  CategoryInfo c{};
  // With a record to fill, success returns 0 and the id arrives in the record; with a null record
  // the id itself is returned. That is why 0 means success here but "no such child" in the null
  // call for index 2 below.
  EXPECT_EQ(get_category_info(parent_, 1, &c), 0u);
  EXPECT_EQ(c.id, s_);
  EXPECT_EQ(name_of(c), "S");
  EXPECT_EQ(c.item_count, 1u);
  EXPECT_EQ(c.sub_category_count, 2u);
  EXPECT_EQ(c.uid_len, 20u);
  EXPECT_EQ(get_category_info(parent_, 0, nullptr), q_);
  EXPECT_EQ(get_category_info(parent_, 1, nullptr), s_);
  EXPECT_EQ(get_category_info(parent_, 2, nullptr), 0u);
}

TEST_F(BrowseTest, ItemChildrenAreCountedAmongItemsOnly) {
  ItemInfo i{};
  EXPECT_EQ(get_item_info(parent_, 1, &i), 0u);
  EXPECT_EQ(i.id, r_);
  EXPECT_EQ(text(i.text1, i.text1_len), "R");
  EXPECT_EQ(get_item_info(parent_, 0, nullptr), p_);
  // The largest index must be refused as past the end, not wrap round or be taken as a negative
  // number.
  EXPECT_EQ(get_item_info(parent_, static_cast<uint32_t>(-1), nullptr), 0u);
}

TEST_F(BrowseTest, MissingChildOrBadParentWritesNothing) {
  const NodeId gone = add_cat(root_, "gone");
  ASSERT_EQ(delete_category(gone), 0);
  // parent_ has two children of each kind, so index 2 is the first one missing for both calls. The
  // remaining rows have a parent that is no usable category, p_ being an item.
  const struct {
    NodeId parent;
    uint32_t index;
  } cases[] = {
      {parent_, 2}, {parent_, static_cast<uint32_t>(-1)}, {0, 0}, {gone, 0}, {kNeverHandedOut, 0},
      {p_, 0}};
  for (const auto& c : cases) {
    CategoryInfo cat;
    std::memset(&cat, 0xAB, sizeof cat);
    const CategoryInfo cat_before = cat;
    // A refusal returns the same 0 as a filled record, so the untouched 0xAB bytes are the only
    // sign that nothing was found.
    EXPECT_EQ(get_category_info(c.parent, c.index, &cat), 0u);
    EXPECT_EQ(std::memcmp(&cat, &cat_before, sizeof cat), 0) << c.parent << "/" << c.index;
    ItemInfo it;
    std::memset(&it, 0xAB, sizeof it);
    EXPECT_EQ(get_item_info(c.parent, c.index, &it), 0u);
    EXPECT_EQ(it.id, 0xABABABABu);
  }
}

TEST_F(BrowseTest, ChildWithoutRecordGivesItsIdAndWritesNothing) {
  // The root already has the category "parent", so the bare category is its category 1, while the
  // bare item is its item 0. A nonzero result despite a supplied record is the third outcome: the
  // child exists but has nothing to copy.
  const NodeId bare = raw_child(root_, 0);
  const NodeId bare_item = raw_child(root_, 1);
  CategoryInfo c;
  std::memset(&c, 0xAB, sizeof c);
  EXPECT_EQ(get_category_info(root_, 1, &c), bare);
  EXPECT_EQ(c.id, 0xABABABABu);
  ItemInfo i{};
  EXPECT_EQ(get_item_info(root_, 0, &i), bare_item);
  EXPECT_EQ(i.id, 0u);
}

TEST_F(BrowseTest, ItemRecordsComeBackByteForByte) {
  // The lengths mix empty, partial and long fields. The final comparison covers the whole record,
  // so the bytes past each short length are zeroed here: they must come back as zeros, not as the
  // 0x5A fill or the 0xCD that `out` starts with.
  ItemInfo in{};
  std::memset(&in, 0x5A, sizeof in);
  in.uid_len = 20;
  in.text1_len = 1024;
  in.text2_len = 0;
  in.text3_len = 8192;
  in.code1_len = 20;
  in.text4_len = 3;
  in.text5_len = 256;
  in.text6_len = 1;
  in.text7_len = 256;
  in.text8_len = 0;
  in.code2_len = 20;
  std::memset(in.text2, 0, sizeof in.text2);
  std::memset(in.text4 + 3, 0, sizeof in.text4 - 3);
  std::memset(in.text6 + 1, 0, sizeof in.text6 - 1);
  std::memset(in.text8, 0, sizeof in.text8);
  // The add writes the new id and uid into `in`, so the comparison below is with the record as it
  // stands after the call. The new item is index 1 because s_ already holds "s-item".
  ASSERT_EQ(add_item_to_category(s_, &in), 0);
  ItemInfo out;
  std::memset(&out, 0xCD, sizeof out);
  ASSERT_EQ(get_item_info(s_, 1, &out), 0u);
  EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
}

TEST_F(BrowseTest, UpdateReplacesTheRecordAndKeepsThePlace) {
  CategoryInfo c = category("Q renamed");
  c.id = q_;
  c.uid_len = 3;
  std::memcpy(c.uid, "abc", 3);
  // The host's count is not taken over: Q has no items, and 0 is read back below. The uid, in
  // contrast, is replaced by the host's, unlike in an add.
  c.item_count = 77;
  EXPECT_EQ(update_category_info(&c), 0);
  CategoryInfo got{};
  ASSERT_EQ(get_category_info(parent_, 0, &got), 0u);
  EXPECT_EQ(got.id, q_);
  EXPECT_EQ(name_of(got), "Q renamed");
  EXPECT_EQ(uid_of(got), "abc");
  EXPECT_EQ(got.item_count, 0u);
  ItemInfo i = item("R2");
  i.id = r_;
  EXPECT_EQ(update_item_info(&i), 0);
  ItemInfo got_item{};
  ASSERT_EQ(get_item_info(parent_, 1, &got_item), 0u);
  EXPECT_EQ(text(got_item.text1, got_item.text1_len), "R2");
}

TEST_F(BrowseTest, RefusedUpdatesChangeNothing) {
  const NodeId gone = add_item(root_, "gone");
  ASSERT_EQ(delete_item(gone), 0);
  const std::vector<NodeView> before = snapshot();
  for (NodeId id : {NodeId{0}, p_, gone, kNeverHandedOut}) {
    CategoryInfo c = category("x");
    c.id = id;
    EXPECT_EQ(update_category_info(&c), -1) << id;
  }
  // q_ and root_ are live nodes but categories, so they are refused here just as the item p_ is
  // above.
  for (NodeId id : {NodeId{0}, q_, root_, gone, kNeverHandedOut}) {
    ItemInfo i = item("x");
    i.id = id;
    EXPECT_EQ(update_item_info(&i), -1) << id;
  }
  CategoryInfo too_long = category("x");
  too_long.id = q_;
  too_long.name_len = 257;
  EXPECT_EQ(update_category_info(&too_long), -1);
  ItemInfo bad_item = item("x");
  bad_item.id = r_;
  // One past the 20 that ItemRecordsComeBackByteForByte stores successfully.
  bad_item.code2_len = 21;
  EXPECT_EQ(update_item_info(&bad_item), -1);
  EXPECT_EQ(update_category_info(nullptr), -1);
  EXPECT_EQ(update_item_info(nullptr), -1);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(BrowseTest, UpdateWithoutMemoryKeepsTheOldRecord) {
  const std::vector<NodeView> before = snapshot();
  CategoryInfo c = category("new");
  c.id = q_;
  th::set_alloc_failure(1, false);
  EXPECT_EQ(update_category_info(&c), -2);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(NodesTest, AddAppendsWithAFreshUid) {
  // An item ahead of the categories shows that they are still numbered from 0, and that adding
  // them leaves the item's own index alone.
  const NodeId first = add_item(root_, "first");
  CategoryInfo a = category("a");
  a.id = 12345;
  std::memcpy(a.uid, "host-uid", 8);
  a.uid_len = 8;
  ASSERT_EQ(add_category_to_category(root_, &a), 0);
  CategoryInfo b = category("b");
  ASSERT_EQ(add_category_to_category(root_, &b), 0);
  EXPECT_EQ(a.uid_len, 20u);
  EXPECT_TRUE(all_digits(a.uid, 20));
  EXPECT_NE(std::memcmp(a.uid, b.uid, 20), 0);
  EXPECT_NE(a.id, 12345u);
  EXPECT_EQ(get_category_info(root_, 0, nullptr), a.id);
  EXPECT_EQ(get_category_info(root_, 1, nullptr), b.id);
  EXPECT_EQ(get_parent_id(a.id), root_);
  CategoryInfo stored{};
  ASSERT_EQ(get_category_info(root_, 0, &stored), 0u);
  EXPECT_EQ(std::memcmp(stored.uid, a.uid, 20), 0);
  EXPECT_EQ(get_item_info(root_, 0, nullptr), first);
}

// The fresh uid takes the place of whatever uid length the host left, so
// no uid length makes an add fail; verify_data still refuses it.
TEST_F(NodesTest, AnyUidLengthIsReplacedByTheFreshUid) {
  // 21 is one too many; the other two are the largest signed 32-bit value and one that would read
  // as -1 if taken as signed.
  for (uint32_t uid_len : {21u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    CategoryInfo c = category("c");
    c.uid_len = uid_len;
    EXPECT_EQ(verify_data(0, 0, &c, sizeof c), -2);
    ASSERT_EQ(add_category_to_category(root_, &c), 0) << uid_len;
    EXPECT_EQ(c.uid_len, 20u);
    EXPECT_TRUE(all_digits(c.uid, 20));
    EXPECT_EQ(get_parent_id(c.id), root_);
    // With a first argument of 1, verify_data checks a stored node, whose id goes where the
    // record's size went above.
    EXPECT_EQ(verify_data(1, 0, nullptr, c.id), 0);
    ItemInfo it = item("it");
    it.uid_len = uid_len;
    EXPECT_EQ(verify_data(0, 1, &it, sizeof it), -7);
    ASSERT_EQ(add_item_to_category(c.id, &it), 0) << uid_len;
    EXPECT_EQ(it.uid_len, 20u);
    EXPECT_TRUE(all_digits(it.uid, 20));
    ItemInfo stored{};
    ASSERT_EQ(get_item_info(c.id, 0, &stored), 0u);
    EXPECT_EQ(stored.uid_len, 20u);
    EXPECT_EQ(std::memcmp(stored.uid, it.uid, 20), 0);
  }
}

TEST_F(NodesTest, RefusedAddsWriteNothing) {
  const NodeId i = add_item(root_, "i");
  const NodeId gone = add_cat(root_, "gone");
  ASSERT_EQ(delete_category(gone), 0);
  const NodeId stray = raw_child(i, 0);  // a category below an item
  const std::vector<NodeView> before = snapshot();
  // `stray` is itself a category, but it is refused because it hangs below an item.
  for (NodeId parent : {NodeId{0}, i, gone, kNeverHandedOut, stray}) {
    CategoryInfo c = category("c");
    const CategoryInfo c_before = c;
    EXPECT_EQ(add_category_to_category(parent, &c), -1) << parent;
    EXPECT_EQ(std::memcmp(&c, &c_before, sizeof c), 0);
    ItemInfo it = item("it");
    EXPECT_EQ(add_item_to_category(parent, &it), -1) << parent;
    // A successful add would have set this to 20.
    EXPECT_EQ(it.uid_len, 0u);
  }
  CategoryInfo bad = category("c");
  bad.path_len = 1025;
  const CategoryInfo bad_before = bad;
  EXPECT_EQ(add_category_to_category(root_, &bad), -1);
  EXPECT_EQ(std::memcmp(&bad, &bad_before, sizeof bad), 0);
  ItemInfo bad_item = item("it");
  bad_item.text3_len = 8193;
  EXPECT_EQ(add_item_to_category(root_, &bad_item), -1);
  EXPECT_EQ(bad_item.uid_len, 0u);
  EXPECT_EQ(add_category_to_category(root_, nullptr), -1);
  EXPECT_EQ(add_item_to_category(root_, nullptr), -1);
  EXPECT_EQ(snapshot(), before);
}

// Fills the node pool, so that the next node needs new storage, then makes
// the k-th allocation of an add fail for k = 1, 2, ... until one succeeds.
TEST_F(NodesTest, AddWithoutMemoryAddsNothingButKeepsTheNewUid) {
  const NodeId parent = add_cat(root_, "parent");
  while (th::the_store()->live_nodes() % 1024 != 0) add_item(parent, "filler");
  const std::vector<NodeView> before = snapshot();
  int failures = 0;
  // The bound only keeps the loop finite. If no add succeeded within it, the size check at the end
  // would fail, as it expects exactly one more node.
  for (uint64_t k = 1; k < 64; ++k) {
    ItemInfo it = item("new");
    it.id = 99;
    th::set_alloc_failure(k, false);
    const int32_t rc = add_item_to_category(parent, &it);
    // Switched off before the checks, so that their own allocations, such as those of snapshot(),
    // cannot be the ones that fail.
    th::set_alloc_failure(0, false);
    // Holds for failed adds too: running out of memory (-2) leaves the fresh uid in the caller's
    // record but not a new id, whereas a refusal (-1) leaves both alone.
    EXPECT_EQ(it.uid_len, 20u);
    if (rc == 0) break;
    ++failures;
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(it.id, 99u);
    EXPECT_EQ(snapshot(), before);
  }
  EXPECT_GE(failures, 2);  // the record buffer, then the node storage
  EXPECT_EQ(snapshot().size(), before.size() + 1);
}

TEST(NodesNoStoreTest, EveryExportGivesItsFailureResult) {
  // The results below mean something only if no earlier test left a store open.
  ASSERT_EQ(th::the_store(), nullptr);
  CategoryInfo c = category("c");
  ItemInfo i = item("i");
  const NodeId order[1] = {1};
  // Without a record the result is an id, so failure is 0; with one it is a status, so failure is
  // -1.
  EXPECT_EQ(get_root_info(nullptr), 0);
  EXPECT_EQ(get_root_info(&c), -1);
  EXPECT_EQ(get_parent_id(1), 0u);
  EXPECT_EQ(get_category_info(1, 0, &c), 0u);
  EXPECT_EQ(get_item_info(1, 0, &i), 0u);
  EXPECT_EQ(update_category_info(&c), -1);
  EXPECT_EQ(update_item_info(&i), -1);
  EXPECT_EQ(add_category_to_category(1, &c), -1);
  EXPECT_EQ(add_item_to_category(1, &i), -1);
  EXPECT_EQ(delete_category(1), -1);
  EXPECT_EQ(delete_item(1), -1);
  EXPECT_EQ(move_category(1, 2), -1);
  EXPECT_EQ(move_item(1, 2), -1);
  EXPECT_EQ(adjust_sub_order(0, 1, order, 1), -1);
  EXPECT_EQ(create_default_content(), -5);
  delete_content(1);
  EXPECT_EQ(verify_data(1, 0, nullptr, 1), -1);
  const CategoryInfo fresh = category("c");
  // Both records went through the reading, updating and adding calls above, and none may have
  // written to them.
  EXPECT_EQ(std::memcmp(&c, &fresh, sizeof c), 0);
  EXPECT_EQ(i.uid_len, 0u);
  EXPECT_EQ(th::the_store(), nullptr);
}

// Every result behind the exports has a value of its own, so that a test
// or a caller comparing with one cannot take another for it; only
// exported_result turns them into the public header's numbers.
TEST(ExportResults, EachHasAValueOfItsOwnAndTheNumberTheHeaderGives) {
  using namespace th::api;
  // Five of the ten results share the exported -1, so the exported numbers alone could not show
  // that the internal values differ.
  const struct {
    Result result;
    int32_t exported;
  } cases[] = {
      {kOk, 0},
      {kNoSuchNode, -1},
      {kRecordRefused, -1},
      {kWouldBreakTree, -1},
      {kNoStore, -1},
      {kUnexpected, -1},
      {kNoMemory, -2},
      {kNothingSaved, -3},
      {kDefaultTreeBuilt, -4},
      {kNoStoreForDefaults, -5},
  };
  std::set<int32_t> values;
  for (const auto& c : cases) {
    EXPECT_EQ(exported_result(c.result), c.exported) << c.result;
    values.insert(c.result);
  }
  // A set drops duplicates, so two results with the same value would leave it smaller than the
  // table.
  EXPECT_EQ(values.size(), sizeof cases / sizeof cases[0]);
}

}  // namespace
}  // namespace th_test
