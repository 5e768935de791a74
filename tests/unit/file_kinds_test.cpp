// What init and flush do on the real disk when the history path or its
// copy is no regular file (a FIFO, a device, a folder), a link, or a file
// with a mode of its own: init never waits on a FIFO, a flush never writes
// one file in place twice whatever names lead to it, a link at the history
// path stays a link to the file that is saved, and a file that a save
// replaces keeps its mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "during_flush.h"
#include "file_bytes.h"
#include "history_builder.h"
#include "historyfile/history_files.h"
#include "historyfile/load.h"
#include "historyfile/save.h"
#include "saved_bytes.h"
#include "taskhistory.h"
#include "temp_folder.h"
#include "test_fs.h"
#include "test_hooks/clock.h"
#include "test_hooks/file_system.h"
#include "tree/store.h"
#include "tree_dump.h"

namespace {

namespace fs = std::filesystem;
using th_test::Bytes;

Bytes read_file(const fs::path& p) { return th_test::read_file(p.string()); }

void write_file(const fs::path& p, const Bytes& b) {
  EXPECT_TRUE(th_test::write_file(p.string(), b)) << p;
}

class FileKindsTest : public ::testing::Test {
 protected:
  // A saved history of 60 nodes in `saved_`, its tree in `saved_tree_`.
  void SetUp() override {
    ::uninit();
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
  void TearDown() override { ::uninit(); }
  fs::path main_path() const { return dir_ / "history.dat"; }
  fs::path copy_path() const { return dir_ / "history.dat.bak"; }
  static int32_t init_at(const fs::path& p) {
    const std::string s = p.string();
    return ::init(s.c_str(), uint32_t(s.size()));
  }
  // A full save of the library's tree as it stands, as a flush writes it.
  static th_test::FlushedSave full_save() { return th_test::full_save_of_tree(); }
  static void add_an_item() {
    ItemInfo it = history_builder::item_record("later", 7001, 5);
    ASSERT_EQ(::add_item_to_category(::get_root_info(nullptr), &it), 0);
  }

  th_test::TempFolder folder_{"th_kinds_"};
  const fs::path dir_ = folder_.path();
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
    const th_test::FlushedSave now = full_save();
    EXPECT_EQ(::flush_to_disk(), 0);
    EXPECT_EQ(read_file(other), now);
    EXPECT_EQ(c.kind == kFifo ? fs::is_fifo(odd) : fs::is_symlink(odd), true);
    ::uninit();
  }
}
#endif

// Sessions over a main file that cannot be written and a copy that can:
// each adds an item and flushes, and the next init must find that tree.
// Returns the number of the first step that failed, 0 when all passed.
int read_only_sessions(const fs::path& main, const std::string& start_tree) {
  std::string last = start_tree;
  const std::string p = main.string();
  for (uint32_t session = 0; session < 5; ++session) {
    if (::init(p.c_str(), uint32_t(p.size())) != 0) return 1;
    if (tree_dump::tree_fingerprint() != last) return 2;
    ItemInfo it = history_builder::item_record("session", 8000 + session, 7);
    if (::add_item_to_category(::get_root_info(nullptr), &it) != 0) return 3;
    if (::flush_to_disk() != 0) return 4;
    last = tree_dump::tree_fingerprint();
    ::uninit();
  }
  const int loaded = ::init(p.c_str(), uint32_t(p.size()));
  const bool same = tree_dump::tree_fingerprint() == last;
  ::uninit();
  return loaded != 0 ? 5 : same ? 0 : 6;
}

// A main file its user may read but not write (mode 0444), beside a copy
// that user may write: the user's flushes save the copy, and every next
// init loads it. Root may write any file, so as root the sessions run in
// a child process as the user "nobody", in a folder below /tmp that user
// can reach.
TEST_F(FileKindsTest, AReadOnlyMainFileGivesWayToTheCopyForAUserWhoCannotWriteIt) {
  fs::path place = dir_;
#if defined(_WIN32)
  const bool as_nobody = false;
#else
  const passwd* nobody = ::getpwnam("nobody");
  const bool as_nobody = ::geteuid() == 0;
#endif
#if !defined(_WIN32)
  if (as_nobody) {
    ASSERT_NE(nobody, nullptr);
    place = fs::path("/tmp") / dir_.filename();
    fs::create_directories(place);
    fs::permissions(place, fs::perms::all);
  }
#endif
  const fs::path main = place / "history.dat";
  write_file(main, saved_);
  write_file(place / "history.dat.bak", saved_);
  fs::permissions(main, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(
      place / "history.dat.bak",
      fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
#if defined(_WIN32)
  // Wine lets a root user write a read-only file: the fault file layer
  // covers that build (HistoryKeepingTest).
  if (std::FILE* probe = std::fopen(main.string().c_str(), "r+b")) {
    std::fclose(probe);
    fs::permissions(main, fs::perms::owner_read | fs::perms::owner_write);
    GTEST_SKIP() << "this user may write a read-only file";
  }
#endif
  int failed = 0;
  if (!as_nobody) {
    failed = read_only_sessions(main, saved_tree_);
  }
#if !defined(_WIN32)
  else {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
          ::setuid(nobody->pw_uid) != 0) {
        ::_exit(100);
      }
      ::_exit(read_only_sessions(main, saved_tree_));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    failed = WEXITSTATUS(status);
  }
#endif
  EXPECT_EQ(failed, 0) << "1: init failed, 2: init loaded another tree than the last flush "
                          "saved, 3: add failed, 4: flush failed, 5/6: the last init";
  EXPECT_EQ(read_file(main), saved_);
  fs::permissions(main, fs::perms::owner_read | fs::perms::owner_write);
  if (as_nobody) {
    std::error_code ec;
    fs::remove_all(place, ec);
  }
}

#if !defined(_WIN32)
// The identity of the file a path leads to.
std::pair<dev_t, ino_t> identity(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {st.st_dev, st.st_ino};
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Two names of one file: the copy a hard or symbolic link to the main
// file, or the main path a symbolic link to the copy. A flush first makes
// one name a file of its own through a replacement (the symbolic link; of
// two hard links, the copy), then writes the other in place, in the file
// both led to, which keeps its identity (a kill while the one file is
// written in place would leave no history under either name): whenever a
// save commits its placeholder, a complete history still loads under one
// of the names. Each name then holds the tree.
TEST_F(FileKindsTest, TwoNamesOfOneFileBecomeTwoFiles) {
  enum Link { kHardCopy, kSymbolicCopy, kSymbolicMain };
  for (Link link : {kHardCopy, kSymbolicCopy, kSymbolicMain}) {
    SCOPED_TRACE(link == kHardCopy       ? "the copy a hard link to the main file"
                 : link == kSymbolicCopy ? "the copy a symbolic link to the main file"
                                         : "the main path a symbolic link to the copy");
    std::error_code ec;
    fs::remove(main_path(), ec);
    fs::remove(copy_path(), ec);
    if (link == kSymbolicMain) {
      write_file(copy_path(), saved_);
      fs::create_symlink(copy_path().filename(), main_path());
    } else {
      write_file(main_path(), saved_);
      if (link == kSymbolicCopy) {
        fs::create_symlink(main_path().filename(), copy_path());
      } else {
        fs::create_hard_link(main_path(), copy_path());
      }
    }
    ASSERT_EQ(init_at(main_path()), 0);
    // An add (a full save), counters (a patch), the same in a new session.
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      if (round == 2) {
        ::uninit();
        ASSERT_EQ(init_at(main_path()), 0);
      }
      if (round % 2 == 0) {
        add_an_item();
      } else {
        ASSERT_TRUE(history_builder::tick_items(3, 50 + uint32_t(round)));
      }
      const th_test::FlushedSave now = full_save();
      const std::string tree = tree_dump::tree_fingerprint();
      // The name written in place: the one that is no symbolic link, of
      // two hard links the main one.
      const fs::path in_place = link == kSymbolicMain ? copy_path() : main_path();
      const std::pair<dev_t, ino_t> before = identity(in_place);
      th_test::DuringFlush during(th::real_file_system());
      uint32_t placeholders = 0;
      bool one_loads = true;
      during.at_every_placeholder([&](const std::string&) {
        ++placeholders;
        bool loads = false;
        for (const fs::path& p : {main_path(), copy_path()}) {
          loads = loads || th::check_history_file(p.c_str(), nullptr) == th::kLoaded;
        }
        one_loads = one_loads && loads;
      });
      {
        th_test::UseFs use(during);
        ASSERT_EQ(::flush_to_disk(), 0);
      }
      EXPECT_GT(placeholders, 0u);
      EXPECT_TRUE(one_loads) << "a save wrote the only history in place";
      if (round == 0) {
        EXPECT_EQ(identity(in_place), before) << "the file both names led to was replaced";
      }
      EXPECT_NE(identity(main_path()), identity(copy_path()));
      EXPECT_FALSE(fs::is_symlink(link == kSymbolicMain ? main_path() : copy_path()));
      EXPECT_EQ(read_file(main_path()), now);
      EXPECT_EQ(read_file(copy_path()), now);
      ::uninit();
      ASSERT_EQ(init_at(main_path()), 0);
      EXPECT_EQ(tree_dump::tree_fingerprint(), tree);
    }
    ::uninit();
  }
}

// A history path that is a symbolic link: whatever a flush does there
// (keeping a damaged file aside, replacing the file whole), it does to the
// link's target, and the link stays. A file that is kept aside or
// replaced keeps its mode (0600: private; 0444; 0640), readable by its
// owner always (000 gives 0400).
TEST_F(FileKindsTest, ALinkedHistoryPathStaysALinkAndReplacedFilesKeepTheirMode) {
  enum Way { kKeptAside, kReplaced };
  struct Case {
    const char* what;
    Way way;
    mode_t mode;
  } cases[] = {
      {"a damaged main file kept aside, mode 0600", kKeptAside, 0600},
      {"a damaged main file kept aside, mode 0444", kKeptAside, 0444},
      {"a damaged main file kept aside, mode 000", kKeptAside, 0},
      {"the main file replaced (a folder at the copy's path), mode 0600", kReplaced, 0600},
      {"the main file replaced (a folder at the copy's path), mode 0640", kReplaced, 0640},
  };
  const fs::path real_dir = dir_ / "real";
  const fs::path target = real_dir / "target.dat";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(real_dir, ec);
    fs::remove_all(copy_path(), ec);
    fs::remove(main_path(), ec);
    fs::create_directories(real_dir);
    fs::create_symlink(fs::path("real") / "target.dat", main_path());
    Bytes first = saved_;
    if (c.way == kKeptAside) {
      first[0] = 'X';  // fails its load
      write_file(copy_path(), saved_);
    } else {
      fs::create_directories(copy_path());
    }
    write_file(target, first);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);

    ASSERT_EQ(init_at(main_path()), 0);
    EXPECT_EQ(tree_dump::tree_fingerprint(), saved_tree_);
    add_an_item();
    const th_test::FlushedSave now = full_save();
    const std::string tree = tree_dump::tree_fingerprint();
    ASSERT_EQ(::flush_to_disk(), 0);
    EXPECT_TRUE(fs::is_symlink(main_path()));
    EXPECT_EQ(fs::read_symlink(main_path()), fs::path("real") / "target.dat");
    EXPECT_EQ(read_file(target), now);
    EXPECT_EQ(mode_of(target), c.mode | S_IRUSR);
    if (c.way == kKeptAside) {
      EXPECT_EQ(read_file(real_dir / "target.dat.kept"), first);
      EXPECT_EQ(mode_of(real_dir / "target.dat.kept"), c.mode);
      EXPECT_EQ(read_file(copy_path()), now);
    } else {
      EXPECT_TRUE(fs::is_directory(copy_path()));
      EXPECT_FALSE(fs::exists(real_dir / "target.dat.saving"));
    }
    ::uninit();
    ASSERT_EQ(init_at(main_path()), 0);
    EXPECT_EQ(tree_dump::tree_fingerprint(), tree);
    ::uninit();
  }
}
#endif

