// The checks that keep a flush from going over a history it does not know,
// each against the one file that only that check tells apart: a patch
// reads back the header, node line and old record under every change; an
// unread copy that is not the main file's twin is kept aside before the
// first save over it; the records a flush writes stay alive while other
// threads delete their nodes; a file changed behind a restored write time
// is saved again. In every case the files end as a full save of the tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "during_flush.h"
#include "file_bytes.h"
#include "history_builder.h"
#include "historyfile/check_value.h"
#include "historyfile/format.h"
#include "historyfile/load.h"
#include "saved_bytes.h"
#include "taskhistory.h"
#include "temp_folder.h"
#include "test_fs.h"
#include "tree_dump.h"

namespace {

using th_test::Bytes;

NodeId root() { return ::get_root_info(nullptr); }

// One block of a history file: where its line and record are, and the
// line's fields.
struct Block {
  size_t line;
  size_t record;
  th::LineFields fields;
};

std::vector<Block> blocks_of(const Bytes& file) {
  std::vector<Block> out;
  for (size_t at = th::kHeaderBlockSize; at + th::kNodeLineSize <= file.size();) {
    Block b{at, at + th::kNodeLineSize, {}};
    th::parse_node_line(file.data() + at, &b.fields);
    out.push_back(b);
    at = b.record + b.fields.record_length;
  }
  return out;
}

void put_line(Bytes* file, const Block& b) {
  th::format_node_line(b.fields, file->data() + b.line);
}

// The running FCS over the records of `file` up to byte `end` of it.
uint16_t fcs_up_to(const Bytes& file, size_t end) {
  uint16_t fcs = th::kFcsInit;
  for (const Block& b : blocks_of(file)) {
    if (b.record >= end) break;
    const size_t stop = std::min<size_t>(b.record + b.fields.record_length, end);
    fcs = th::fcs16_run(fcs, file.data() + b.record, stop - b.record);
  }
  return fcs;
}

// Makes the two record bytes at `at` (within one record) undo what every
// earlier change of `file` against `before` did to the running FCS, so
// that the records' check value is that of `before`. The FCS takes a byte
// as fcs = (fcs >> 8) ^ T[(fcs ^ byte) & 0xFF]: a byte XORed with the low
// half of a difference d leaves d >> 8, and the next one clears it.
void restore_check_value(const Bytes& before, size_t at, Bytes* file) {
  const uint16_t d = fcs_up_to(before, at) ^ fcs_up_to(*file, at);
  (*file)[at] ^= static_cast<uint8_t>(d & 0xFF);
  (*file)[at + 1] ^= static_cast<uint8_t>(d >> 8);
}

// The blocks whose records differ between two saves of one shape.
std::vector<size_t> changed_blocks(const Bytes& before, const Bytes& after) {
  std::vector<size_t> out;
  const std::vector<Block> blocks = blocks_of(before);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto from = before.begin() + long(blocks[i].record);
    if (!std::equal(from, from + long(blocks[i].fields.record_length),
                    after.begin() + long(blocks[i].record)))
      out.push_back(i);
  }
  return out;
}

ItemInfo g_item;  // 12 KB: off the stack

// Gives value1 of every `stride`-th item (in the order enumerate lists
// them) a new value, the record keeping its size; the ids changed.
std::vector<NodeId> tick(uint32_t stride, uint32_t value) {
  std::vector<NodeId> ids;
  uint32_t n = 0;
  for (NodeId c : history_builder::enumerate().categories) {
    for (uint32_t k = 0;; ++k) {
      const NodeId id = ::get_item_info(c, k, nullptr);
      if (id == 0) break;
      if (n++ % stride != 0) continue;
      EXPECT_EQ(::get_item_info(c, k, &g_item), 0);
      g_item.value1 = value + n;
      EXPECT_EQ(::update_item_info(&g_item), 0);
      ids.push_back(id);
    }
  }
  return ids;
}

