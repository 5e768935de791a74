// The format upgrade: the records of formats 0.5, 1.5 and others after
// upgrade_record, upgrade_tree reaching every node, and a 1,000,000-deep
// tree through init (with its upgrade), flush and uninit on real files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "file_bytes.h"
#include "history_bytes.h"
#include "historyfile/check_value.h"
#include "historyfile/load.h"
#include "historyfile/upgrade.h"
#include "platform/memory.h"
#include "records/record.h"
#include "taskhistory.h"
#include "temp_folder.h"
#include "test_fs.h"
#include "test_hooks/allocation.h"
#include "tree/store.h"
#include "tree_dump.h"

namespace {

using th_test::Bytes;

// Packs in two calls: with a null buffer pack_record only gives the size, then it fills a buffer
// of that size.
Bytes packed_category(const char* name) {
  CategoryInfo c = th_test::category(name);
  c.flag = 3;
  Bytes out(th::pack_record(0, &c, nullptr));
  th::pack_record(0, &c, out.data());
  return out;
}

// value2 and value3 are the last eight bytes of the packed item. Cutting four bytes therefore
// drops value3, and cutting eight drops both, which is how the tests below make items of older
// formats.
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

// Works on a copy, so the fixture's records stay whole. b must hold at least n bytes, or the
// unsigned subtraction wraps to a huge size.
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
  std::vector<Bytes> upgraded(int32_t major, int32_t minor,
                              const std::vector<std::pair<int, Bytes>>& kids) {
    th_test::HistoryBytes b;
    // The root block names itself as its parent (1, 1); the others get ids from 2 on, with parent
    // 1. The records therefore come back as the root first, then the kids in the order given.
    b.version(major, minor).block(1, 1, 0, root_record);
    uint32_t id = 2;
    for (const auto& [kind, rec] : kids) b.block(1, id++, kind, rec);
    fs.put("h", b.build());
    int32_t got_major = 0;
    int32_t got_minor = 0;
    EXPECT_EQ(th::load_history_file(&got_major, &got_minor, "h", store), 0);
    EXPECT_EQ(got_major, major);
    EXPECT_EQ(got_minor, minor);
    {
      // The upgrade runs under the store's lock. The scope gives it back before the nodes are
      // read, when the test is the store's only user.
      th::LockGuard guard(store.lock);
      th::upgrade_tree(store, major, minor);
    }
    std::vector<Bytes> out;
    for (const tree_dump::DumpedNode& d : tree_dump::nodes(store)) out.push_back(d.record);
    return out;
  }

