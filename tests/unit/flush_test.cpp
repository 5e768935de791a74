// What each flush writes: nothing when nothing changed, only the changed
// records when every change kept each record's size and the tree's shape,
// both files whole otherwise, and always the bytes a full save gives. Files
// that a load could not take in whole are kept aside before the first save
// over them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "history_builder.h"
#include "historyfile/format.h"
#include "historyfile/history_files.h"
#include "historyfile/load.h"
#include "historyfile/save.h"
#include "platform/memory.h"
#include "saved_bytes.h"
#include "taskhistory.h"
#include "temp_folder.h"
#include "test_fs.h"
#include "test_hooks/allocation.h"
#include "tree/store.h"
#include "tree_dump.h"

namespace {

using th_test::Bytes;
using th_test::TestFs;

NodeId root() { return ::get_root_info(nullptr); }

class FlushTest : public ::testing::Test {
 protected:
  // A saved history of 200 nodes; both files complete.
  void SetUp() override { ASSERT_TRUE(history_builder::saved_history(200, "n", 30, &built)); }
  void TearDown() override {
    th::set_alloc_failure(0, false);
    ::uninit();
  }
  // A full save of the library's tree as it stands, as a flush writes it.
  static th_test::FlushedSave full_save() { return th_test::full_save_of_tree(); }
  // Flushes; gives the result and counts the writes of each kind.
  int32_t flush() {
    fs.reset_counts();
    return ::flush_to_disk();
  }
  uint64_t writes() const { return fs.op_count(th_test::kWrite); }

  TestFs fs;
  th_test::UseFs use{fs};
  history_builder::Built built;
};

TEST_F(FlushTest, NothingChangedWritesNothingWhileBothFilesAreAsTheSaveLeftThem) {
  const Bytes main = fs.bytes("h");
  EXPECT_EQ(flush(), 0);
  EXPECT_EQ(writes(), 0u);
  // Each file's header block is read in the flush's look at it, and
  // nothing more: no file is opened beyond that look.
  EXPECT_EQ(fs.op_count(th_test::kOpen), 0u);
  EXPECT_EQ(fs.op_count(th_test::kRead), 2u);
  // A file that another program wrote (even with the same bytes) is no
  // longer known to be what the save left: it is saved again.
  fs.put("h.bak", fs.bytes("h.bak"));
  EXPECT_EQ(flush(), 0);
  EXPECT_GT(writes(), 0u);
  EXPECT_EQ(fs.bytes("h"), main);
  EXPECT_EQ(fs.bytes("h.bak"), main);
  EXPECT_EQ(flush(), 0);
  EXPECT_EQ(writes(), 0u);
  fs.remove("h");
  EXPECT_EQ(flush(), 0);
  EXPECT_EQ(fs.bytes("h"), main);
}

// Another history of the same length copied over both files while their
// stamps do not move (a file system with 1-second times, or times set
// back): a flush with nothing changed and a patched flush both find the
// files no longer hold the last save, and save them whole. The other
// history differs from the saved one in the records a patch goes over,
// elsewhere only, or in its header only.
TEST_F(FlushTest, FilesOverwrittenBehindAStampThatDoesNotMoveAreSavedWhole) {
  // The other history: the same tree with other counters, as long as ours.
  ASSERT_TRUE(history_builder::tick_items(1, 424242));
  const th_test::FlushedSave other = full_save();
  ASSERT_TRUE(history_builder::tick_items(1, 0));
  const th_test::FlushedSave ours = full_save();
  ASSERT_EQ(other.size(), ours.size());
  ASSERT_NE(other, ours);
  EXPECT_EQ(flush(), 0);
  ASSERT_EQ(fs.bytes("h"), ours);

  struct Case {
    const char* what;
    uint32_t stride;   // the records changed before the flush (0: none)
    bool header_only;  // only the header block of the other history is copied
  } cases[] = {
      {"nothing changed", 0, false},
      {"nothing changed, another header", 0, true},
      {"every record changed", 1, false},
      {"a few records changed", 50, false},
      {"a few records changed, another header", 50, true},
  };
  uint32_t value = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"h", "h.bak"}) {
      Bytes b = c.header_only ? fs.bytes(name) : other.bytes;
      if (c.header_only) {
        std::copy(other.begin(), other.begin() + th::kHeaderBlockSize, b.begin());
      }
      fs.overwrite_keeping_stamp(name, b);
    }
    if (c.stride != 0) {
      ASSERT_TRUE(history_builder::tick_items(c.stride, ++value));
    }
    EXPECT_EQ(flush(), 0);
    const th_test::FlushedSave want = full_save();
    EXPECT_EQ(fs.bytes("h"), want);
    EXPECT_EQ(fs.bytes("h.bak"), want);
    EXPECT_EQ(fs.op_count(th_test::kCut), 2u);  // both saved whole
    // The next flush with nothing changed writes nothing again.
    EXPECT_EQ(flush(), 0);
    EXPECT_EQ(writes(), 0u);
  }
}