// The waits a flush asks for while the lock file is busy, none of them
// waited; after `release_after` of them the test's own hold ends.
uint64_t g_slept_ms = 0;
uint32_t g_sleeps = 0;
uint32_t g_release_after = 0;
std::unique_ptr<th::ProcessLock> g_other_holder;
std::function<void()> g_before_release;  // what the other holder does last, if anything
void count_sleep(uint32_t ms) {
  g_slept_ms += ms;
  if (++g_sleeps != g_release_after) return;
  if (g_before_release) g_before_release();
  g_other_holder.reset();
}

// Another holder of the history's lock file (here the test, through a
// lock of its own): a flush waits for it and, when it does not let go
// within the bound, gives -3 and writes nothing; when it lets go, the
// flush saves. The waits are the test's, so the test takes no time.
TEST_F(FileKindsTest, AFlushWaitsWhileAnotherHolderHasTheLockAndGivesUpAfterTheBound) {
  write_file(main_path(), saved_);
  write_file(copy_path(), saved_);
  ASSERT_EQ(init_at(main_path()), 0);
  add_an_item();
  const std::string lock = main_path().string() + ".lock";
  th::set_sleep_for_testing(&count_sleep);
  struct Case {
    const char* what;
    uint32_t release_after;  // waits (0: never)
    int32_t result;
  } cases[] = {{"held throughout", 0, -3}, {"let go after 5 waits", 5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(th::real_file_system().try_lock(lock.c_str(), &g_other_holder), th::LockTry::kTaken);
    std::unique_ptr<th::ProcessLock> second;
    EXPECT_EQ(th::real_file_system().try_lock(lock.c_str(), &second), th::LockTry::kBusy);
    g_slept_ms = 0;
    g_sleeps = 0;
    g_release_after = c.release_after;
    const Bytes before = read_file(main_path());
    EXPECT_EQ(::flush_to_disk(), c.result);
    if (c.result != 0) {
      EXPECT_GE(g_slept_ms, th::kProcessLockWaitMs);
      EXPECT_LT(g_slept_ms, th::kProcessLockWaitMs + 1000);
      EXPECT_LE(g_slept_ms, 5000u) << "a flush waits at most the 5 s the header states";
      EXPECT_EQ(read_file(main_path()), before);
      EXPECT_EQ(read_file(copy_path()), saved_);
    } else {
      EXPECT_EQ(g_sleeps, c.release_after);
      EXPECT_EQ(read_file(main_path()), full_save());
      EXPECT_EQ(read_file(copy_path()), full_save());
    }
    g_other_holder.reset();
  }
  th::set_sleep_for_testing(nullptr);
}

// init reads the files under the history's lock, taken shared: while
// another process holds it exclusive to save (here the test, which leaves
// both files as a save leaves each between its placeholder and its
// header), init waits, and once the save is done and the lock let go it
// loads what the save wrote; when the holder does not let go within the
// bound, init reads anyway. Without a lock file init reads at once and
// makes none. init lets the lock go before it returns.
TEST_F(FileKindsTest, InitWaitsForASaveThatHoldsTheLockAndReadsAnywayAfterTheBound) {
  const std::string lock = main_path().string() + ".lock";
  Bytes half_written = saved_;
  std::fill(half_written.begin(), half_written.begin() + th::kHeaderBlockSize, uint8_t{0});
  th::set_sleep_for_testing(&count_sleep);
  struct Case {
    const char* what;
    bool lock_file;          // a lock file beside the history, held by the other holder
    bool half;               // the files start half written, and the save ends at the release
    uint32_t release_after;  // waits (0: never)
    int32_t result;
  } cases[] = {
      {"a save let go after 4 waits", true, true, 4, 0},
      {"held throughout", true, false, 0, 0},
      {"no lock file", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::uninit();
    std::error_code ec;
    fs::remove(lock, ec);
    if (c.lock_file) {
      ASSERT_EQ(th::real_file_system().try_lock(lock.c_str(), &g_other_holder),
                th::LockTry::kTaken);
    }
    write_file(main_path(), c.half ? half_written : saved_);
    write_file(copy_path(), c.half ? half_written : saved_);
    g_before_release = [&] {
      write_file(main_path(), saved_);
      write_file(copy_path(), saved_);
    };
    g_slept_ms = 0;
    g_sleeps = 0;
    g_release_after = c.release_after;
    EXPECT_EQ(init_at(main_path()), c.result);
    EXPECT_EQ(tree_dump::tree_fingerprint(), saved_tree_);
    if (!c.lock_file) {
      EXPECT_EQ(g_sleeps, 0u);
      EXPECT_FALSE(fs::exists(lock)) << "init made a lock file";
    } else if (c.release_after == 0) {
      EXPECT_GE(g_slept_ms, th::kProcessLockWaitMs);
      EXPECT_LT(g_slept_ms, th::kProcessLockWaitMs + 1000);
    } else {
      EXPECT_EQ(g_sleeps, c.release_after);
    }
    g_other_holder.reset();
    if (c.lock_file) {
      std::unique_ptr<th::ProcessLock> after;
      EXPECT_EQ(th::real_file_system().try_lock(lock.c_str(), &after), th::LockTry::kTaken)
          << "init still holds the lock";
    }
  }
  g_before_release = nullptr;
  th::set_sleep_for_testing(nullptr);
}

// Nothing of the lock is open between flushes, so another process may
// remove the lock file (or rename another file over it) after a flush, on
// Windows too; when it then holds the lock of the file at that name, the
// next flush waits for it, as the flush before did. After uninit the lock
// file can be removed.
TEST_F(FileKindsTest, AFlushWaitsForAHolderOfALockFileRemovedOrReplacedSinceTheLastFlush) {
  write_file(main_path(), saved_);
  write_file(copy_path(), saved_);
  ASSERT_EQ(init_at(main_path()), 0);
  const std::string lock = main_path().string() + ".lock";
  const fs::path stranger = dir_ / "stranger";
  th::set_sleep_for_testing(&count_sleep);
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    add_an_item();
    ASSERT_EQ(::flush_to_disk(), 0);
    ASSERT_TRUE(fs::exists(lock));
    std::error_code ec;
    if (replaced) {
      write_file(stranger, Bytes{1});
      fs::rename(stranger, lock, ec);
    } else {
      fs::remove(lock, ec);
    }
    EXPECT_FALSE(ec) << ec.message();
    ASSERT_EQ(th::real_file_system().try_lock(lock.c_str(), &g_other_holder), th::LockTry::kTaken);
    g_slept_ms = 0;
    g_sleeps = 0;
    g_release_after = 3;
    add_an_item();
    EXPECT_EQ(::flush_to_disk(), 0);
    EXPECT_EQ(g_sleeps, 3u);
    EXPECT_EQ(read_file(main_path()), full_save());
    g_other_holder.reset();
  }
  th::set_sleep_for_testing(nullptr);
  ::uninit();
  std::error_code ec;
  fs::remove(stranger, ec);
  EXPECT_TRUE(fs::remove(lock)) << "nothing holds the lock file after uninit";
}

// Flushes from several threads at once take turns (the flush lock, then
// the history's lock, which each flush opens for itself), every flush
// saves, and afterwards the lock is free.
TEST_F(FileKindsTest, FlushesFromSeveralThreadsTakeTurnsUnderTheLock) {
  write_file(main_path(), saved_);
  write_file(copy_path(), saved_);
  ASSERT_EQ(init_at(main_path()), 0);
  constexpr int kThreads = 4, kFlushes = 5;
  std::vector<int32_t> results(kThreads * kFlushes, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &results] {
      for (int i = 0; i < kFlushes; ++i) {
        ItemInfo it = history_builder::item_record("threaded", 7100 + t, 5);
        if (::add_item_to_category(::get_root_info(nullptr), &it) != 0) return;
        results[t * kFlushes + i] = ::flush_to_disk();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int32_t r : results) EXPECT_EQ(r, 0);
  EXPECT_EQ(read_file(main_path()), full_save());
  EXPECT_EQ(read_file(copy_path()), full_save());
  std::unique_ptr<th::ProcessLock> other;
  const std::string lock = main_path().string() + ".lock";
  EXPECT_EQ(th::real_file_system().try_lock(lock.c_str(), &other), th::LockTry::kTaken);
}

// The writer's door for a program outside a session (the tool): the
// exclusive lock by the history's lock name, made when missing. While it
// is held no flush, reader or second writer has the lock; once it is let
// go, they have it.
TEST_F(FileKindsTest, AHoldForWritingExcludesFlushesReadersAndWritersUntilItEnds) {
  write_file(main_path(), saved_);
  write_file(copy_path(), saved_);
  const std::string lock = th::history_lock_name(main_path().string());
  std::unique_ptr<th::ProcessLock> writing;
  ASSERT_EQ(th::hold_for_writing(main_path().string(), &writing), th::LockTry::kTaken);
  ASSERT_NE(writing, nullptr);
  std::unique_ptr<th::ProcessLock> other;
  EXPECT_EQ(th::real_file_system().try_lock(lock.c_str(), &other), th::LockTry::kBusy);
  EXPECT_EQ(th::real_file_system().try_lock_shared(lock.c_str(), &other), th::LockTry::kBusy);
  th::set_sleep_for_testing(&count_sleep);
  g_sleeps = 0;
  g_release_after = 0;
  EXPECT_EQ(th::hold_for_writing(main_path().string(), &other), th::LockTry::kBusy);
  EXPECT_GT(g_sleeps, 0u);
  ASSERT_EQ(init_at(main_path()), 0);
  add_an_item();
  EXPECT_EQ(::flush_to_disk(), -3);
  EXPECT_EQ(read_file(main_path()), saved_);
  th::set_sleep_for_testing(nullptr);
  writing.reset();
  EXPECT_EQ(::flush_to_disk(), 0);
  EXPECT_EQ(read_file(main_path()), full_save());
}

// The lock's name is the main path's, links followed, whatever state the
// files are in: missing, sound, unreadable, a folder or a FIFO in the
// copy's place, a main file replaced by a link to a missing file beside.
// A link to something that is no regular file (a device) gives the name
// of the path as given, so that no lock file is made beside /dev/null;
// the empty path gives ".lock". A flush makes the lock file by that name
// and nowhere else.
TEST_F(FileKindsTest, TheLocksNameIsTheMainPathsWhateverStateTheFilesAreIn) {
  const std::string main = main_path().string();
  const std::string expected = main + ".lock";
  struct State {
    const char* what;
    std::function<void()> make;
  } states[] = {
    {"no files", [] {}},
    {"both files sound",
     [&] {
       write_file(main_path(), saved_);
       write_file(copy_path(), saved_);
     }},
    {"a folder at the copy's path", [&] { fs::create_directory(copy_path()); }},
    {"the main file unreadable",
     [&] {
       write_file(main_path(), saved_);
       fs::permissions(main_path(), fs::perms::none);
     }},
#if !defined(_WIN32)
    {"a FIFO at the main path", [&] { ASSERT_EQ(::mkfifo(main.c_str(), 0600), 0); }},
#endif
  };
  for (const State& st : states) {
    SCOPED_TRACE(st.what);
    std::error_code ec;
    fs::remove_all(main_path(), ec);
    fs::remove_all(copy_path(), ec);
    st.make();
    EXPECT_EQ(th::history_lock_name(main), expected);
    if (fs::exists(main_path())) fs::permissions(main_path(), fs::perms::owner_all);
  }
  EXPECT_EQ(th::history_lock_name(""), ".lock");
#if !defined(_WIN32)
  // Links are followed to where the history is saved...
  std::error_code ec;
  fs::remove_all(main_path(), ec);
  fs::remove_all(copy_path(), ec);
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_symlink(elsewhere / "target.dat", main_path());
  const std::string at_target = (elsewhere / "target.dat").string() + ".lock";
  EXPECT_EQ(th::history_lock_name(main), at_target) << "the target missing";
  write_file(elsewhere / "target.dat", saved_);
  EXPECT_EQ(th::history_lock_name(main), at_target) << "the target sound";
  // ... but never to beside a device.
  fs::remove(main_path());
  fs::create_symlink("/dev/null", main_path());
  EXPECT_EQ(th::history_lock_name(main), expected);
  // (Builds before this rule made one; where it is left, it stays so.)
  const bool beside_device = fs::exists("/dev/null.lock");
  ASSERT_EQ(init_at(main_path()), -4);
  add_an_item();
  EXPECT_EQ(::flush_to_disk(), 0);  // the copy
  ::uninit();
  EXPECT_EQ(fs::exists("/dev/null.lock"), beside_device);
  EXPECT_TRUE(fs::is_regular_file(expected));
  EXPECT_TRUE(fs::is_symlink(main_path()));
#endif
}

#if !defined(_WIN32)
// Runs `body` in a child process, as the user "nobody" when this one is
// root (the files of another user are then this process's); its exit code.
int in_other_process(const std::function<int()>& body) {
  const passwd* nobody = ::getpwnam("nobody");
  const pid_t child = ::fork();
  if (child < 0) return 200;
  if (child == 0) {
    if (::geteuid() == 0 && (nobody == nullptr || ::setgroups(0, nullptr) != 0 ||
                             ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 201;
  return WEXITSTATUS(status);
}

// The other way round: a child process (as "nobody" when this one is root)
// takes the writer's hold of the history at `main` and keeps it until
// this process lets it go; meanwhile this process's writer finds it busy,
// and once the child has ended, takes it.
void expect_busy_while_another_process_holds(const std::string& main) {
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const passwd* nobody = ::getpwnam("nobody");
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(release[1]);
    if (::geteuid() == 0 && (nobody == nullptr || ::setgroups(0, nullptr) != 0 ||
                             ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)) {
      ::_exit(100);
    }
    std::unique_ptr<th::ProcessLock> held;
    const char got = th::hold_for_writing(main, &held) == th::LockTry::kTaken ? 'y' : 'n';
    if (::write(ready[1], &got, 1) != 1) ::_exit(1);
    char c;
    while (::read(release[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(release[0]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  EXPECT_EQ(got, 'y');
  std::unique_ptr<th::ProcessLock> mine;
  EXPECT_EQ(th::hold_for_writing(main, &mine), th::LockTry::kBusy);
  ::close(release[1]);
  ::close(ready[0]);
  ::close(ready[1]);
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_EQ(th::hold_for_writing(main, &mine), th::LockTry::kTaken);
}

void no_wait(uint32_t) {}

// A lock file that is no regular file of the process that opens it: a
// folder, a FIFO, a link to /dev/null, a dangling link, another user's
// file of mode 0600. A writer still takes a lock that excludes every
// other writer (the folder's), and never saves unguarded: while this
// process holds it, a writer of another process (of another user, where
// this one is root) finds it busy, and the other way round; once let go,
// it is had. The lock file is left as it was.
TEST_F(FileKindsTest, ALockFileThatCannotBeUsedStillExcludesEveryOtherWriter) {
  const fs::path place = fs::path("/tmp") / dir_.filename();
  fs::create_directories(place);
  fs::permissions(place, fs::perms::all);
  const fs::path main = place / "history.dat";
  const std::string lock = main.string() + ".lock";
  struct Kind {
    const char* what;
    std::function<void()> make;
    std::function<bool()> still;
  } kinds[] = {
      {"a folder", [&] { fs::create_directory(lock); }, [&] { return fs::is_directory(lock); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0666), 0); },
       [&] { return fs::is_fifo(lock); }},
      {"a link to /dev/null", [&] { fs::create_symlink("/dev/null", lock); },
       [&] { return fs::is_symlink(lock); }},
      {"a dangling link", [&] { fs::create_symlink(place / "missing" / "x", lock); },
       [&] { return fs::is_symlink(lock) && !fs::exists(place / "missing"); }},
      // A lock file is never made through a link: the name it leads to
      // stays free.
      {"a link to a file not made yet", [&] { fs::create_symlink(place / "elsewhere", lock); },
       [&] { return fs::is_symlink(lock) && !fs::exists(place / "elsewhere"); }},
      {"another user's file of mode 0600",
       [&] {
         write_file(lock, Bytes{});
         fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write);
       },
       [&] { return fs::is_regular_file(lock); }},
  };
  th::set_sleep_for_testing(&no_wait);
  const std::string main_s = main.string();
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    std::error_code ec;
    fs::remove_all(lock, ec);
    k.make();
    {
      std::unique_ptr<th::ProcessLock> held;
      ASSERT_EQ(th::hold_for_writing(main_s, &held), th::LockTry::kTaken);
      EXPECT_EQ(in_other_process([&] {
                  std::unique_ptr<th::ProcessLock> other;
                  return static_cast<int>(th::hold_for_writing(main_s, &other));
                }),
                static_cast<int>(th::LockTry::kBusy));
    }
    EXPECT_EQ(in_other_process([&] {
                std::unique_ptr<th::ProcessLock> other;
                return static_cast<int>(th::hold_for_writing(main_s, &other));
              }),
              static_cast<int>(th::LockTry::kTaken));
    // The other way round: the other process holds, this one waits.
    expect_busy_while_another_process_holds(main_s);
    // Readers and writers exclude each other there too (a reader holds
    // the folder's lock shared where no lock file opens), both ways, and
    // readers share it.
    {
      std::unique_ptr<th::ProcessLock> held;
      ASSERT_EQ(th::hold_for_writing(main_s, &held), th::LockTry::kTaken);
      EXPECT_EQ(in_other_process([&] {
                  std::unique_ptr<th::ProcessLock> reader;
                  return static_cast<int>(th::hold_for_reading(main_s, &reader));
                }),
                static_cast<int>(th::LockTry::kBusy));
    }
    {
      std::unique_ptr<th::ProcessLock> reading;
      ASSERT_EQ(th::hold_for_reading(main_s, &reading), th::LockTry::kTaken);
      EXPECT_EQ(in_other_process([&] {
                  std::unique_ptr<th::ProcessLock> writer;
                  return static_cast<int>(th::hold_for_writing(main_s, &writer));
                }),
                static_cast<int>(th::LockTry::kBusy));
      EXPECT_EQ(in_other_process([&] {
                  std::unique_ptr<th::ProcessLock> reader;
                  return static_cast<int>(th::hold_for_reading(main_s, &reader));
                }),
                static_cast<int>(th::LockTry::kTaken));
    }
    EXPECT_TRUE(k.still()) << "the lock file was changed";
    fs::remove_all(lock, ec);
  }
  th::set_sleep_for_testing(nullptr);
  std::error_code ec;
  fs::remove_all(place, ec);
}
#endif

#if !defined(_WIN32)
// Two processes that see the main file differently (here one may not read
// it: another user's file of mode 0600, as a child process run as
// "nobody" under root finds it; its flushes save the copy) name one lock
// and take turns: while either holds it the other's writer finds it busy.
TEST_F(FileKindsTest, ProcessesThatSeeTheMainFileDifferentlyShareOneLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  const fs::path place = fs::path("/tmp") / (dir_.filename().string() + "_seen");
  fs::create_directories(place);
  fs::permissions(place, fs::perms::all);
  const fs::path main = place / "history.dat";
  write_file(main, saved_);
  fs::permissions(main, fs::perms::owner_read | fs::perms::owner_write);
  write_file(place / "history.dat.bak", saved_);
  fs::permissions(
      place / "history.dat.bak",
      fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
  const std::string main_s = main.string();
  const std::string name = th::history_lock_name(main_s);
  th::set_sleep_for_testing(&no_wait);
  {
    std::unique_ptr<th::ProcessLock> held;
    ASSERT_EQ(th::hold_for_writing(main_s, &held), th::LockTry::kTaken);
    EXPECT_EQ(in_other_process([&] {
                if (th::file_system().open_for_reading(main_s.c_str()) != nullptr) return 90;
                if (th::history_lock_name(main_s) != name) return 91;
                std::unique_ptr<th::ProcessLock> other;
                return static_cast<int>(th::hold_for_writing(main_s, &other));
              }),
              static_cast<int>(th::LockTry::kBusy));
  }
  // The other way round: the other process's writer holds the lock; this
  // one finds it busy.
  expect_busy_while_another_process_holds(main_s);
  th::set_sleep_for_testing(nullptr);
  std::error_code ec;
  fs::remove_all(place, ec);
}
#endif

#if defined(_WIN32)
// Windows: a folder in the lock file's place still leaves a lock that
// excludes every other writer (the named mutex; another thread stands for
// another process); a lock file another program holds open without
// sharing is busy, never "no lock": a flush waits the bound out and gives
// -3 without writing.
TEST_F(FileKindsTest, ALockFileThatCannotBeUsedStillExcludesEveryOtherWriter) {
  const std::string main = main_path().string();
  const std::string lock = th::history_lock_name(main);
  std::error_code ec;
  fs::remove(lock, ec);  // the fixture's flush made one
  fs::create_directory(lock);
  {
    std::unique_ptr<th::ProcessLock> held;
    ASSERT_EQ(th::hold_for_writing(main, &held), th::LockTry::kTaken);
    th::LockTry other = th::LockTry::kTaken;
    std::thread([&] {
      std::unique_ptr<th::ProcessLock> second;
      other = th::real_file_system().try_lock(lock.c_str(), &second);
    }).join();
    EXPECT_EQ(other, th::LockTry::kBusy);
    // A reader there holds the writers' mutex: it waits for the writer...
    th::LockTry reader = th::LockTry::kTaken;
    std::thread([&] {
      std::unique_ptr<th::ProcessLock> hold;
      reader = th::real_file_system().try_lock_shared(lock.c_str(), &hold);
    }).join();
    EXPECT_EQ(reader, th::LockTry::kBusy);
  }
  {
    // ...and the writer for the reader.
    std::unique_ptr<th::ProcessLock> reading;
    ASSERT_EQ(th::real_file_system().try_lock_shared(lock.c_str(), &reading), th::LockTry::kTaken);
    th::LockTry writer = th::LockTry::kTaken;
    std::thread([&] {
      std::unique_ptr<th::ProcessLock> hold;
      writer = th::real_file_system().try_lock(lock.c_str(), &hold);
    }).join();
    EXPECT_EQ(writer, th::LockTry::kBusy);
  }
  EXPECT_TRUE(fs::is_directory(lock));
  fs::remove(lock);
  write_file(main_path(), saved_);
  write_file(copy_path(), saved_);
  write_file(lock, Bytes{});
  const HANDLE unshared = CreateFileA(lock.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(unshared, INVALID_HANDLE_VALUE);
  std::unique_ptr<th::ProcessLock> held;
  EXPECT_EQ(th::real_file_system().try_lock(lock.c_str(), &held), th::LockTry::kBusy);
  ASSERT_EQ(init_at(main_path()), 0);
  add_an_item();
  th::set_sleep_for_testing(&count_sleep);
  g_slept_ms = 0;
  g_sleeps = 0;
  g_release_after = 0;
  EXPECT_EQ(::flush_to_disk(), -3);
  EXPECT_EQ(g_slept_ms, th::kProcessLockWaitMs);
  th::set_sleep_for_testing(nullptr);
  EXPECT_EQ(read_file(main_path()), saved_);
  CloseHandle(unshared);
  EXPECT_EQ(::flush_to_disk(), 0);
  EXPECT_EQ(read_file(main_path()), full_save());
}
#endif

// Nothing of the library holds the history's folder between flushes or
// after uninit: a host (on Windows too) may rename its folder while the
// session is open, remove it with everything in it (the lock file
// included) between two flushes, and after uninit, with no step beyond
// uninit.
TEST_F(FileKindsTest, AHostsFolderCanBeRenamedAndRemovedBetweenFlushesAndAfterUninit) {
  const fs::path folder = dir_ / "host";
  const fs::path moved = dir_ / "host-moved";
  const fs::path main = folder / "history.dat";
  for (bool end_first : {false, true}) {
    SCOPED_TRACE(end_first ? "after uninit" : "between flushes");
    fs::create_directory(folder);
    write_file(main, saved_);
    write_file(folder / "history.dat.bak", saved_);
    ASSERT_EQ(init_at(main), 0);
    add_an_item();
    ASSERT_EQ(::flush_to_disk(), 0);
    ASSERT_TRUE(fs::exists(main.string() + ".lock"));
    std::error_code ec;
    fs::rename(folder, moved, ec);
    EXPECT_FALSE(ec) << "renamed: " << ec.message();
    fs::rename(moved, folder, ec);
    EXPECT_FALSE(ec) << ec.message();
    if (end_first) ::uninit();
    fs::remove_all(folder, ec);
    EXPECT_FALSE(ec) << "removed: " << ec.message();
    EXPECT_FALSE(fs::exists(folder));
    ::uninit();
  }
}

// uninit never waits on another process: a flush in another thread that
// waits for a foreign holder of the lock gives -3 at its next step once
// uninit begins, and uninit returns, while the holder never lets go. The
// waits are the test's: the flush's second wait holds until uninit has
// begun, so that uninit meets the flush mid-wait.
std::atomic<int> g_waits{0};
std::atomic<bool> g_uninit_called{false};
std::atomic<int> g_waits_after_uninit{0};
void wait_for_uninit(uint32_t) {
  if (g_uninit_called.load()) {
    ++g_waits_after_uninit;
    return;
  }
  if (++g_waits < 2) return;
  while (!g_uninit_called.load()) std::this_thread::yield();
  // uninit has been called; it cuts the waits before it takes the flush's
  // lock, which this wait's flush holds.
  while (!th::lock_waits_cut()) std::this_thread::yield();
}

TEST_F(FileKindsTest, UninitDoesNotWaitForAFlushWaitingOnAnotherProcess) {
  write_file(main_path(), saved_);
  write_file(copy_path(), saved_);
  ASSERT_EQ(init_at(main_path()), 0);
  add_an_item();
  const std::string lock = th::history_lock_name(main_path().string());
  std::unique_ptr<th::ProcessLock> foreign;
  ASSERT_EQ(th::real_file_system().try_lock(lock.c_str(), &foreign), th::LockTry::kTaken);
  th::set_sleep_for_testing(&wait_for_uninit);
  std::atomic<int32_t> result{1};
  std::thread flusher([&] { result = ::flush_to_disk(); });
  while (g_waits.load() < 2) std::this_thread::yield();
  g_uninit_called = true;
  ::uninit();
  flusher.join();
  th::set_sleep_for_testing(nullptr);
  EXPECT_EQ(result.load(), -3);
  EXPECT_EQ(g_waits_after_uninit.load(), 0) << "the flush waited on after uninit began";
  EXPECT_EQ(read_file(main_path()), saved_);
  EXPECT_NE(foreign, nullptr);
}

}  // namespace