  // use is built from fs, so fs has to be declared first; members are destroyed in reverse, so the
  // store goes before both.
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
  // Four zero bytes for value2, then four 0xff bytes for value3. Kind 7 gains them just as kind 1
  // does, while the categories stay as they were.
  const Bytes tail = {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
  const std::vector<Bytes> want = {root_record, cat, plus(old_item, tail), plus(old_item, tail)};
  EXPECT_EQ(got, want);
  // The grown record must also agree with itself: the size worked out from its length fields is
  // the size it has.
  EXPECT_EQ(th::packed_record_size(1, got[2].data(), static_cast<uint32_t>(got[2].size())).bytes,
            got[2].size());
}

TEST_F(UpgradeTest, Format15ItemsGainValue3AllOnes) {
  const Bytes old_item = cut(item, 4);
  const auto got = upgraded(1, 5, {{0, cat}, {1, old_item}});
  // Only value3 is missing in this format, so four bytes are added and the stored value2 is kept.
  const std::vector<Bytes> want = {root_record, cat, plus(old_item, {0xff, 0xff, 0xff, 0xff})};
  EXPECT_EQ(got, want);
}

TEST_F(UpgradeTest, NegativeMajorWithMinor5ChangesNothing) {
  const Bytes long_item = plus(item, {1, 2, 3});
  // Version -1.5 is neither grown like 1.5 nor cut like the versions in the next test: the extra
  // bytes on both records stay.
  const auto got = upgraded(-1, 5, {{0, plus(cat, {9})}, {1, long_item}});
  const std::vector<Bytes> want = {root_record, plus(cat, {9}), long_item};
  EXPECT_EQ(got, want);
}

// Other versions: a record is cut to the size its length fields give when
// it holds more, be it by one byte; exact records stay; a record whose
// lengths claim more than it holds stays as it is.
TEST_F(UpgradeTest, OtherVersionsCutRecordsToTheirOwnLengths) {
  Bytes lying = item;
  const uint32_t huge = 5000;
  std::memcpy(lying.data(), &huge, 4);  // uid_len claims 5000 bytes
  // Minor 5 with major 3, and majors 0 and 1 with another minor, are here to show that only the
  // exact pairs 0.5 and 1.5 make items grow.
  const std::pair<int32_t, int32_t> versions[] = {{3, 5}, {2, 4}, {1, 4}, {0, 6}, {2, 6}};
  for (const auto& [major, minor] : versions) {
    const auto got = upgraded(major, minor,
                              {{0, plus(cat, {1, 2})},
                               {1, plus(item, {7, 7, 7, 7, 7})},
                               {1, item},
                               {1, lying},
                               {0, cut(cat, 3)},
                               {0, plus(cat, {9})},
                               {1, plus(item, {7})}});
    // The surplus of 2, 5, 1 and 1 bytes is gone. The lying item and the category short of 3 bytes
    // claim more than they hold, so they are left alone.
    const std::vector<Bytes> want = {root_record, cat, item, item, lying, cut(cat, 3), cat, item};
    EXPECT_EQ(got, want) << major << "." << minor;
  }
}

TEST_F(UpgradeTest, ARecordThatCannotBeReplacedStaysAsItIs) {
  th::Node* root = store.make_node(0);
  store.root_id = root->id;
  th::Node* n = store.make_node(1);
  store.insert_child(root, n);
  // An item without value3: under format 1.5 its upgrade needs a new record four bytes longer.
  uint8_t* buf = store.new_record(static_cast<uint32_t>(item.size() - 4));
  std::memcpy(buf, item.data(), item.size() - 4);
  store.set_record(n, buf, static_cast<uint32_t>(item.size() - 4),
                   th::record_fcs(buf, item.size() - 4));
  // Allocation fails only around the upgrade and works again before the checks.
  th::set_alloc_failure(1, true);
  th::upgrade_record(store, 1, 5, n);
  th::set_alloc_failure(0, false);
  // The same pointer and size show that the node still has its old record, not an empty or
  // half-grown one.
  EXPECT_EQ(n->record, buf);
  EXPECT_EQ(n->record_size, item.size() - 4);
}

// upgrade_tree reaches every node of the tree, also below items, and
// nothing else.
TEST_F(UpgradeTest, TheTreesUpgradeReachesEveryNodeAlsoBelowItems) {
  // With a null parent the node is linked nowhere: the first such node becomes the root through
  // root_id, the other stays outside the tree. The record is copied into a buffer from the store
  // and set together with its check value.
  auto add = [this](th::Node* parent, int32_t kind, const Bytes& rec) {
    th::Node* n = store.make_node(kind);
    if (parent != nullptr) store.insert_child(parent, n);
    uint8_t* buf = store.new_record(static_cast<uint32_t>(rec.size()));
    std::memcpy(buf, rec.data(), rec.size());
    store.set_record(n, buf, static_cast<uint32_t>(rec.size()), th::record_fcs(buf, rec.size()));
    return n;
  };
  // Each record is two bytes too long, so a node that the upgrade visits shows it by losing them.
  const Bytes extra = {7, 7};
  th::Node* root = add(nullptr, 0, plus(root_record, extra));
  store.root_id = root->id;
  th::Node* a = add(root, 0, plus(cat, extra));
  th::Node* a1 = add(a, 1, plus(item, extra));
  th::Node* x = add(a1, 0, plus(cat, extra));
  add(x, 1, plus(item, extra));
  add(root, 0, plus(cat, extra));
  th::Node* outside = add(nullptr, 1, plus(item, extra));
  {
    th::LockGuard guard(store.lock);
    th::upgrade_tree(store, 3, 5);
  }
  std::vector<Bytes> got;
  for (const tree_dump::DumpedNode& d : tree_dump::nodes(store)) got.push_back(d.record);
  // In pre-order: root, a, a1, x, the item under x, then root's second child. x and its item hang
  // below the item a1.
  EXPECT_EQ(got, (std::vector<Bytes>{root_record, cat, item, cat, item, cat}));
  // This node was never linked into the tree, so it keeps its two extra bytes, and the test has to
  // destroy it itself.
  EXPECT_EQ(outside->record_size, item.size() + extra.size());
  store.destroy_node(outside);
}

// A tree 1,000,000 categories deep, on real files: init loads it (as format
// 3.5, so the upgrade walks it all and cuts the deepest record), flush
// writes it twice, uninit destroys it.
TEST(LifecycleDeep, AMillionNestedCategoriesLoadUpgradeSaveAndAreDestroyed) {
  // Starts from an uninitialised library, whatever ran earlier in this process.
  uninit();
  const th_test::TempFolder dir("taskhistory_deep_");
  const std::string path = dir.file("history.dat");
  const uint32_t depth = 1000000;
  Bytes rec(th::pack_record(0, nullptr, nullptr));
  th::pack_record(0, nullptr, rec.data());
  th_test::HistoryBytes b;
  b.version(3, 5);
  // Makes a single chain: block 1 is its own parent and each later one names the id before it. The
  // loop ends at 999999; the last block, 1000000, is added apart because its record is three bytes
  // longer.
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
    // Counting starts at 1 for the root and goes down the first children, one at a time without
    // recursion. n ends on the deepest node, whose record is checked next.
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
  // Against the file that was loaded, the saved one lacks only the three bytes the upgrade cut.
  EXPECT_EQ(sum.file_size, file.size() - 3);
  uninit();
}

}  // namespace