TEST_F(FlushTest, SameSizedChangesPatchOnlyTheChangedRecordsAndEndAsAFullSave) {
  for (uint32_t stride : {50u, 7u, 1u}) {
    ASSERT_TRUE(history_builder::tick_items(stride, stride * 1000));
    const uint64_t changed = (built.items.size() + stride - 1) / stride;
    EXPECT_EQ(flush(), 0);
    // Per file: the placeholder, each changed record, the header; no cut.
    EXPECT_EQ(writes(), 2 * (changed + 2)) << stride;
    EXPECT_EQ(fs.op_count(th_test::kCommit), 6u);
    EXPECT_EQ(fs.op_count(th_test::kCut), 0u);
    const th_test::FlushedSave want = full_save();
    EXPECT_EQ(fs.bytes("h"), want) << stride;
    EXPECT_EQ(fs.bytes("h.bak"), want) << stride;
  }
  EXPECT_EQ(th::check_history_file("h", nullptr), 0);
  EXPECT_EQ(th::check_history_file("h.bak", nullptr), 0);
}

// Any other change writes both files whole.
TEST_F(FlushTest, OtherChangesSaveBothFilesWhole) {
  struct Case {
    const char* what;
    bool (*change)(const history_builder::Built& b);
  };
  const Case cases[] = {
      {"add",
       [](const history_builder::Built&) {
         ItemInfo it = history_builder::item_record("new", 5, 3);
         return history_builder::add_fixed(root(), &it);
       }},
      {"delete", [](const history_builder::Built& b) { return ::delete_item(b.items[3]) == 0; }},
      {"move",
       [](const history_builder::Built& b) { return ::move_item(root(), b.items[5]) == 0; }},
      {"longer record",
       [](const history_builder::Built& b) {
         ItemInfo it = history_builder::item_record("a longer name than before", 6, 30);
         it.id = b.items[7];
         return ::update_item_info(&it) == 0;
       }},
      {"tick, then add",
       [](const history_builder::Built& b) {
         ItemInfo it = history_builder::item_record("another", 8, 3);
         return history_builder::tick_items(3, 77) &&
                history_builder::add_fixed(b.categories[1], &it);
       }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.change(built)) << c.what;
    EXPECT_EQ(flush(), 0) << c.what;
    EXPECT_EQ(fs.op_count(th_test::kCut), 2u) << c.what;
    const th_test::FlushedSave want = full_save();
    EXPECT_EQ(fs.bytes("h"), want) << c.what;
    EXPECT_EQ(fs.bytes("h.bak"), want) << c.what;
    built = history_builder::enumerate();
    // The full save noted where the changed tree's records stand: the
    // next same-sized changes are patched there.
    ASSERT_TRUE(history_builder::tick_items(9, 4242)) << c.what;
    EXPECT_EQ(flush(), 0) << c.what;
    EXPECT_EQ(fs.op_count(th_test::kCut), 0u) << c.what;
    EXPECT_EQ(fs.bytes("h"), full_save()) << c.what;
    EXPECT_EQ(fs.bytes("h.bak"), full_save()) << c.what;
  }
}

