// The lifecycle exports: init's fallbacks and path rules, the upgrade on
// load, flush_to_disk's save order and its results when writes fail.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "history_bytes.h"
#include "historyfile/format.h"
#include "historyfile/load.h"
#include "records/record.h"
#include "taskhistory.h"
#include "test_fs.h"
#include "test_hooks/node_ids.h"
#include "tree/store.h"

namespace {

using th_test::Bytes;
using th_test::FsOp;
using th_test::TestFs;

// One node of the library's tree, without its id.
struct Shape {
  size_t depth;
  int32_t kind;
  Bytes record;
  bool operator==(const Shape& o) const {
    return depth == o.depth && kind == o.kind && record == o.record;
  }
};

// Every node of the store's tree in pre-order: depth, kind and record.
std::vector<Shape> shape_of(const th::Store& s) {
  std::vector<Shape> out;
  for (const tree_dump::DumpedNode& d : tree_dump::nodes(s)) {
    out.push_back({d.depth, d.kind, d.record});
  }
  return out;
}

std::vector<Shape> tree_shape() {
  th::Store& s = *th::the_store();
  th::LockGuard guard(s.lock);
  return shape_of(s);
}

std::string header_of(const Bytes& file) { return std::string(file.begin(), file.begin() + 13); }

// The tree a file holds when it loads, or nothing.
std::vector<Shape> shape_of_file(const char* path) {
  th::Store s;
  int32_t major = 0;
  int32_t minor = 0;
  if (th::load_history_file(&major, &minor, path, s) != 0) return {};
  return shape_of(s);
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override { uninit(); }
  void TearDown() override { uninit(); }
  int32_t start() { return init("h", 1); }
  // Both files holding the default tree plus one category "saved".
  std::vector<Shape> make_history() {
    EXPECT_EQ(start(), -4);
    add_category("saved");
    EXPECT_EQ(flush_to_disk(), 0);
    return tree_shape();
  }
  NodeId add_category(const char* name) {
    CategoryInfo c = th_test::category(name);
    EXPECT_EQ(add_category_to_category(static_cast<NodeId>(get_root_info(nullptr)), &c), 0);
    return c.id;
  }
  // The save order of the next flush, and its result.
  std::vector<std::string> flush_order(int32_t* result) {
    fs.start_log();
    *result = flush_to_disk();
    return fs.write_order();
  }

  TestFs fs;
  th_test::UseFs use{fs};
  const std::vector<std::string> main_first{"h", "h.bak"};
  const std::vector<std::string> copy_first{"h.bak", "h"};
};

TEST_F(LifecycleTest, GetVersionGives2And5And148AlsoBeforeInit) {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  get_version(&major, &minor, &build);
  EXPECT_EQ(major, 2u);
  EXPECT_EQ(minor, 5u);
  EXPECT_EQ(build, 148u);
  get_version(nullptr, nullptr, nullptr);
}

TEST_F(LifecycleTest, NoFilesGiveTheDefaultTreeAndNothingIsWrittenBeforeAFlush) {
  EXPECT_EQ(start(), -4);
  CategoryInfo root{};
  ASSERT_EQ(get_root_info(&root), 0);
  EXPECT_EQ(th_test::name_of(root), "Quorbit");
  EXPECT_EQ(root.sub_category_count, 3u);
  EXPECT_TRUE(fs.files().empty());
  const auto tree = tree_shape();
  ASSERT_EQ(flush_to_disk(), 0);
  EXPECT_EQ(fs.bytes("h"), fs.bytes("h.bak"));
  uninit();
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(tree_shape(), tree);
}

// The id counter placed just below ffffffff: no node gets ffffffff (which
// a saved file reads as "no parent") nor 0, and a category that would have
// had it keeps its children through a save and a load.
TEST_F(LifecycleTest, NoNodeGetsIdFfffffffSoChildrenSurviveASave) {
  EXPECT_EQ(start(), -4);
  const th::NodeIdCounter before = th::exchange_node_id_counter_for_testing({0xFFFFFFFDu, false});
  std::vector<NodeId> ids;
  NodeId parent = static_cast<NodeId>(get_root_info(nullptr));
  for (const char* name : {"a", "b", "c", "d"}) {
    parent = add_category(name);  // each one below the one before
    ids.push_back(parent);
  }
  ItemInfo it = th_test::item("below");
  ASSERT_EQ(add_item_to_category(parent, &it), 0);
  ids.push_back(it.id);
  th::exchange_node_id_counter_for_testing(before);
  EXPECT_EQ(ids[0], 0xFFFFFFFDu);
  EXPECT_EQ(ids[1], 0xFFFFFFFEu);
  for (NodeId id : ids) {
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, 0xFFFFFFFFu);
  }
  const auto tree = tree_shape();
  ASSERT_EQ(flush_to_disk(), 0);
  uninit();
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(tree_shape(), tree);
}

