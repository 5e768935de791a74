// The format upgrade: the walk's order and early stop, the records of
// formats 0.5, 1.5 and others after upgrade_record, and a 1,000,000-deep
// tree through init (with its upgrade), flush and uninit on real files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "file_bytes.h"
#include "history_bytes.h"
#include "temp_folder.h"
#include "test_fs.h"
#include "historyfile/load.h"
#include "historyfile/upgrade.h"
#include "historyfile/walk.h"
#include "platform/memory.h"
#include "records/record.h"
#include "test_hooks/allocation.h"
#include "tree/store.h"
#include "tree_dump.h"
#include "taskhistory.h"

namespace {

using th_test::Bytes;

Bytes packed_category(const char* name) {
  CategoryInfo c = th_test::category(name);
  c.flag = 3;
  Bytes out(th::pack_record(0, &c, nullptr));
  th::pack_record(0, &c, out.data());
  return out;
}

Bytes packed_item(const char* text1) {
  ItemInfo i = th_test::item(text1);
  i.value1 = 0x11111111;
  i.code2_len = 2;
  std::memcpy(i.code2, "c2", 2);
  i.value2 = 0x22222222;
  i.value3 = 0x33333333;
  Bytes out(th::pack_record(1, &i, nullptr));
  th::pack_record(1, &i, out.data());
  return out;
}

Bytes cut(Bytes b, size_t n) {
  b.resize(b.size() - n);
  return b;
}

Bytes plus(Bytes b, const Bytes& tail) {
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

class UpgradeTest : public ::testing::Test {
 protected:
  // Loads blocks (root category, then children of the root) in version
  // major.minor, upgrades, and gives the records in pre-order.
  std::vector<Bytes> upgraded(int32_t major, int32_t minor, const std::vector<std::pair<int, Bytes>>& kids) {
    th_test::HistoryBytes b;
    b.version(major, minor).block(1, 1, 0, root_record);
    uint32_t id = 2;
    for (const auto& [kind, rec] : kids) b.block(1, id++, kind, rec);
    fs.put("h", b.build());
    int32_t got_major = 0;
    int32_t got_minor = 0;
    EXPECT_EQ(th::load_history_file(&got_major, &got_minor, "h", store), 0);
    EXPECT_EQ(got_major, major);
    EXPECT_EQ(got_minor, minor);
    EXPECT_EQ(th::for_each_preorder(store, store.root(), major, minor, &th::upgrade_record), 0);
    std::vector<Bytes> out;
    for (const tree_dump::DumpedNode& d : tree_dump::nodes(store)) out.push_back(d.record);
    return out;
  }

  th_test::TestFs fs;
  th_test::UseFs use{fs};
  th::Store store;
  const Bytes root_record = packed_category("root");
  const Bytes cat = packed_category("music");
  const Bytes item = packed_item("http://example.com/file.zip");
};

TEST_F(UpgradeTest, Format05ItemsGainValue2ZeroAndValue3AllOnes) {
  const Bytes old_item = cut(item, 8);
  const auto got = upgraded(0, 5, {{0, cat}, {1, old_item}, {7, old_item}});
  const Bytes tail = {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
  const std::vector<Bytes> want = {root_record, cat, plus(old_item, tail), plus(old_item, tail)};
  EXPECT_EQ(got, want);
  EXPECT_EQ(th::packed_record_size(1, got[2].data(), static_cast<uint32_t>(got[2].size())).bytes,
            got[2].size());
}

TEST_F(UpgradeTest, Format15ItemsGainValue3AllOnes) {
  const Bytes old_item = cut(item, 4);
  const auto got = upgraded(1, 5, {{0, cat}, {1, old_item}});
  const std::vector<Bytes> want = {root_record, cat, plus(old_item, {0xff, 0xff, 0xff, 0xff})};
  EXPECT_EQ(got, want);
}

TEST_F(UpgradeTest, NegativeMajorWithMinor5ChangesNothing) {
  const Bytes long_item = plus(item, {1, 2, 3});
  const auto got = upgraded(-1, 5, {{0, plus(cat, {9})}, {1, long_item}});
  const std::vector<Bytes> want = {root_record, plus(cat, {9}), long_item};
  EXPECT_EQ(got, want);
}

// Other versions: a record is cut to the size its length fields give when
// it holds more; exact records stay; a record whose lengths claim more
// than it holds stays as it is.
TEST_F(UpgradeTest, OtherVersionsCutRecordsToTheirOwnLengths) {
  Bytes lying = item;
  const uint32_t huge = 5000;
  std::memcpy(lying.data(), &huge, 4);  // uid_len claims 5000 bytes
  const std::pair<int32_t, int32_t> versions[] = {{3, 5}, {2, 4}, {1, 4}, {0, 6}, {2, 6}};
  for (const auto& [major, minor] : versions) {
    const auto got = upgraded(major, minor, {{0, plus(cat, {1, 2})}, {1, plus(item, {7, 7, 7, 7, 7})}, {1, item}, {1, lying}, {0, cut(cat, 3)}});
    const std::vector<Bytes> want = {root_record, cat, item, item, lying, cut(cat, 3)};
    EXPECT_EQ(got, want) << major << "." << minor;
  }
}

TEST_F(UpgradeTest, ARecordThatCannotBeReplacedStaysAsItIs) {
  th::Node* root = store.make_node(0);
  store.root_id = root->id;
  th::Node* n = store.make_node(1);
  store.insert_child(root, n);
  auto* buf = static_cast<uint8_t*>(th::mem_alloc(item.size() - 4));
  std::memcpy(buf, item.data(), item.size() - 4);
  store.set_record(n, buf, static_cast<uint32_t>(item.size() - 4));
  th::set_alloc_failure(1, true);
  EXPECT_EQ(th::upgrade_record(store, 1, 5, n), 0);
  th::set_alloc_failure(0, false);
  EXPECT_EQ(n->record, buf);
  EXPECT_EQ(n->record_size, item.size() - 4);
}

// Records the nodes a walk visits; stops with 7 at `stop_at`.
std::vector<NodeId> g_visited;
NodeId g_stop_at = 0;
int32_t visit(th::Store&, int32_t major, int32_t minor, th::Node* n) {
  EXPECT_EQ(major, 4);
  EXPECT_EQ(minor, 9);
  g_visited.push_back(n->id);
  return n->id == g_stop_at ? 7 : 0;
}

TEST(WalkTree, VisitsInPreOrderAlsoBelowItemsAndStopsAtANonZeroResult) {
  th::Store s;
  th::Node* root = s.make_node(0);
  s.root_id = root->id;
  auto add = [&s](th::Node* parent, int32_t kind) {
    th::Node* n = s.make_node(kind);
    s.insert_child(parent, n);
    return n;
  };
  th::Node* a = add(root, 0);
  th::Node* a1 = add(a, 1);
  th::Node* x = add(a1, 0);
  th::Node* b = add(root, 0);
  g_visited.clear();
  g_stop_at = 0;
  EXPECT_EQ(th::for_each_preorder(s, root, 4, 9, &visit), 0);
  EXPECT_EQ(g_visited, (std::vector<NodeId>{root->id, a->id, a1->id, x->id, b->id}));
  g_visited.clear();
  g_stop_at = a1->id;
  EXPECT_EQ(th::for_each_preorder(s, root, 4, 9, &visit), 7);
  EXPECT_EQ(g_visited, (std::vector<NodeId>{root->id, a->id, a1->id}));
  g_visited.clear();
  g_stop_at = 0;
  EXPECT_EQ(th::for_each_preorder(s, a, 4, 9, &visit), 0);
  EXPECT_EQ(g_visited, (std::vector<NodeId>{a->id, a1->id, x->id}));
}

// A tree 1,000,000 categories deep, on real files: init loads it (as format
// 3.5, so the upgrade walks it all and cuts the deepest record), flush
// writes it twice, uninit destroys it.
TEST(LifecycleDeep, AMillionNestedCategoriesLoadUpgradeSaveAndAreDestroyed) {
  uninit();
  const th_test::TempFolder dir("taskhistory_deep_");
  const std::string path = dir.file("history.dat");
  const uint32_t depth = 1000000;
  Bytes rec(th::pack_record(0, nullptr, nullptr));
  th::pack_record(0, nullptr, rec.data());
  th_test::HistoryBytes b;
  b.version(3, 5);
  for (uint32_t i = 1; i < depth; ++i) b.block(i == 1 ? 1 : i - 1, i, 0, rec);
  Bytes last = rec;
  last.insert(last.end(), {7, 7, 7});
  b.block(depth - 1, depth, 0, last);
  const Bytes file = b.build();
  ASSERT_TRUE(th_test::write_file(path, file));

  ASSERT_EQ(init(path.c_str(), static_cast<uint32_t>(path.size())), 0);
  {
    th::Store& s = *th::the_store();
    th::LockGuard guard(s.lock);
    uint32_t levels = 1;
    const th::Node* n = s.root();
    for (; n->children.first != th::kNoSlot; n = s.first_child(n)) ++levels;
    EXPECT_EQ(levels, depth);
    EXPECT_EQ(n->record_size, rec.size());  // the three extra bytes were cut
  }
  ASSERT_EQ(flush_to_disk(), 0);
  th::PassSummary sum;
  EXPECT_EQ(th::check_history_file((path + ".bak").c_str(), &sum), 0);
  EXPECT_EQ(sum.header.node_count, depth);
  EXPECT_EQ(sum.file_size, file.size() - 3);
  uninit();
}

}  // namespace
