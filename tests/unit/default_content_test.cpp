// create_default_content and delete_content: the default tree byte for
// byte, what the root keeps, and emptying single nodes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "test_hooks/allocation.h"

namespace th_test {
namespace {

using DefaultContentTest = StoreTest;

// One row of the expected tree. A uid has no field here because its digits are not fixed;
// expect_category checks only its form and collects it, so that callers can test that uids differ.
struct Expected {
  const char* key;
  std::string name;  // GBK bytes
  const char* path;
  uint32_t flag;
};

// The GBK (code page 936) encodings of the seven display names.
const std::vector<Expected> kTop = {
    {"downloading", "\xd5\xfd\xd4\xda\xcf\xc2\xd4\xd8", "", 0},
    {"download", "\xd2\xd1\xcf\xc2\xd4\xd8", "C:\\QBDownload\\", 1},
    {"recycle", "\xc0\xac\xbb\xf8\xcf\xe4", "", 0},
};
// Rows stand in enumeration order, as in kTop, because the checks pair them with categories by
// index or by moving forward only. These four belong below kTop[1].
const std::vector<Expected> kBelowDownload = {
    {"software", "\xc8\xed\xbc\xfe", "C:\\QBDownload\\Software\\", 0},
    {"game", "\xd3\xce\xcf\xb7", "C:\\QBDownload\\Game\\", 0},
    {"music", "\xd2\xf4\xc0\xd6", "C:\\QBDownload\\Music\\", 0},
    {"movie", "\xb5\xe7\xd3\xb0", "C:\\QBDownload\\Movie\\", 0},
};

// Checks that `got` is the category `want` with no children, apart from
// the sub-categories given; collects its uid.
void expect_category(const CategoryInfo& got, const Expected& want, uint32_t subs,
                     std::set<std::string>* uids) {
  // The helpers build strings from the stored lengths, so a wrong key_len, name_len or path_len
  // fails here just as wrong bytes do.
  EXPECT_EQ(key_of(got), want.key);
  EXPECT_EQ(name_of(got), want.name) << want.key;
  EXPECT_EQ(path_of(got), want.path) << want.key;
  EXPECT_EQ(got.flag, want.flag) << want.key;
  EXPECT_EQ(got.item_count, 0u) << want.key;
  EXPECT_EQ(got.sub_category_count, subs) << want.key;
  EXPECT_EQ(got.uid_len, 20u);
  EXPECT_TRUE(all_digits(got.uid, got.uid_len));
  uids->insert(uid_of(got));
}

// Checks that the store holds exactly the default tree below `root`; gives
// the ids of its seven categories in table order.
std::vector<NodeId> expect_default_tree(NodeId root) {
  std::set<std::string> uids;
  std::vector<NodeId> ids;
  const std::vector<CategoryInfo> top = categories_of(root);
  EXPECT_EQ(top.size(), kTop.size());
  // Bounded by both sizes: a missing or extra category is reported by the size check above and
  // never leads to an index past either list.
  for (size_t k = 0; k < top.size() && k < kTop.size(); ++k) {
    // Index 1 is "download", the one top category with children; the other two must be empty.
    expect_category(top[k], kTop[k], k == 1 ? 4 : 0, &uids);
    ids.push_back(top[k].id);
  }
  // With fewer than two top categories there is no top[1] to look below. The size check has failed
  // by then, and `top` merely stands in so that the function can finish.
  const std::vector<CategoryInfo> below = top.size() > 1 ? categories_of(top[1].id) : top;
  EXPECT_EQ(below.size(), kBelowDownload.size());
  for (size_t k = 0; k < below.size() && k < kBelowDownload.size(); ++k) {
    expect_category(below[k], kBelowDownload[k], 0, &uids);
    ids.push_back(below[k].id);
  }
  // The set drops duplicates, so 3 + 4 = 7 entries means that no two categories share a uid. The
  // snapshot then counts those seven plus the root, so one leftover node or item would make it 9.
  EXPECT_EQ(uids.size(), 7u);
  EXPECT_EQ(snapshot().size(), 8u);
  return ids;
}

// The display names the library builds take 8, 6, 6, 4, 4, 4 and 4 bytes
// in GBK, in the order of the default tree, each with its name_len.
TEST_F(DefaultContentTest, TheDisplayNamesHaveTheirGbkLengths) {
  ASSERT_EQ(create_default_content(), 0);
  std::vector<CategoryInfo> built = categories_of(root_);
  ASSERT_EQ(built.size(), 3u);
  // The range is evaluated once, before the first push_back, so growing `built` inside the loop
  // does not disturb it. The result is the three top categories followed by the four below
  // "download".
  for (const CategoryInfo& c : categories_of(built[1].id)) built.push_back(c);
  const uint32_t lengths[] = {8, 6, 6, 4, 4, 4, 4};
  ASSERT_EQ(built.size(), 7u);
  for (size_t k = 0; k < built.size(); ++k) {
    EXPECT_EQ(built[k].name_len, lengths[k]) << key_of(built[k]);
    EXPECT_EQ(name_of(built[k]).size(), lengths[k]) << key_of(built[k]);
  }
}

TEST_F(DefaultContentTest, ReplacesAUserTreeAndKeepsTheRootsUidAndPath) {
  CategoryInfo root = category("user root");
  // update_category_info finds its node by the id in the record, which category() leaves at 0.
  root.id = root_;
  root.uid_len = 5;
  std::memcpy(root.uid, "U-123", 5);
  root.path_len = 3;
  std::memcpy(root.path, "D:\\", 3);
  ASSERT_EQ(update_category_info(&root), 0);
  // Content at several depths, so that the replacement has to remove whole subtrees and not just
  // the root's direct children.
  const NodeId a = add_cat(root_, "a");
  add_item(add_cat(a, "b"), "deep item");
  add_item(root_, "item");
  ASSERT_EQ(create_default_content(), 0);
  CategoryInfo got{};
  ASSERT_EQ(get_root_info(&got), 0);
  EXPECT_EQ(uid_of(got), "U-123");
  EXPECT_EQ(path_of(got), "D:\\");
  EXPECT_EQ(name_of(got), "Quorbit");
  EXPECT_EQ(key_of(got), "quorbit");
  EXPECT_EQ(got.flag, 1u);
  EXPECT_EQ(got.item_count, 0u);
  EXPECT_EQ(got.sub_category_count, 3u);
  expect_default_tree(root_);
  // A parent id of 0 shows that the old id no longer names a node; before the call it gave root_.
  EXPECT_EQ(get_parent_id(a), 0u);
}

TEST_F(DefaultContentTest, AFreshRootGetsTheBuiltInRecordRenamed) {
  ASSERT_EQ(create_default_content(), 0);
  CategoryInfo got{};
  ASSERT_EQ(get_root_info(&got), 0);
  EXPECT_EQ(got.uid_len, 20u);
  EXPECT_EQ(path_of(got), "c:\\");
  EXPECT_EQ(name_of(got), "Quorbit");
  EXPECT_EQ(key_of(got), "quorbit");
  EXPECT_EQ(got.flag, 1u);
  expect_default_tree(root_);
}

TEST_F(DefaultContentTest, ASecondCallBuildsTheSameTreeWithNewIds) {
  ASSERT_EQ(create_default_content(), 0);
  CategoryInfo root1{};
  ASSERT_EQ(get_root_info(&root1), 0);
  const std::vector<NodeId> first = expect_default_tree(root_);
  std::set<std::string> uids1;
  for (const CategoryInfo& c : categories_of(root_)) uids1.insert(uid_of(c));
  ASSERT_EQ(create_default_content(), 0);
  CategoryInfo root2{};
  ASSERT_EQ(get_root_info(&root2), 0);
  EXPECT_EQ(uid_of(root2), uid_of(root1));
  const std::vector<NodeId> second = expect_default_tree(root_);
  // Every id of the first tree must be dead, and the uids of the new top categories must be new
  // too, while the root's uid stays the same across both calls.
  for (NodeId id : first) EXPECT_EQ(get_parent_id(id), 0u);
  for (const CategoryInfo& c : categories_of(root_)) EXPECT_EQ(uids1.count(uid_of(c)), 0u);
  EXPECT_EQ(std::set<NodeId>(first.begin(), first.end()).count(second[0]), 0u);
}

TEST_F(DefaultContentTest, NoMemoryForTheRootRecordChangesNothing) {
  add_item(add_cat(root_, "user"), "item");
  const std::vector<NodeView> before = snapshot();
  th::set_alloc_failure(1, false);
  EXPECT_EQ(create_default_content(), -2);
  // Switched off before the snapshot, so that the comparison itself runs without a planned
  // failure.
  th::set_alloc_failure(0, false);
  EXPECT_EQ(snapshot(), before);
}

// The categories below `parent` are, in order, some of `table` (each
// with its record); gives how many there are.
size_t expect_part_of(NodeId parent, const std::vector<Expected>& table) {
  // `next` only moves forward, so gaps are accepted but a wrong order or a repeat runs off the
  // table. For "downloading", "recycle" it matches row 0, skips row 1, matches row 2 and gives 2.
  size_t next = 0;
  std::set<std::string> uids;
  const std::vector<CategoryInfo> got = categories_of(parent);
  for (const CategoryInfo& c : got) {
    while (next < table.size() && key_of(c) != table[next].key) ++next;
    if (next == table.size()) {
      ADD_FAILURE() << "unexpected or misplaced " << key_of(c);
      break;
    }
    // The category's own sub-category count is passed as the wanted one, because "download" may
    // have lost some of its four; the caller checks those separately.
    expect_category(c, table[next++], c.sub_category_count, &uids);
  }
  return got.size();
}

// With the k-th allocation failing, every category present is the right
// one in the right place; a missing "download" takes its four with it,
// while "recycle" after it is still added.
TEST_F(DefaultContentTest, ACategoryThatCannotBeAddedIsLeftOut) {
  CategoryInfo root{};
  ASSERT_EQ(get_root_info(&root), 0);
  bool saw_download_missing = false;
  for (uint64_t k = 1; k < 40; ++k) {
    th::set_alloc_failure(k, false);
    ASSERT_EQ(create_default_content(), 0) << k;
    th::set_alloc_failure(0, false);
    size_t count = expect_part_of(root_, kTop);
    NodeId download = 0;
    for (const CategoryInfo& c : categories_of(root_)) {
      if (key_of(c) == "download") download = c.id;
    }
    if (download != 0) count += expect_part_of(download, kBelowDownload);
    // With "download" absent, a count of 2 means that both "downloading" and "recycle" are there.
    saw_download_missing |= download == 0 && count == 2;
    // The extra one is the root. Equality shows that a failed addition leaves no stray node:
    // without "download" the tree holds 2 + 1 = 3 nodes.
    EXPECT_EQ(snapshot().size(), count + 1) << k;
  }
  // Without this the loop could pass without ever having met the case of a missing "download".
  EXPECT_TRUE(saw_download_missing);
}

TEST_F(DefaultContentTest, DeleteContentEmptiesOneNode) {
  const NodeId a = add_cat(root_, "a");
  const NodeId i = add_item(a, "i");
  const NodeId b = add_cat(a, "b");
  add_item(b, "deep");
  const NodeId keep = add_cat(root_, "keep");
  const std::vector<NodeView> before = snapshot();
  // None of these has anything to empty: no id, an item, a category without children, and an id
  // that was never given out.
  for (NodeId id : {NodeId{0}, i, keep, kNeverHandedOut}) delete_content(id);
  EXPECT_EQ(snapshot(), before);
  delete_content(a);
  EXPECT_EQ(info_of(a).sub_category_count, 0u);
  EXPECT_EQ(info_of(a).item_count, 0u);
  EXPECT_EQ(name_of(info_of(a)), "a");
  EXPECT_EQ(get_parent_id(b), 0u);
  CategoryInfo root{};
  ASSERT_EQ(get_root_info(&root), 0);
  delete_content(root_);
  // Only the root is left, so "keep" and the already emptied "a" went as well; the root's own
  // record survives, as its uid shows below.
  EXPECT_EQ(snapshot().size(), 1u);
  CategoryInfo after{};
  ASSERT_EQ(get_root_info(&after), 0);
  EXPECT_EQ(uid_of(after), uid_of(root));
}

// A plain TEST without the fixture, since StoreTest would make a store. The last check shows that
// neither call creates one on demand.
TEST(DefaultContentNoStoreTest, GivesMinusFive) {
  ASSERT_EQ(th::the_store(), nullptr);
  EXPECT_EQ(create_default_content(), -5);
  delete_content(1);
  EXPECT_EQ(th::the_store(), nullptr);
}

}  // namespace
}  // namespace th_test