TEST_F(LifecycleTest, AMissingOrDamagedMainFileFallsBackToTheCopy) {
  const auto saved = make_history();
  const Bytes copy = fs.bytes("h.bak");
  Bytes changed = fs.bytes("h");
  changed[changed.size() - 3] ^= 1;
  for (bool missing : {true, false}) {
    uninit();
    if (missing) {
      fs.remove("h");
    } else {
      fs.put("h", changed);
    }
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(tree_shape(), saved);
    EXPECT_EQ(fs.exists("h"), !missing);  // init writes no file
    EXPECT_EQ(fs.bytes("h.bak"), copy);
  }
}

TEST_F(LifecycleTest, BothFilesDamagedGiveMinusFourAndTheDefaultTree) {
  EXPECT_EQ(start(), -4);
  const auto default_tree = tree_shape().size();
  uninit();
  make_history();
  uninit();
  for (const char* name : {"h", "h.bak"}) {
    Bytes b = fs.bytes(name);
    b[b.size() - 3] ^= 1;
    fs.put(name, b);
  }
  EXPECT_EQ(start(), -4);
  CategoryInfo root{};
  ASSERT_EQ(get_root_info(&root), 0);
  EXPECT_EQ(th_test::name_of(root), "Quorbit");
  EXPECT_EQ(tree_shape().size(), default_tree);
}

TEST_F(LifecycleTest, InitOnAnExistingStoreReplacesItsTree) {
  const auto saved = make_history();
  const NodeId extra = add_category("not saved");
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(tree_shape(), saved);
  EXPECT_EQ(get_parent_id(extra), 0u);  // ids of the replaced tree are dead
}

TEST_F(LifecycleTest, AFormat15FileIsConvertedInMemoryAndSavedAs25) {
  ItemInfo it = th_test::item("http://example.com/a");
  Bytes item(th::pack_record(1, &it, nullptr));
  th::pack_record(1, &it, item.data());
  const Bytes old_item(item.begin(), item.end() - 4);
  CategoryInfo c = th_test::category("root");
  Bytes cat(th::pack_record(0, &c, nullptr));
  th::pack_record(0, &c, cat.data());
  fs.put(
      "h",
      th_test::HistoryBytes().version(1, 5).block(1, 1, 0, cat).block(1, 2, 1, old_item).build());
  const Bytes on_disk = fs.bytes("h");
  ASSERT_EQ(start(), 0);
  const auto tree = tree_shape();
  ASSERT_EQ(tree.size(), 2u);
  Bytes want = old_item;
  want.insert(want.end(), {0xff, 0xff, 0xff, 0xff});
  EXPECT_EQ(tree[1].record, want);
  EXPECT_EQ(fs.bytes("h"), on_disk);
  ASSERT_EQ(flush_to_disk(), 0);
  EXPECT_EQ(header_of(fs.bytes("h")), "version=02.05");
  EXPECT_EQ(header_of(fs.bytes("h.bak")), "version=02.05");
  uninit();
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(tree_shape(), tree);
}

TEST_F(LifecycleTest, ACurrentFormatFileIsNotConverted) {
  Bytes odd = {1, 2, 3};  // shorter than any record layout: a walk would keep it too
  Bytes cat(th::pack_record(0, nullptr, nullptr));
  th::pack_record(0, nullptr, cat.data());
  cat.insert(cat.end(), {9, 9});  // bytes beyond its lengths: another version would cut them
  fs.put("h", th_test::HistoryBytes().block(1, 1, 0, cat).block(1, 2, 1, odd).build());
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(tree_shape()[0].record, cat);
}

// Paths that do not fit: nothing is read, the default tree is built, and
// a flush writes nothing.
TEST_F(LifecycleTest, PathsThatNameNoFileReadAndWriteNothing) {
  const std::string long_text(1024, 'p');
  const std::string longer(1100, 'q');
  struct Case {
    const char* path;
    uint32_t length;
  } cases[] = {{long_text.c_str(), 1024}, {longer.c_str(), 1025}, {nullptr, 4}};
  fs.put(".bak", th_test::HistoryBytes().block(1, 1, 0, Bytes(20, 0)).build());
  for (const Case& c : cases) {
    const uint64_t ops = fs.disk_ops();
    EXPECT_EQ(init(c.path, c.length), -4) << c.length;
    CategoryInfo root{};
    EXPECT_EQ(get_root_info(&root), 0);
    EXPECT_EQ(th_test::name_of(root), "Quorbit");
    EXPECT_EQ(flush_to_disk(), -3);
    EXPECT_EQ(fs.disk_ops(), ops) << c.length;
    uninit();
  }
}