// The check value a file's header holds against one computed afresh
// over its records, one bit at a time (no table, no joined values): true
// when they agree and every block is whole.
bool check_value_holds(const Bytes& file) {
  if (file.size() < th::kHeaderBlockSize) return false;
  th::HeaderFields header;
  if (th::parse_header_block(file.data(), &header) != 4) return false;
  uint16_t fcs = 0xFFFF;
  size_t at = th::kHeaderBlockSize;
  for (uint32_t block = 0; block < header.node_count; ++block) {
    th::LineFields line;
    if (file.size() - at < th::kNodeLineSize || th::parse_node_line(&file[at], &line) != 4 ||
        file.size() - at - th::kNodeLineSize < line.record_length) {
      return false;
    }
    at += th::kNodeLineSize;
    for (uint32_t i = 0; i < line.record_length; ++i, ++at) {
      fcs ^= file[at];
      for (int b = 0; b < 8; ++b) {
        fcs = (fcs & 1) ? static_cast<uint16_t>((fcs >> 1) ^ 0x8408) : fcs >> 1;
      }
    }
  }
  return at == file.size() && header.check == static_cast<uint16_t>(~fcs);
}

// Gives the item `id` a record named `name` with `filler` bytes of text.
bool update_to(NodeId id, const char* name, uint32_t filler) {
  ItemInfo it = history_builder::item_record(name, 11, filler);
  it.id = id;
  return ::update_item_info(&it) == 0;
}

// Whatever made the tree (adds, updates to a shorter, the same or a
// longer record, deletes, moves, a reorder, a load), the check value a
// flush writes is the one its records give.
TEST_F(FlushTest, EverySaveCarriesTheCheckValueOfItsRecords) {
  struct Case {
    const char* what;
    bool (*change)(const history_builder::Built& b);
  };
  const Case cases[] = {
      {"adds",
       [](const history_builder::Built& b) {
         ItemInfo it = history_builder::item_record("added", 5, 70);
         CategoryInfo c = history_builder::category_record("added category", 6);
         return history_builder::add_fixed(b.categories[2], &it) &&
                history_builder::add_fixed(root(), &c);
       }},
      {"longer records",
       [](const history_builder::Built& b) {
         return update_to(b.items[1], "longer", 300) && update_to(b.items[40], "longer", 301);
       }},
      {"shorter records",
       [](const history_builder::Built& b) {
         return update_to(b.items[1], "short", 2) && update_to(b.items[41], "short", 0);
       }},
      {"same-sized records (a patch)",
       [](const history_builder::Built&) { return history_builder::tick_items(5, 808); }},
      {"same-sized records, then a longer one",
       [](const history_builder::Built& b) {
         return history_builder::tick_items(6, 909) && update_to(b.items[3], "long", 250);
       }},
      {"deletes",
       [](const history_builder::Built& b) {
         return ::delete_item(b.items[7]) == 0 && ::delete_category(b.categories[3]) == 0;
       }},
      {"moves",
       [](const history_builder::Built& b) {
         return ::move_item(root(), b.items[9]) == 0 &&
                ::move_category(b.categories[1], b.categories[4]) == 0;
       }},
      {"a reorder",
       [](const history_builder::Built&) {
         std::vector<NodeId> order;
         for (uint32_t i = 0;; ++i) {
           const NodeId c = ::get_category_info(root(), i, nullptr);
           if (c == 0) break;
           order.insert(order.begin(), c);
         }
         return order.size() > 1 && ::adjust_sub_order(0, root(), order.data(), 0) == 0;
       }},
      {"a load, then a changed shape",
       [](const history_builder::Built&) {
         ::uninit();
         ItemInfo it = history_builder::item_record("after the load", 12, 40);
         return ::init("h", 1) == 0 && history_builder::add_fixed(root(), &it) &&
                ::delete_item(it.id) == 0;
       }},
  };
  for (const Case& c : cases) {
    built = history_builder::enumerate();
    ASSERT_TRUE(c.change(built)) << c.what;
    EXPECT_EQ(flush(), 0) << c.what;
    EXPECT_TRUE(check_value_holds(fs.bytes("h"))) << c.what;
    EXPECT_TRUE(check_value_holds(fs.bytes("h.bak"))) << c.what;
    EXPECT_EQ(fs.bytes("h"), full_save()) << c.what;
  }
}