// A saved history of 160 nodes in the fault file layer; both files
// complete. The next flush of changed records is a patch.
class SaveGuardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::uninit();
    ASSERT_EQ(::init("h", 1), -4);
    ASSERT_TRUE(history_builder::bare_root());
    history_builder::Built built;
    ASSERT_TRUE(history_builder::grow(160, "g", 30, &built));
    ASSERT_EQ(::flush_to_disk(), 0);
    saved = fs.bytes("h");
    ASSERT_EQ(saved, fs.bytes("h.bak"));
  }
  void TearDown() override { ::uninit(); }
  // Runs `call` on another thread while the next flush writes.
  void on_another_thread_during_flush(std::function<void()> call) {
    during.arm_on_another_thread(std::move(call));
  }

  th_test::TestFs fs;
  th_test::DuringFlush during{fs};
  th_test::UseFs use{during};
  Bytes saved;  // both files after the first flush
};

// Another history under the same header (length, node count, check value
// and save count alike) in both files where a patch is to go, their
// stamps unchanged: only the node lines and old records a patch reads
// back tell it apart, and each file is saved whole.
TEST_F(SaveGuardsTest, APatchGoesOnlyOverTheNodeLinesAndRecordsTheLastSaveWrote) {
  struct Case {
    const char* what;
    // The other history, made from the files before the patch; `patched`
    // lists the blocks the patch writes.
    std::function<void(const Bytes& base, const std::vector<size_t>& patched, Bytes* other)> make;
  };
  const Case cases[] = {
      {"the same records under other node ids",
       [](const Bytes& base, const std::vector<size_t>&, Bytes* other) {
         for (Block b : blocks_of(base)) {
           b.fields.node_id ^= 0x00100000u;
           b.fields.parent_id ^= 0x00100000u;
           put_line(other, b);
         }
       }},
      {"a patched item below another category",
       [](const Bytes& base, const std::vector<size_t>& patched, Bytes* other) {
         const std::vector<Block> blocks = blocks_of(base);
         const uint32_t top = blocks[0].fields.node_id;
         for (size_t i : patched) {
           if (blocks[i].fields.parent_id == top) continue;
           Block b = blocks[i];
           b.fields.parent_id = top;
           put_line(other, b);
           return;
         }
         FAIL() << "every patched item is the root's";
       }},
      {"another old record, and a record left alone that keeps the check value",
       [](const Bytes& base, const std::vector<size_t>& patched, Bytes* other) {
         const std::vector<Block> blocks = blocks_of(base);
         size_t alone = patched[0] + 1;
         while (std::find(patched.begin(), patched.end(), alone) != patched.end()) ++alone;
         ASSERT_LT(alone, blocks.size());
         (*other)[blocks[patched[0]].record + 30] ^= 0x21;
         restore_check_value(base, blocks[alone].record + 30, other);
       }},
  };
  uint32_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes base = fs.bytes("h");
    ASSERT_EQ(base, fs.bytes("h.bak"));
    tick(5, 1000 * ++round);
    const th_test::FlushedSave after = th_test::full_save_of_tree();
    const std::vector<size_t> patched = changed_blocks(base, after.bytes);
    ASSERT_GE(patched.size(), 10u);
    Bytes other = base;
    c.make(base, patched, &other);
    ASSERT_NE(other, base);
    ASSERT_EQ(fcs_up_to(other, other.size()), fcs_up_to(base, base.size()));
    fs.overwrite_keeping_stamp("h", other);
    fs.overwrite_keeping_stamp("h.bak", other);
    EXPECT_EQ(::flush_to_disk(), 0);
    EXPECT_EQ(fs.bytes("h"), after);
    EXPECT_EQ(fs.bytes("h.bak"), after);
  }
}

