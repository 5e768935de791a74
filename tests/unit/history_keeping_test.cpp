// What init and the next flush leave on disk when the main file can be
// read but not written (through the fault file layer), when a node line
// was damaged where the check value does not reach, and when a file could
// not be taken in for lack of memory (on the real file system): the
// history loads, nothing that a load did not take in is written over
// before it is kept aside, and every file on disk holds either what it
// held or the whole tree of a later save.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "history_builder.h"
#include "historyfile/format.h"
#include "historyfile/history_files.h"
#include "historyfile/save.h"
#include "saved_bytes.h"
#include "taskhistory.h"
#include "temp_folder.h"
#include "test_fs.h"
#include "test_hooks/allocation.h"
#include "tree/store.h"
#include "tree_dump.h"

namespace {

namespace fs = std::filesystem;
using th_test::Bytes;
using th_test::read_file;
using th_test::write_file;

// The offset of the kind digit in the node line of block `index` (0-based)
// of a history file, or 0 when the file has fewer blocks.
size_t kind_digit_of_block(const Bytes& file, uint32_t index) {
  size_t at = th::kHeaderBlockSize;
  for (uint32_t i = 0; at + th::kNodeLineSize <= file.size(); ++i) {
    // "item=pppppppp iiiiiiii k llllllll"
    if (i == index) return at + 23;
    const std::string length(file.begin() + long(at) + 25, file.begin() + long(at) + 33);
    at += th::kNodeLineSize + std::stoul(length, nullptr, 16);
  }
  return 0;
}

// The first block after the root whose kind digit is '0': a category.
uint32_t first_category_block(const Bytes& file) {
  for (uint32_t i = 1;; ++i) {
    const size_t at = kind_digit_of_block(file, i);
    if (at == 0 || file[at] == '0') return i;
  }
}

class HistoryKeepingTest : public ::testing::Test {
 protected:
  // A saved history of 120 nodes: both files complete and alike.
  void SetUp() override {
    ::uninit();
    ASSERT_EQ(init_here(), -4);
    ASSERT_TRUE(history_builder::bare_root());
    history_builder::Built built;
    ASSERT_TRUE(history_builder::grow(120, "k", 40, &built));
    ASSERT_EQ(::flush_to_disk(), 0);
    saved_tree_ = tree_dump::tree_fingerprint();
    main_ = read_file(main_path());
    copy_ = read_file(copy_path());
    ASSERT_EQ(main_, copy_);
    ::uninit();
  }
  void TearDown() override {
    th::set_alloc_failure(0, false);
    ::uninit();
  }
  std::string main_path() const { return dir_.file("history.dat"); }
  std::string copy_path() const { return dir_.file("history.dat.bak"); }
  std::string kept_path(const std::string& p) const { return th::HistoryFiles::kept_name(p, 0); }
  int32_t init_here() {
    const std::string p = main_path();
    return ::init(p.c_str(), uint32_t(p.size()));
  }
  // An item added below the root: a change that the next flush saves.
  void add_an_item() {
    ItemInfo it = history_builder::item_record("after", 9001, 10);
    ASSERT_EQ(::add_item_to_category(::get_root_info(nullptr), &it), 0);
  }
  // A full save of the library's tree as it stands, as a flush writes it.
  static th_test::FlushedSave full_save() { return th_test::full_save_of_tree(); }