// An empty path (length 0, or a first byte of zero) leaves only the copy
// ".bak": it is loaded when it is there, and every flush saves it, whole
// and through a replacement, since it is the only file.
TEST_F(LifecycleTest, AnEmptyPathLoadsAndSavesTheCopyDotBak) {
  struct Case {
    const char* path;
    uint32_t length;
  } cases[] = {{"", 0}, {"h", 0}, {"\0h", 2}, {nullptr, 0}};
  const Bytes saved = th_test::HistoryBytes().block(1, 1, 0, Bytes(20, 0)).build();
  for (const Case& c : cases) {
    fs.remove(".bak");
    EXPECT_EQ(init(c.path, c.length), -4) << c.length;  // no ".bak" yet
    uninit();
    fs.put(".bak", saved);
    ASSERT_EQ(init(c.path, c.length), 0) << c.length;
    EXPECT_EQ(tree_shape().size(), 1u);
    add_category("new");
    const auto tree = tree_shape();
    fs.start_log();
    EXPECT_EQ(flush_to_disk(), 0);
    EXPECT_EQ(fs.write_order(), std::vector<std::string>{".bak.saving"});
    EXPECT_FALSE(fs.exists(".bak.saving"));
    EXPECT_FALSE(fs.exists(""));
    uninit();
    ASSERT_EQ(init(c.path, c.length), 0);
    EXPECT_EQ(tree_shape(), tree);
    uninit();
  }
}

TEST_F(LifecycleTest, ThePathMayCountItsZeroAndHoldUpTo1023Bytes) {
  EXPECT_EQ(init("h\0junk", 6), -4);
  ASSERT_EQ(flush_to_disk(), 0);
  EXPECT_TRUE(fs.exists("h"));
  EXPECT_TRUE(fs.exists("h.bak"));
  uninit();
  std::string longest(1023, 'l');
  longest.push_back('\0');
  EXPECT_EQ(init(longest.data(), 1024), -4);
  ASSERT_EQ(flush_to_disk(), 0);
  EXPECT_TRUE(fs.exists(std::string(1023, 'l')));
  EXPECT_TRUE(fs.exists(std::string(1023, 'l') + ".bak"));
}

TEST_F(LifecycleTest, FlushWithoutAStoreTouchesNoFile) {
  EXPECT_EQ(flush_to_disk(), -3);
  make_history();
  uninit();
  uninit();
  const uint64_t ops = fs.disk_ops();
  EXPECT_EQ(flush_to_disk(), -3);
  EXPECT_EQ(fs.disk_ops(), ops);
}

// Which file a flush writes first, after each way of starting.
TEST_F(LifecycleTest, TheCopyIsWrittenFirstWhenItIsNotKnownToBeComplete) {
  int32_t r = 0;
  EXPECT_EQ(start(), -4);
  EXPECT_EQ(flush_order(&r), main_first);  // neither file loaded: the format's order
  add_category("changed");
  EXPECT_EQ(flush_order(&r), main_first);  // both files were saved
  uninit();
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(flush_order(&r), copy_first);  // the main file loaded; the copy was not read

  const Bytes older = fs.bytes("h.bak");
  add_category("newer");
  EXPECT_EQ(flush_to_disk(), 0);
  fs.put("h.bak", older);
  uninit();
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(th::check_history_file("h.bak", nullptr), 0);
  EXPECT_EQ(flush_order(&r), copy_first);  // complete, but an older history

  Bytes copy = fs.bytes("h.bak");
  copy[copy.size() - 1] ^= 1;
  fs.put("h.bak", copy);
  uninit();
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(flush_order(&r), copy_first);  // the copy failed its check

  fs.remove("h.bak");
  uninit();
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(flush_order(&r), copy_first);  // the copy was missing

  fs.remove("h");
  uninit();
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(flush_order(&r), main_first);  // the copy itself loaded
  EXPECT_EQ(r, 0);
}