// A file whose header changed between the flush's look at it and its
// patch (another program saved another history there meanwhile, the stamp
// unchanged) is saved whole: the patch reads the header back before it
// writes, and the other history differs only in a record no patch goes
// over.
TEST_F(SaveGuardsTest, APatchReadsTheHeaderBackAfterTheFlushLookedAtTheFile) {
  tick(7, 777);
  const th_test::FlushedSave after = th_test::full_save_of_tree();
  const std::vector<size_t> patched = changed_blocks(saved, after.bytes);
  const std::vector<Block> blocks = blocks_of(saved);
  size_t alone = blocks.size() - 1;
  while (std::find(patched.begin(), patched.end(), alone) != patched.end()) --alone;
  Bytes other = saved;
  other[blocks[alone].record + 30] ^= 0x21;
  th::HeaderFields h;
  ASSERT_EQ(th::parse_header_block(other.data(), &h), 4);
  h.check = th::check_value_of(fcs_up_to(other, other.size()));
  th::format_header_block(h, other.data());
  th::put_save_count(other.data(), th_test::count_in(saved));
  ASSERT_NE(Bytes(other.begin(), other.begin() + th::kHeaderBlockSize),
            Bytes(saved.begin(), saved.begin() + th::kHeaderBlockSize));
  // At the first commit of the file patched first, the other one gets the
  // other history.
  during.arm([&] {
    const bool main_first = fs.bytes("h")[0] == 0;
    fs.overwrite_keeping_stamp(main_first ? "h.bak" : "h", other);
  });
  EXPECT_EQ(::flush_to_disk(), 0);
  ASSERT_TRUE(during.ran());
  EXPECT_EQ(fs.bytes("h"), after);
  EXPECT_EQ(fs.bytes("h.bak"), after);
}