// A patch of the main file that fails: the copy, which still holds the
// last complete save, is replaced whole; the next flush saves the main
// file first.
TEST_F(FlushTest, AFailedPatchOfTheMainFileReplacesTheCopyWhole) {
  ASSERT_TRUE(history_builder::tick_items(10, 5));
  fs.fail(th_test::kWrite, 2);  // the main file's first record
  fs.start_log();
  EXPECT_EQ(::flush_to_disk(), 0);
  EXPECT_EQ(fs.write_order(), (std::vector<std::string>{"h", "h.bak.saving"}));
  const th_test::FlushedSave want = full_save();
  EXPECT_EQ(fs.bytes("h.bak"), want);
  EXPECT_EQ(th::check_history_file("h", nullptr), -2);
  fs.start_log();
  ASSERT_TRUE(history_builder::tick_items(10, 6));
  EXPECT_EQ(::flush_to_disk(), 0);
  EXPECT_EQ(fs.write_order().front(), "h");
  EXPECT_EQ(fs.bytes("h"), full_save());
}

// A main file that fails its check is loaded from the copy and kept aside
// before the first save over it; the kept copies are bounded, the oldest
// dropped.
TEST_F(FlushTest, AFileNotLoadedWholeIsKeptAsideBeforeItIsSavedOver) {
  std::vector<Bytes> damaged;
  for (int round = 0; round < th::kMaxKeptCopies + 1; ++round) {
    Bytes bad = fs.bytes("h");
    bad[bad.size() - 1 - round] ^= 1;
    fs.put("h", bad);
    damaged.push_back(bad);
    ::uninit();
    ASSERT_EQ(::init("h", 1), 0);  // from the copy
    ASSERT_TRUE(history_builder::tick_items(9, round));
    ASSERT_EQ(::flush_to_disk(), 0);
    EXPECT_EQ(fs.bytes("h"), full_save());
    ASSERT_EQ(::flush_to_disk(), 0);  // nothing new to keep
  }
  for (int k = 0; k < th::kMaxKeptCopies; ++k) {
    const std::string name = th::HistoryFiles::kept_name("h", k);
    EXPECT_EQ(fs.bytes(name), damaged[damaged.size() - 1 - k]) << name;
  }
  EXPECT_FALSE(fs.exists(th::HistoryFiles::kept_name("h", th::kMaxKeptCopies)));
  EXPECT_FALSE(fs.exists("h.bak.kept"));  // the copy was loaded whole
}

// Saves over a damaged main file killed, session after session, right
// after their placeholder: each leaves a file that starts with zeros, the
// library's own leftover, which holds nothing worth keeping beside the
// damaged original. The original stays in h.kept and no leftover pushes
// it out of the kept files.
TEST_F(FlushTest, LeftoversOfKilledSavesDoNotPushAKeptFileOut) {
  Bytes damaged = fs.bytes("h");
  damaged[damaged.size() - 1] ^= 1;  // fails its check, salvageable
  fs.put("h", damaged);
  for (int session = 0; session < th::kMaxKeptCopies + 1; ++session) {
    SCOPED_TRACE(session);
    ::uninit();
    ASSERT_EQ(::init("h", 1), 0);  // from the copy
    ASSERT_TRUE(history_builder::tick_items(9, uint32_t(session)));
    fs.crash_at(2, th_test::kWrite);  // the first block after the placeholder
    EXPECT_NE(::flush_to_disk(), 0);
    fs.restart(th_test::Loss::kKeepWritten);
    ASSERT_EQ(fs.bytes("h"), Bytes(th::kHeaderBlockSize, 0));
    EXPECT_EQ(fs.bytes("h.kept"), damaged);
  }
  for (int k = 1; k < th::kMaxKeptCopies; ++k) {
    EXPECT_FALSE(fs.exists(th::HistoryFiles::kept_name("h", k))) << k;
  }
  ::uninit();
  ASSERT_EQ(::init("h", 1), 0);
  ASSERT_EQ(::flush_to_disk(), 0);
  EXPECT_EQ(fs.bytes("h"), full_save());
  EXPECT_EQ(fs.bytes("h.kept"), damaged);
}