  th_test::TempFolder dir_{"th_keeping_"};
  std::string saved_tree_;
  Bytes main_;
  Bytes copy_;
};

// The main file may be read but not written. The fault file layer refuses
// to open it for update, as the system does for a user without the right
// to write it (a root user may write any file). Every flush saves only the
// copy, so init takes the copy whenever it loads whole (its save count is
// the higher), and a later session finds the tree its last flush saved,
// session after session. Once the main file holds an older save, the copy
// is the one newest history there is: a flush that changes it replaces it
// whole in one step, never writes it over in place, and one with nothing
// changed leaves it alone.
TEST_F(HistoryKeepingTest, AReadOnlyMainFileGivesWayToTheCopyThatEveryFlushSaved) {
  struct Case {
    const char* what;
    bool (*change)();  // what each session saves
  } cases[] = {
      {"an item added",
       [] {
         static uint32_t uid = 9001;
         ItemInfo it = history_builder::item_record("after", ++uid, 10);
         return ::add_item_to_category(::get_root_info(nullptr), &it) == 0;
       }},
      {"counters changed",
       [] {
         static uint32_t value = 77;
         return history_builder::tick_items(3, ++value);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    th_test::TestFs disk;
    disk.put("h", main_);
    disk.put("h.bak", copy_);
    disk.set_unwritable("h");
    th_test::UseFs use(disk);

    std::string last_tree = saved_tree_;
    for (int session = 0; session < 5; ++session) {
      SCOPED_TRACE(session);
      ASSERT_EQ(::init("h", 1), 0);
      EXPECT_EQ(tree_dump::tree_fingerprint(), last_tree);
      ASSERT_TRUE(c.change());
      const th_test::FlushedSave saved = full_save();
      disk.reset_counts();
      EXPECT_EQ(::flush_to_disk(), 0);
      EXPECT_EQ(disk.bytes("h"), main_);
      EXPECT_EQ(disk.bytes("h.bak"), saved);
      // The first session's first flush writes the copy in place (the main
      // file holds the save before it); from then on the main file is
      // behind, and the copy is replaced whole.
      EXPECT_EQ(disk.op_count(th_test::kReplace), session == 0 ? 0u : 1u);
      EXPECT_FALSE(disk.exists("h.bak.saving"));
      // Nothing changed: nothing written; a counter: the copy replaced again.
      disk.reset_counts();
      EXPECT_EQ(::flush_to_disk(), 0);
      EXPECT_EQ(disk.op_count(th_test::kWrite), 0u);
      ASSERT_TRUE(history_builder::tick_items(1000, uint32_t(session)));
      disk.reset_counts();
      EXPECT_EQ(::flush_to_disk(), 0);
      EXPECT_EQ(disk.op_count(th_test::kReplace), 1u);
      EXPECT_EQ(disk.bytes("h.bak"), full_save());
      last_tree = tree_dump::tree_fingerprint();
      ::uninit();
    }
    EXPECT_EQ(disk.bytes("h"), main_);
    for (const char* kept : {"h.kept", "h.bak.kept"}) EXPECT_FALSE(disk.exists(kept)) << kept;
  }
}

// One kind digit of the main file flipped from category to item: the check
// value does not cover node lines, and a load of it would put the rest of
// the tree below an item. init takes the sound copy instead, and the first
// flush keeps the damaged file aside before it saves over it.
TEST_F(HistoryKeepingTest, AFlippedKindDigitMakesInitTakeTheCopyAndTheFileIsKeptAside) {
  struct Case {
    const char* what;
    uint32_t block;
  } cases[] = {{"the root", 0}, {"a category", first_category_block(main_)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes damaged = main_;
    const size_t at = kind_digit_of_block(damaged, c.block);
    ASSERT_NE(at, 0u);
    ASSERT_EQ(damaged[at], '0');
    damaged[at] = '1';
    ASSERT_TRUE(write_file(main_path(), damaged));
    ASSERT_TRUE(write_file(copy_path(), copy_));
    std::error_code ec;
    fs::remove(kept_path(main_path()), ec);

    ASSERT_EQ(init_here(), 0);
    EXPECT_EQ(tree_dump::tree_fingerprint(), saved_tree_);
    EXPECT_EQ(read_file(main_path()), damaged);  // init writes nothing
    add_an_item();
    ASSERT_EQ(::flush_to_disk(), 0);
    EXPECT_EQ(read_file(kept_path(main_path())), damaged);
    EXPECT_EQ(read_file(main_path()), full_save());
    EXPECT_EQ(read_file(copy_path()), full_save());
    EXPECT_FALSE(fs::exists(kept_path(copy_path())));
    ::uninit();
  }
}

// A sound file whose load ran out of memory is kept aside before the first
// save over it: when the copy loads instead, and when neither loads and
// init builds the default tree.
TEST_F(HistoryKeepingTest, AFileNotLoadedForLackOfMemoryIsKeptAsideBeforeItIsSavedOver) {
  // The allocations one load of the history makes, so that a failure can
  // be put inside the main file's load.
  ASSERT_EQ(init_here(), 0);
  ::uninit();
  th::reset_alloc_count();
  ASSERT_EQ(init_here(), 0);
  const uint64_t one_load = th::alloc_count();
  ::uninit();
  ASSERT_GT(one_load, 100u);

  struct Case {
    const char* what;
    bool persistent;
    int32_t init_result;
    bool copy_kept;
  } cases[] = {
      {"the main file fails, the copy loads", false, 0, false},
      {"both fail (init builds the default tree)", true, -4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file(main_path(), main_));
    ASSERT_TRUE(write_file(copy_path(), copy_));
    std::error_code ec;
    fs::remove(kept_path(main_path()), ec);
    fs::remove(kept_path(copy_path()), ec);

    th::set_alloc_failure(one_load / 2, c.persistent);
    const int32_t r = init_here();
    th::set_alloc_failure(0, false);
    ASSERT_EQ(r, c.init_result);
    EXPECT_EQ(tree_dump::tree_fingerprint() == saved_tree_, r == 0);
    EXPECT_EQ(read_file(main_path()), main_);  // init writes nothing
    EXPECT_EQ(read_file(copy_path()), copy_);
    add_an_item();
    ASSERT_EQ(::flush_to_disk(), 0);
    EXPECT_EQ(read_file(kept_path(main_path())), main_);
    if (c.copy_kept) {
      EXPECT_EQ(read_file(kept_path(copy_path())), copy_);
    } else {
      EXPECT_FALSE(fs::exists(kept_path(copy_path())));
    }
    EXPECT_EQ(read_file(main_path()), full_save());
    EXPECT_EQ(read_file(copy_path()), full_save());
    ::uninit();
  }
}

}  // namespace