// The main file loads whole and the copy is left unread (its save count
// is not the higher). Unless the copy is the main file's twin (the same
// length and header) it may hold another history: it is kept aside as
// h.bak.kept before the first save goes over it.
TEST_F(SaveGuardsTest, AnUnreadCopyThatIsNotTheMainFilesTwinIsKeptAside) {
  const uint64_t count = th_test::count_in(saved);
  ASSERT_NE(count, 0u);
  ::uninit();
  ASSERT_EQ(::init("h", 1), 0);
  const std::string tree = tree_dump::tree_fingerprint();
  struct Case {
    const char* what;
    std::function<Bytes()> copy;  // run in a session of the saved tree
    bool kept;
  };
  const Case cases[] = {
      {"the main file's twin", [&] { return saved; }, false},
      {"another history of another length",
       [&] {
         ItemInfo it = history_builder::item_record("other", 5150, 20);
         EXPECT_EQ(::add_item_to_category(root(), &it), 0);
         return th_test::full_save_with_count(count);
       },
       true},
      {"another history of the same length",
       [&] {
         tick(3, 31337);
         return th_test::full_save_with_count(count);
       },
       true},
      {"the main file with bytes after its blocks",
       [&] {
         Bytes b = saved;
         b.insert(b.end(), {'m', 'o', 'r', 'e'});
         return b;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::uninit();
    fs.put("h", saved);
    fs.put("h.bak", saved);
    fs.remove("h.bak.kept");
    ASSERT_EQ(::init("h", 1), 0);
    const Bytes copy = c.copy();
    ::uninit();
    fs.put("h.bak", copy);
    ASSERT_EQ(::init("h", 1), 0);
    ASSERT_EQ(tree_dump::tree_fingerprint(), tree);
    ItemInfo it = history_builder::item_record("later", 6160, 10);
    ASSERT_EQ(::add_item_to_category(root(), &it), 0);
    EXPECT_EQ(::flush_to_disk(), 0);
    EXPECT_EQ(fs.exists("h.bak.kept"), c.kept);
    if (c.kept) {
      EXPECT_EQ(fs.bytes("h.bak.kept"), copy);
    }
    const th_test::FlushedSave now = th_test::full_save_of_tree();
    EXPECT_EQ(fs.bytes("h"), now);
    EXPECT_EQ(fs.bytes("h.bak"), now);
  }
}

// A file that a load did not take in whole is kept aside before the first
// save over it, however short; one that cannot be kept aside (read-only,
// or in a folder that takes no new names) is not saved over at all.
TEST_F(SaveGuardsTest, AFileNotTakenInWholeIsKeptAsideOrLeftAlone) {
  Bytes in_part = saved;  // bytes after its blocks: it loads, in part
  in_part.insert(in_part.end(), {'t', 'a', 'i', 'l'});
  const Bytes junk(100, 'x');
  struct Case {
    const char* what;
    Bytes main, copy;
    bool read_only, folder_closed;
    int32_t flushed;  // the flush's result
    bool main_kept, copy_kept, main_saved;
  };
  const Case cases[] = {
      {"a main file of one byte", Bytes{'x'}, saved, false, false, 0, true, false, true},
      {"a main file that does not load, a copy in part", junk, in_part, false, false, 0, true, true,
       true},
      {"a read-only main file in part", in_part, saved, true, false, 0, false, false, false},
      {"a main file in part in a folder that takes no new names", in_part, saved, false, true, -3,
       false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::uninit();
    fs.put("h", c.main);
    fs.put("h.bak", c.copy);
    fs.remove("h.kept");
    fs.remove("h.bak.kept");
    fs.set_read_only("h", c.read_only);
    fs.set_folder_closed(c.folder_closed);
    ASSERT_EQ(::init("h", 1), 0);
    ItemInfo it = history_builder::item_record("later", 7170, 10);
    ASSERT_EQ(::add_item_to_category(root(), &it), 0);
    const th_test::FlushedSave now = th_test::full_save_of_tree();
    EXPECT_EQ(::flush_to_disk(), c.flushed);
    EXPECT_EQ(fs.exists("h.kept"), c.main_kept);
    EXPECT_EQ(fs.exists("h.bak.kept"), c.copy_kept);
    if (c.main_kept) {
      EXPECT_EQ(fs.bytes("h.kept"), c.main);
    }
    if (c.copy_kept) {
      EXPECT_EQ(fs.bytes("h.bak.kept"), c.copy);
    }
    if (c.main_saved) {
      EXPECT_EQ(fs.bytes("h"), now);
    } else {
      EXPECT_EQ(fs.bytes("h"), c.main);
    }
    fs.set_read_only("h", false);
    fs.set_folder_closed(false);
  }
}

// A replacement that fails (its rename refused once) removes the file it
// wrote: no "<name>.saving" stays behind, and the file is then written
// over in place once the other holds the save.
TEST_F(SaveGuardsTest, AReplacementThatFailsLeavesNoSavingFile) {
  fs.put("h.bak", saved);  // another program's file now: not known to hold the save
  ItemInfo it = history_builder::item_record("later", 8180, 10);
  ASSERT_EQ(::add_item_to_category(root(), &it), 0);
  const th_test::FlushedSave now = th_test::full_save_of_tree();
  fs.fail(th_test::kReplace, 1);
  fs.start_log();
  EXPECT_EQ(::flush_to_disk(), 0);
  const std::vector<std::string> order = fs.write_order();
  EXPECT_NE(std::find(order.begin(), order.end(), "h.saving"), order.end());
  EXPECT_FALSE(fs.exists("h.saving"));
  EXPECT_EQ(fs.bytes("h"), now);
  EXPECT_EQ(fs.bytes("h.bak"), now);
}

// Other threads delete the nodes whose records the flush writes, without
// changing them first, while it writes them: whole saves and patches
// alike read records that stay alive (the ASan leg sees any that does
// not) and write the tree as it stood when the flush began.
TEST_F(SaveGuardsTest, RecordsAFlushWritesStayAliveWhileTheirNodesAreDeleted) {
  struct Case {
    const char* what;
    bool whole;
  };
  for (const Case& c : {Case{"a patch", false}, Case{"a whole save", true}}) {
    SCOPED_TRACE(c.what);
    const std::vector<NodeId> ticked = tick(3, c.whole ? 100 : 200);
    if (c.whole) {
      CategoryInfo cat = history_builder::category_record("shape", 8);
      ASSERT_TRUE(history_builder::add_fixed(root(), &cat));
    }
    const th_test::FlushedSave before = th_test::full_save_of_tree();
    on_another_thread_during_flush([&] {
      for (NodeId id : ticked) ASSERT_EQ(::delete_item(id), 0);
    });
    fs.reset_counts();
    EXPECT_EQ(::flush_to_disk(), 0);
    ASSERT_TRUE(during.ran());
    EXPECT_EQ(fs.bytes("h"), before);
    EXPECT_EQ(fs.bytes("h.bak"), before);
    // A patch writes its records and the headers, nothing more.
    if (!c.whole) {
      EXPECT_LT(fs.op_count(th_test::kWrite), 8 * ticked.size());
    }
    const th_test::FlushedSave now = th_test::full_save_of_tree();
    EXPECT_EQ(::flush_to_disk(), 0);
    EXPECT_EQ(fs.bytes("h"), now);
    EXPECT_EQ(fs.bytes("h.bak"), now);
  }
}

#if !defined(_WIN32)
// On the real file system: bytes changed inside the main file, its
// length, identity, header and write time as they were (the write time
// put back, as `touch -r` does), leave only the change time moved, which
// the file's stamp holds. A flush with nothing changed looks at the file
// again and saves it whole.
TEST(SaveGuardsOnDisk, AFileChangedBehindARestoredWriteTimeIsSavedAgain) {
  ::uninit();
  th_test::TempFolder dir("th_guards_");
  const std::string path = dir.file("history.dat");
  ASSERT_EQ(::init(path.c_str(), uint32_t(path.size())), -4);
  ASSERT_TRUE(history_builder::bare_root());
  history_builder::Built built;
  ASSERT_TRUE(history_builder::grow(40, "d", 20, &built));
  ASSERT_EQ(::flush_to_disk(), 0);
  const Bytes saved = th_test::read_file(path);
  ASSERT_FALSE(saved.empty());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The change time moves with the file system's clock, which may stay
  // within one tick for a while: the change is made again until it shows.
  struct stat now {};
  for (int round = 0;; ++round) {
    if (round == 100000) GTEST_SKIP() << "the change time never moved on this file system";
    Bytes changed = saved;
    changed.back() ^= uint8_t(1 + round % 255);
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(changed.data(), 1, changed.size(), f), changed.size());
    ASSERT_EQ(std::fclose(f), 0);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    if (now.st_ctim.tv_sec != st.st_ctim.tv_sec || now.st_ctim.tv_nsec != st.st_ctim.tv_nsec) break;
  }
  ASSERT_EQ(now.st_size, st.st_size);
  ASSERT_EQ(now.st_ino, st.st_ino);
  ASSERT_EQ(now.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  ASSERT_NE(th_test::read_file(path), saved);
  EXPECT_EQ(::flush_to_disk(), 0);
  EXPECT_EQ(th_test::read_file(path), saved);
  EXPECT_EQ(th_test::read_file(path + ".bak"), saved);
  ::uninit();
}

// On the real disk, where two names can lead to one file and a file can
// get a second name: while each file a flush writes has its placeholder
// committed (a crash then leaves a header of zeros there), a history that
// loads stands under the main name or the copy's. A flush thus never
// writes in place the only history there is, nor takes it from its name
// before the file that replaces it is complete:
// - the main name a symbolic link to the copy, the link's own replacement
//   refused (a folder stands at "<main>.saving"): the copy, where both
//   names lead, is replaced whole, not written over;
// - a folder at the main name, the copy holding another writer's save:
//   the copy is kept aside under a second name and stays at its own
//   until the file that replaces it is complete.
TEST(SaveGuardsOnDisk, AHistoryLoadsUnderOneOfTheNamesAtEveryPlaceholderCommit) {
  enum Setup { kMainLinkedToTheCopy, kMainAFolderTheCopyAnotherWritersSave };
  struct Case {
    const char* what;
    Setup setup;
  };
  const Case cases[] = {
      {"the main name a link to the copy, its replacement refused", kMainLinkedToTheCopy},
      {"a folder at the main name, another writer's save in the copy",
       kMainAFolderTheCopyAnotherWritersSave},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::uninit();
    th_test::TempFolder dir("th_guards_names_");
    const std::string path = dir.file("history.dat");
    const std::string copy = path + ".bak";
    ASSERT_EQ(::init(path.c_str(), uint32_t(path.size())), -4);
    ASSERT_TRUE(history_builder::bare_root());
    history_builder::Built built;
    ASSERT_TRUE(history_builder::grow(30, "n", 10, &built));
    ASSERT_EQ(::flush_to_disk(), 0);
    ::uninit();
    ASSERT_EQ(::remove(path.c_str()), 0);
    if (c.setup == kMainLinkedToTheCopy) {
      ASSERT_EQ(::symlink("history.dat.bak", path.c_str()), 0);
      ASSERT_EQ(::mkdir((path + ".saving").c_str(), 0700), 0);
    } else {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    }
    ASSERT_EQ(::init(path.c_str(), uint32_t(path.size())), 0);
    Bytes theirs;
    if (c.setup == kMainAFolderTheCopyAnotherWritersSave) {
      theirs = th_test::full_save_with_count(th_test::count_in(th_test::read_file(copy)) + 5);
      ASSERT_TRUE(th_test::write_file(copy, theirs));
    }
    ItemInfo it = history_builder::item_record("later", 4140, 10);
    ASSERT_EQ(::add_item_to_category(root(), &it), 0);
    const th_test::FlushedSave now = th_test::full_save_of_tree();
    th_test::DuringFlush during(th::real_file_system());
    std::vector<std::string> placeholders, none_loads;
    during.at_every_placeholder([&](const std::string& written) {
      placeholders.push_back(written);
      if (th::check_history_file(path.c_str(), nullptr) != th::kLoaded &&
          th::check_history_file(copy.c_str(), nullptr) != th::kLoaded) {
        none_loads.push_back(written);
      }
    });
    {
      th_test::UseFs use(during);
      EXPECT_EQ(::flush_to_disk(), 0);
    }
    EXPECT_FALSE(placeholders.empty());
    EXPECT_TRUE(none_loads.empty())
        << "no history loads while the placeholder of " << none_loads.front() << " is committed";
    EXPECT_EQ(th_test::read_file(copy), now);
    if (c.setup == kMainLinkedToTheCopy) {
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_EQ(th_test::read_file(path), now);
    } else {
      EXPECT_EQ(th_test::read_file(copy + ".kept"), theirs);
    }
    ::uninit();
  }
}
#endif

}  // namespace

namespace {

// Another writer saved only the copy (its count the highest): the copy is
// the file kept aside, not the main file this process saved last.
TEST_F(SaveGuardsTest, TheFileWithAnotherWritersCountIsTheOneKeptAside) {
  const uint64_t count = th_test::count_in(saved);
  CategoryInfo cat = history_builder::category_record("theirs", 77);
  ASSERT_TRUE(history_builder::add_fixed(root(), &cat));
  const Bytes theirs = th_test::full_save_with_count(count + 3);
  ASSERT_EQ(::delete_category(cat.id), 0);
  fs.put("h.bak", theirs);
  ItemInfo it = history_builder::item_record("ours", 9190, 10);
  ASSERT_EQ(::add_item_to_category(root(), &it), 0);
  EXPECT_EQ(::flush_to_disk(), 0);
  EXPECT_EQ(fs.bytes("h.bak.kept"), theirs);
  EXPECT_FALSE(fs.exists("h.kept"));
  const th_test::FlushedSave now = th_test::full_save_of_tree();
  EXPECT_EQ(fs.bytes("h"), now);
  EXPECT_EQ(fs.bytes("h.bak"), now);
}

// The save count's bytes: none for a count out of range, none when a byte
// after the count's check is not zero, none when any byte of the header
// before the filler differs from the one the count was sealed with.
TEST(SaveGuardsCount, ACountReadsBackOnlyFromTheHeaderItWasSealedIn) {
  uint8_t block[th::kHeaderBlockSize];
  th::HeaderFields h;
  h.major = 2;
  h.minor = 5;
  h.check = 0x1234;
  h.node_count = 9;
  th::format_header_block(h, block);
  th::put_save_count(block, th::kMaxSaveCount + 1);
  for (size_t i = th::kSaveCountOffset; i < th::kHeaderBlockSize; ++i) EXPECT_EQ(block[i], 0) << i;
  th::put_save_count(block, 7);
  ASSERT_EQ(th::save_count_of(block), 7u);
  struct Case {
    const char* what;
    size_t at;
  };
  const Case cases[] = {
      {"the header's first byte", 0},
      {"the header's last byte before the filler", th::kSaveCountOffset - 1},
      {"the first byte after the count's check", th::kSaveCountOffset + 16},
      {"the last byte of the filler", th::kHeaderBlockSize - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t other[th::kHeaderBlockSize];
    std::memcpy(other, block, sizeof other);
    other[c.at] ^= 0x01;
    EXPECT_EQ(th::save_count_of(other), 0u);
  }
}

}  // namespace