// When the file cannot be moved aside, nothing is saved over it; the other
// file is still brought up to date.
TEST_F(FlushTest, AFileThatCannotBeKeptAsideIsNotSavedOver) {
  Bytes bad = fs.bytes("h");
  bad[60] ^= 1;
  fs.put("h", bad);
  ::uninit();
  ASSERT_EQ(::init("h", 1), 0);
  fs.set_unwritable("h");
  ASSERT_TRUE(history_builder::tick_items(4, 1));
  EXPECT_EQ(::flush_to_disk(), 0);
  EXPECT_EQ(fs.bytes("h"), bad);
  EXPECT_EQ(fs.bytes("h.bak"), full_save());
}

// No memory for a flush's snapshot (from the first allocation a flush asks
// for, or a later one, on): the flush saves the tree straight from the
// store under its lock, which needs none, and gives 0, for a whole save,
// a patch and a flush whose patch finds a file changed; both files then
// hold a full save of the tree, and the next flush with memory goes on
// from there.
TEST_F(FlushTest, AFlushWithoutMemoryForItsSnapshotSavesAllTheSame) {
  struct Case {
    const char* what;
    bool (*change)(TestFs& fs);
  } cases[] = {
      {"an add (a whole save)",
       [](TestFs&) {
         static uint32_t uid = 5000;
         ItemInfo it = history_builder::item_record("late", ++uid, 9);
         return history_builder::add_fixed(::get_root_info(nullptr), &it);
       }},
      {"counters (a patch)", [](TestFs&) { return history_builder::tick_items(3, 4242); }},
      {"counters, the copy touched (a patch, then a whole save)",
       [](TestFs& fs) {
         fs.put("h.bak", fs.bytes("h.bak"));
         return history_builder::tick_items(5, 4343);
       }},
  };
  for (const Case& c : cases) {
    for (uint64_t n = 1; n <= 4; ++n) {
      SCOPED_TRACE(std::string(c.what) + ", allocation " + std::to_string(n) + " on fails");
      ASSERT_TRUE(c.change(fs));
      const uint64_t count =
          std::max(th_test::count_in(fs.bytes("h")), th_test::count_in(fs.bytes("h.bak")));
      th::set_alloc_failure(n, true);
      const int32_t r = flush();
      th::set_alloc_failure(0, false);
      EXPECT_EQ(r, 0);
      const th_test::FlushedSave want = full_save();
      EXPECT_EQ(fs.bytes("h"), want);
      EXPECT_EQ(fs.bytes("h.bak"), want);
      // A save of changes: both files carry the next count.
      EXPECT_EQ(th_test::count_in(fs.bytes("h")), count + 1);
      EXPECT_EQ(th_test::count_in(fs.bytes("h.bak")), count + 1);
      ASSERT_TRUE(history_builder::tick_items(7, 100 + uint32_t(n)));
      EXPECT_EQ(flush(), 0);
      const th_test::FlushedSave next = full_save();
      EXPECT_EQ(fs.bytes("h"), next);
      EXPECT_EQ(fs.bytes("h.bak"), next);
    }
  }
  const std::string tree = tree_dump::tree_fingerprint();
  ::uninit();
  ASSERT_EQ(::init("h", 1), 0);
  EXPECT_EQ(tree_dump::tree_fingerprint(), tree);
}

// ---- On the real disk ------------------------------------------------------------
//
// The same saves through the operating system's own files: the in-place
// open, the cut and the commits of a full save, the patched save, and the
// replacement of a file that holds the last complete history when the
// other cannot be saved (rename on POSIX, MoveFileEx on Windows).

namespace disk = std::filesystem;

class FlushOnDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    main_ = dir_.file("h");
    copy_ = main_ + ".bak";
    start();
  }
  void TearDown() override { ::uninit(); }
  int32_t start() {
    ::uninit();
    return ::init(main_.c_str(), static_cast<uint32_t>(main_.size()));
  }
  // A full save of the library's tree as it stands, as a flush writes it.
  static th_test::FlushedSave full_save() { return th_test::full_save_of_tree(); }
  th::FileStamp stamp(const std::string& path) {
    th::FileStamp st;
    EXPECT_TRUE(th::file_system().stamp(path.c_str(), &st));
    return st;
  }

  th_test::TempFolder dir_{"th_flush_"};
  std::string main_, copy_;
  history_builder::Built built;
};