TEST_F(LifecycleTest, AFailedSaveOfTheCopyPutsTheCopyFirstNextTime) {
  make_history();
  uninit();
  ASSERT_EQ(start(), 0);
  ASSERT_EQ(flush_to_disk(), 0);  // both files saved: the format's order next
  add_category("one");
  fs.fail(th_test::kCommit, 6);  // the copy's last commit
  int32_t r = 0;
  EXPECT_EQ(flush_order(&r), main_first);
  EXPECT_EQ(r, 0);
  add_category("two");
  EXPECT_EQ(flush_order(&r), copy_first);
}

// The second file holds the last complete history while the first one is
// being saved: when the first fails, the second is not written over but
// replaced whole by a file written beside it, and the next flush starts
// with the file that failed.
TEST_F(LifecycleTest, AFailedSaveOfTheFirstFileReplacesTheSecondWhole) {
  for (bool copy_is_first : {false, true}) {
    make_history();
    uninit();
    if (!copy_is_first) fs.remove("h");
    ASSERT_EQ(start(), 0);
    add_category("new");
    const auto tree = tree_shape();
    const std::string first = copy_is_first ? "h.bak" : "h";
    const std::string second = copy_is_first ? "h" : "h.bak";
    fs.fail(th_test::kWrite, 3);
    int32_t r = 0;
    EXPECT_EQ(flush_order(&r), (std::vector<std::string>{first, second + ".saving"}));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(shape_of_file(first.c_str()), std::vector<Shape>{});
    EXPECT_EQ(shape_of_file(second.c_str()), tree);
    EXPECT_FALSE(fs.exists(second + ".saving"));
    add_category("newer");
    EXPECT_EQ(flush_order(&r)[0], first);
    uninit();
    fs.remove("h");
    fs.remove("h.bak");
  }
}

TEST_F(LifecycleTest, AFirstFileThatCannotBeOpenedIsSkipped) {
  for (bool copy_is_first : {false, true}) {
    make_history();
    uninit();
    if (copy_is_first) fs.remove("h.bak");
    ASSERT_EQ(start(), 0);
    add_category("new");
    const auto tree = tree_shape();
    const std::string first = copy_is_first ? "h.bak" : "h";
    const std::string second = copy_is_first ? "h" : "h.bak";
    const Bytes unchanged = fs.bytes(first);
    fs.set_unwritable(first);
    EXPECT_EQ(flush_to_disk(), 0);
    EXPECT_EQ(fs.bytes(first), unchanged);
    fs.set_unwritable(first, false);
    fs.remove(first);
    uninit();
    ASSERT_EQ(start(), 0);  // from the second file, which holds the new tree
    EXPECT_EQ(tree_shape(), tree);
    uninit();
    fs.remove("h");
    fs.remove("h.bak");
  }
}

TEST_F(LifecycleTest, NeitherFileWritableGivesMinusThreeAndKeepsBoth) {
  make_history();
  add_category("unsaved");
  const Bytes main = fs.bytes("h");
  const Bytes copy = fs.bytes("h.bak");
  fs.set_unwritable("h");
  fs.set_unwritable("h.bak");
  EXPECT_EQ(flush_to_disk(), -3);
  EXPECT_EQ(fs.bytes("h"), main);
  EXPECT_EQ(fs.bytes("h.bak"), copy);
}

// A file that loads only in part (here the root's kind digit flipped to
// item, so that every other block goes below it, where no save writes
// it) counts as failed when the copy loads whole; with two such files the
// main file's part is loaded. Both files are only read.
TEST_F(LifecycleTest, AFileThatLoadsInPartGivesWayToACopyThatLoadsWhole) {
  const std::vector<Shape> tree = make_history();
  uninit();
  const size_t root_kind = th::kHeaderBlockSize + 23;  // "item=pppppppp iiiiiiii k"
  Bytes main = fs.bytes("h");
  ASSERT_EQ(main[root_kind], '0');
  main[root_kind] = '1';
  fs.put("h", main);
  fs.set_unwritable("h");
  fs.set_unwritable("h.bak");
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(tree_shape(), tree);
  uninit();
  Bytes copy = fs.bytes("h.bak");
  copy[root_kind] = '1';
  fs.put("h.bak", copy);
  const std::vector<Shape> part = shape_of_file("h");
  ASSERT_FALSE(part.empty());
  EXPECT_EQ(part[0].kind, 1);
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(tree_shape(), part);
  EXPECT_EQ(fs.bytes("h"), main);
  EXPECT_EQ(fs.bytes("h.bak"), copy);
}

}  // namespace
