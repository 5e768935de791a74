// What init and flush do on the real disk when the history path or its
// copy is no regular file (a FIFO, a device, a folder), a link, or a file
// with a mode of its own: init never waits on a FIFO, a flush never writes
// one file in place twice whatever names lead to it, a link at the history
// path stays a link to the file that is saved, and a file that a save
// replaces keeps its mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "history_builder.h"
#include "historyfile/save.h"
#include "taskhistory.h"
#include "test_fs.h"
#include "tree/store.h"
#include "tree_dump.h"

namespace {

namespace fs = std::filesystem;
using th_test::Bytes;

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

class FileKindsTest : public ::testing::Test {
 protected:
  // A saved history of 60 nodes in `saved_`, its tree in `saved_tree_`.
  void SetUp() override {
    ::uninit();
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("th_kinds_" + std::to_string(rd()));
    fs::create_directories(dir_);
    ASSERT_EQ(init_at(main_path()), -4);
    ASSERT_TRUE(history_builder::bare_root());
    history_builder::Built built;
    ASSERT_TRUE(history_builder::grow(60, "f", 20, &built));
    ASSERT_EQ(::flush_to_disk(), 0);
    saved_tree_ = tree_dump::tree_fingerprint();
    saved_ = read_file(main_path());
    ::uninit();
    fs::remove(main_path());
    fs::remove(copy_path());
  }
  void TearDown() override {
    ::uninit();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path main_path() const { return dir_ / "history.dat"; }
  fs::path copy_path() const { return dir_ / "history.dat.bak"; }
  static int32_t init_at(const fs::path& p) {
    const std::string s = p.string();
    return ::init(s.c_str(), uint32_t(s.size()));
  }
  // The bytes a full save of the library's tree gives.
  static Bytes full_save() {
    th_test::TestFs other;
    th_test::UseFs use(other);
    EXPECT_TRUE(th::save_history_file(2, 5, "x", *th::the_store()));
    return other.bytes("x");
  }
  static void add_an_item() {
    ItemInfo it = history_builder::item_record("later", 7001, 5);
    ASSERT_EQ(::add_item_to_category(::get_root_info(nullptr), &it), 0);
  }

  fs::path dir_;
  std::string saved_tree_;
  Bytes saved_;
};

#if !defined(_WIN32)
// A FIFO or a device at either path is refused at once: init loads the
// other file (or builds the default tree), and the next flush saves the
// regular file beside it and leaves the FIFO or device as it is. A load
// that opened a FIFO would wait for a writer for ever, and ctest would
// stop the test at its time limit.
TEST_F(FileKindsTest, AFifoOrADeviceAtEitherPathIsRefusedWithoutWaiting) {
  enum Kind { kFifo, kDevice };
  struct Case {
    const char* what;
    Kind kind;
    bool at_main;      // the FIFO or device stands at the main path, else at the copy's
    bool other_sound;  // the other file holds the saved history
    int32_t init_result;
  } cases[] = {
      {"a FIFO at the main path, a sound copy", kFifo, true, true, 0},
      {"a FIFO at the main path, no copy", kFifo, true, false, -4},
      {"a FIFO at the copy's path, a damaged main file", kFifo, false, false, -4},
      {"a link to /dev/null at the main path, a sound copy", kDevice, true, true, 0},
      {"a link to /dev/null at the copy's path, a damaged main file", kDevice, false, false, -4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path odd = c.at_main ? main_path() : copy_path();
    const fs::path other = c.at_main ? copy_path() : main_path();
    std::error_code ec;
    fs::remove(main_path(), ec);
    fs::remove(copy_path(), ec);
    if (c.kind == kFifo) {
      ASSERT_EQ(::mkfifo(odd.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/null", odd);
    }
    if (c.other_sound) {
      write_file(other, saved_);
    } else if (!c.at_main) {
      Bytes damaged = saved_;
      damaged[0] = 'X';  // no "version=" tag
      write_file(other, damaged);
    }

    ASSERT_EQ(init_at(main_path()), c.init_result);
    EXPECT_EQ(tree_dump::tree_fingerprint() == saved_tree_, c.init_result == 0);
    add_an_item();
    const Bytes now = full_save();
    EXPECT_EQ(::flush_to_disk(), 0);
    EXPECT_EQ(read_file(other), now);
    EXPECT_EQ(c.kind == kFifo ? fs::is_fifo(odd) : fs::is_symlink(odd), true);
    ::uninit();
  }
}
#endif

}  // namespace