// A full save over longer files writes them in place (same file, cut to
// the new length); a patched one changes only records; a save with
// nothing changed leaves both files as they are. Each ends with the bytes
// of a full save into a new file.
TEST_F(FlushOnDiskTest, FullPatchedAndEmptySavesEndAsAFullSave) {
  ASSERT_TRUE(history_builder::bare_root());
  ASSERT_TRUE(history_builder::grow(300, "n", 40, &built));
  ASSERT_EQ(::flush_to_disk(), 0);
  const th::FileStamp before[2] = {stamp(main_), stamp(copy_)};
  for (size_t k = 0; k < 150; ++k) ASSERT_EQ(::delete_item(built.items[k]), 0);
  ASSERT_EQ(::flush_to_disk(), 0);
  th_test::FlushedSave want = full_save();
  ASSERT_LT(want.size(), before[0].size);
  EXPECT_EQ(th_test::read_file(main_), want);
  EXPECT_EQ(th_test::read_file(copy_), want);
  const th::FileStamp after[2] = {stamp(main_), stamp(copy_)};
  for (int f = 0; f < 2; ++f) {
    EXPECT_EQ(after[f].size, want.size());
    EXPECT_EQ(after[f].index, before[f].index) << "written in place";
    EXPECT_EQ(after[f].volume, before[f].volume);
  }

  ASSERT_TRUE(history_builder::tick_items(7, 4321));
  ASSERT_EQ(::flush_to_disk(), 0);
  want = full_save();
  EXPECT_EQ(stamp(main_).index, before[0].index);
  EXPECT_EQ(th_test::read_file(main_), want);
  EXPECT_EQ(th_test::read_file(copy_), want);

  const th::FileStamp patched[2] = {stamp(main_), stamp(copy_)};
  ASSERT_EQ(::flush_to_disk(), 0);
  EXPECT_TRUE(th::same_file_state(stamp(main_), patched[0]));
  EXPECT_TRUE(th::same_file_state(stamp(copy_), patched[1]));
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(history_builder::enumerate().items.size(), built.items.size() - 150);
}

// A folder in place of the main file: the copy holds the last complete
// history, so its new content is written beside it and put in its place
// in one step. The new file replaces the old one (another file identity),
// nothing is left beside it, and a load gives the new tree.
TEST_F(FlushOnDiskTest, WhenTheMainFileCannotBeSavedTheCopyIsReplacedWhole) {
  ASSERT_TRUE(history_builder::bare_root());
  ASSERT_TRUE(history_builder::grow(120, "n", 20, &built));
  ASSERT_EQ(::flush_to_disk(), 0);
  disk::remove(main_);
  disk::create_directories(main_);
  ASSERT_EQ(start(), 0);  // from the copy
  const th::FileStamp before = stamp(copy_);
  ASSERT_TRUE(history_builder::tick_items(5, 99));
  ItemInfo extra = history_builder::item_record("extra", 77, 9);
  ASSERT_TRUE(history_builder::add_fixed(root(), &extra));
  ASSERT_EQ(::flush_to_disk(), 0);
  const th_test::FlushedSave want = full_save();
  EXPECT_EQ(th_test::read_file(copy_), want);
  EXPECT_FALSE(disk::exists(copy_ + ".saving"));
  EXPECT_TRUE(disk::is_directory(main_));
  EXPECT_FALSE(th::same_file_state(stamp(copy_), before));
  EXPECT_NE(stamp(copy_).index, before.index) << "replaced, not written over";
  // Reloaded, the tree saves to the same records: the same length and
  // header (check value, node count); only node ids are new.
  ASSERT_EQ(start(), 0);
  const th_test::FlushedSave again = full_save();
  ASSERT_EQ(again.size(), want.size());
  EXPECT_EQ(Bytes(again.begin(), again.begin() + 28), Bytes(want.begin(), want.begin() + 28));
}

}  // namespace
