// The reason a failed flush_to_disk (-3) or init (-4) leaves in errno
// (POSIX) or the thread's last error (Windows): one case for each row of
// doc/api.md's "Why a call failed", through the fault file system where a
// real disk cannot be made to fail on demand and on the real file system
// where it can.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "file_bytes.h"
#include "history_builder.h"
#include "historyfile/history_lock.h"
#include "platform/failure.h"
#include "taskhistory.h"
#include "temp_folder.h"
#include "test_fs.h"
#include "test_hooks/allocation.h"
#include "test_hooks/clock.h"
#include "test_hooks/file_system.h"

namespace {

namespace fs = std::filesystem;
using th::Failure;
using th::Reason;
using th_test::TestFs;

// A value that no call of the library leaves: put in place before each
// call, so that a call that sets nothing shows.
constexpr uint32_t kPlanted = 0x7EAD;

#if defined(_WIN32)
void plant() { SetLastError(kPlanted); }
uint32_t left_code() { return GetLastError(); }
// The code of the system the test runs on.
constexpr uint32_t code(uint32_t /*posix*/, uint32_t windows) { return windows; }
#else
void plant() { errno = static_cast<int>(kPlanted); }
uint32_t left_code() { return static_cast<uint32_t>(errno); }
constexpr uint32_t code(uint32_t posix, uint32_t /*windows*/) { return posix; }
#endif

// Windows codes by number, so that the table below reads alike on both
// systems (winerror.h names them).
constexpr uint32_t kWinFileNotFound = 2;       // ERROR_FILE_NOT_FOUND
constexpr uint32_t kWinPathNotFound = 3;       // ERROR_PATH_NOT_FOUND
constexpr uint32_t kWinAccessDenied = 5;       // ERROR_ACCESS_DENIED
constexpr uint32_t kWinInvalidHandle = 6;      // ERROR_INVALID_HANDLE
constexpr uint32_t kWinNotEnoughMemory = 8;    // ERROR_NOT_ENOUGH_MEMORY
constexpr uint32_t kWinGenFailure = 31;        // ERROR_GEN_FAILURE
constexpr uint32_t kWinDiskFull = 112;         // ERROR_DISK_FULL
constexpr uint32_t kWinWaitTimeout = 258;      // WAIT_TIMEOUT
constexpr uint32_t kWinFilenameTooLong = 206;  // ERROR_FILENAME_EXCED_RANGE
constexpr uint32_t kWinDirectory = 267;        // ERROR_DIRECTORY
constexpr uint32_t kWinFileCorrupt = 1392;     // ERROR_FILE_CORRUPT

int32_t init_at(const std::string& path) {
  return ::init(path.c_str(), static_cast<uint32_t>(path.size()));
}

// A change that a flush must write: two more nodes below the root.
bool change_tree() {
  history_builder::Built b;
  return history_builder::grow(2, "changed", 5, &b);
}

class FailureReasons : public ::testing::Test {
 protected:
  void TearDown() override {
    th::set_alloc_failure(0, false);
    th::set_sleep_for_testing(nullptr);
    ::uninit();
  }
  // A fault disk that holds a saved history in "h" and "h.bak".
  static TestFs saved_disk() {
    TestFs disk;
    th_test::UseFs use(disk);
    history_builder::Built b;
    EXPECT_TRUE(history_builder::saved_history(30, "r", 10, &b));
    ::uninit();
    return disk;
  }
};

// Each way a save of both files fails on the fault disk: the flush gives
// -3 and leaves the reason's code, or the system's own where the failing
// call gave one.
TEST_F(FailureReasons, AFailedFlushLeavesTheReasonOfTheFileThatFailed) {
  const TestFs saved = saved_disk();
  struct Case {
    const char* what;
    void (*arrange)(TestFs&);
    uint32_t expected;
  } cases[] = {
      {"no space",
       [](TestFs& d) {
         d.fail(th_test::kWrite, 1, true, Failure{Reason::kNoSpace, 0});
       },
       code(ENOSPC, kWinDiskFull)},
      {"the system's own code",
       [](TestFs& d) {
         d.fail(th_test::kCommit, 1, true, Failure{Reason::kOther, 71});
       },
       71},
      {"no memory",
       [](TestFs& d) {
         d.fail(th_test::kOpen, 1, true, Failure{Reason::kNoMemory, 0});
       },
       code(ENOMEM, kWinNotEnoughMemory)},
      {"read-only files in a read-only folder",
       [](TestFs& d) {
         d.set_unwritable("h");
         d.set_unwritable("h.bak");
         d.set_folder_closed();
       },
       code(EACCES, kWinAccessDenied)},
      {"no regular files",
       [](TestFs& d) {
         d.set_special("h");
         d.set_special("h.bak");
       },
       code(EISDIR, kWinDirectory)},
      {"a dead disk", [](TestFs& d) { d.crash_at(1); }, code(EIO, kWinGenFailure)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestFs disk = saved;
    th_test::UseFs use(disk);
    ASSERT_EQ(::init("h", 1), 0);
    ASSERT_TRUE(change_tree());
    c.arrange(disk);
    plant();
    EXPECT_EQ(::flush_to_disk(), -3);
    EXPECT_EQ(left_code(), c.expected);
    ::uninit();
  }
}

// The first file that fails tells, also when the second fails otherwise.
TEST_F(FailureReasons, TheFirstFileThatFailsTellsWhy) {
  TestFs disk = saved_disk();
  th_test::UseFs use(disk);
  ASSERT_EQ(::init("h", 1), 0);
  ASSERT_TRUE(change_tree());
  disk.set_special("h.bak");  // saved first: the copy, since the main file loaded
  disk.fail(th_test::kWrite, 1, true, Failure{Reason::kNoSpace, 0});
  plant();
  EXPECT_EQ(::flush_to_disk(), -3);
  EXPECT_EQ(left_code(), code(EISDIR, kWinDirectory));
}

// Another process holds the history's lock past the bound (here the test,
// through a hold of its own; the waits are the test's and take no time).
TEST_F(FailureReasons, TheLocksBoundGivesATimeOut) {
  th_test::TempFolder dir("reason_lock_");
  const std::string main = dir.file("history.dat");
  ASSERT_EQ(init_at(main), -4);
  ASSERT_TRUE(change_tree());
  ASSERT_EQ(::flush_to_disk(), 0);
  ASSERT_TRUE(change_tree());
  std::unique_ptr<th::ProcessLock> other;
  ASSERT_EQ(th::real_file_system().try_lock((main + ".lock").c_str(), &other), th::LockTry::kTaken);
  static uint32_t waited;
  waited = 0;
  th::set_sleep_for_testing([](uint32_t ms) { waited += ms; });
  const th_test::Bytes before = th_test::read_file(main);
  plant();
  EXPECT_EQ(::flush_to_disk(), -3);
  EXPECT_EQ(left_code(), code(ETIMEDOUT, kWinWaitTimeout));
  EXPECT_GE(waited, th::kProcessLockWaitMs);
  EXPECT_EQ(th_test::read_file(main), before);
  other.reset();
  EXPECT_EQ(::flush_to_disk(), 0);
}

// The rows that the real file system gives on every system: each init's
// -4 and the flush's -3 after it.
TEST_F(FailureReasons, InitAndFlushOnTheRealFileSystemLeaveTheSystemsCodes) {
  th_test::TempFolder dir("reason_real_");
  const std::string main = dir.file("history.dat");
  struct Case {
    const char* what;
    std::string path;
    void (*arrange)(const std::string& main);
    uint32_t init_code;
    uint32_t flush_code;  // 0: the flush saves
  } cases[] = {
      {"no history yet", main, [](const std::string&) {}, code(ENOENT, kWinFileNotFound), 0},
      {"damaged files", main,
       [](const std::string& m) {
         const th_test::Bytes junk(100, 'x');
         EXPECT_TRUE(th_test::write_file(m, junk));
         EXPECT_TRUE(th_test::write_file(m + ".bak", junk));
       },
       code(EBADMSG, kWinFileCorrupt), 0},
      {"folders where the files go", main,
       [](const std::string& m) {
         fs::create_directory(m);
         fs::create_directory(m + ".bak");
       },
       code(EISDIR, kWinDirectory), code(EISDIR, kWinDirectory)},
      {"a folder that is not there", dir.file("none") + "/history.dat", [](const std::string&) {},
       code(ENOENT, kWinPathNotFound), code(ENOENT, kWinPathNotFound)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange(c.path);
    plant();
    EXPECT_EQ(init_at(c.path), -4);
    EXPECT_EQ(left_code(), c.init_code);
    ASSERT_TRUE(change_tree());
    plant();
    const int32_t flushed = ::flush_to_disk();
    EXPECT_EQ(flushed, c.flush_code == 0 ? 0 : -3);
    if (c.flush_code != 0) {
      EXPECT_EQ(left_code(), c.flush_code);
    }
    ::uninit();
    std::error_code ec;
    fs::remove_all(c.path, ec);
    fs::remove_all(c.path + ".bak", ec);
  }
}

// A path that does not fit (1025 bytes), and a flush without a store.
TEST_F(FailureReasons, ABadPathAndNoStore) {
  const std::string long_path(1025, 'p');
  plant();
  EXPECT_EQ(::init(long_path.c_str(), 1025), -4);
  EXPECT_EQ(left_code(), code(ENAMETOOLONG, kWinFilenameTooLong));
  plant();
  EXPECT_EQ(::flush_to_disk(), -3);
  EXPECT_EQ(left_code(), code(ENAMETOOLONG, kWinFilenameTooLong));
  ::uninit();
  plant();
  EXPECT_EQ(::flush_to_disk(), -3);
  EXPECT_EQ(left_code(), code(EBADF, kWinInvalidHandle));
}

// Memory runs out while init loads: neither file is taken in.
TEST_F(FailureReasons, InitWithoutMemoryForTheTreeLeavesNoMemory) {
  TestFs disk = saved_disk();
  th_test::UseFs use(disk);
  th::set_alloc_failure(1, true);
  plant();
  EXPECT_EQ(::init("h", 1), -4);
  th::set_alloc_failure(0, false);
  EXPECT_EQ(left_code(), code(ENOMEM, kWinNotEnoughMemory));
}

// The system's codes, each to its reason, the code kept.
TEST_F(FailureReasons, EachSystemCodeFindsItsReason) {
  struct Case {
    uint32_t code;
    Reason reason;
  } cases[] = {
#if defined(_WIN32)
    {kWinDiskFull, Reason::kNoSpace},
    {39, Reason::kNoSpace},  // ERROR_HANDLE_DISK_FULL
    {kWinAccessDenied, Reason::kNotWritable},
    {19, Reason::kNotWritable},  // ERROR_WRITE_PROTECT
    {32, Reason::kNotWritable},  // ERROR_SHARING_VIOLATION
    {kWinDirectory, Reason::kNotRegular},
    {kWinNotEnoughMemory, Reason::kNoMemory},
    {kWinFileNotFound, Reason::kMissing},
    {kWinPathNotFound, Reason::kBadPath},
    {123, Reason::kBadPath},  // ERROR_INVALID_NAME
    {kWinFilenameTooLong, Reason::kBadPath},
    {kWinGenFailure, Reason::kOther},
#else
    {ENOSPC, Reason::kNoSpace},
    {EDQUOT, Reason::kNoSpace},
    {EACCES, Reason::kNotWritable},
    {EPERM, Reason::kNotWritable},
    {EROFS, Reason::kNotWritable},
    {EISDIR, Reason::kNotRegular},
    {ENOMEM, Reason::kNoMemory},
    {ENOENT, Reason::kMissing},
    {ENOTDIR, Reason::kBadPath},
    {ENAMETOOLONG, Reason::kBadPath},
    {EIO, Reason::kOther},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const Failure f = th::failure_of_code(c.code);
    EXPECT_EQ(f.reason, c.reason);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(th::published_code(f), c.code);
  }
}

// Read-only files in a read-only folder on the real file system, for a
// user who may not write them: as root the session runs in a child
// process as "nobody", in a folder below /tmp that user can reach.
TEST_F(FailureReasons, ReadOnlyFilesOnTheRealFileSystemGiveADeniedAccess) {
#if defined(_WIN32)
  th_test::TempFolder dir("reason_readonly_");
  const fs::path place = dir.path();
#else
  const bool as_nobody = ::geteuid() == 0;
  const passwd* nobody = ::getpwnam("nobody");
  if (as_nobody && nobody == nullptr) GTEST_SKIP() << "no user nobody to run as";
  th_test::TempFolder base("reason_readonly_");
  const fs::path place =
      as_nobody ? fs::path("/tmp") / base.path().filename() : base.path() / "history";
  fs::create_directories(place);
  fs::permissions(place, fs::perms::all);
#endif
  const std::string main = (place / "history.dat").string();
  {
    ASSERT_EQ(init_at(main), -4);
    ASSERT_TRUE(change_tree());
    ASSERT_EQ(::flush_to_disk(), 0);
    ::uninit();
  }
  const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(main, read_only);
  fs::permissions(main + ".bak", read_only);
#if defined(_WIN32)
  if (std::FILE* probe = std::fopen(main.c_str(), "r+b")) {
    std::fclose(probe);
    fs::permissions(main, fs::perms::owner_all);
    fs::permissions(main + ".bak", fs::perms::owner_all);
    GTEST_SKIP() << "this user may write a read-only file";
  }
#else
  fs::permissions(
      place, read_only | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
#endif
  // 1: init did not load, 2: no change, 3: the flush saved, 4: the code.
  const auto session = [&main]() -> int {
    if (init_at(main) != 0) return 1;
    if (!change_tree()) return 2;
    plant();
    if (::flush_to_disk() != -3) return 3;
    return left_code() == code(EACCES, kWinAccessDenied) ? 0 : 4;
  };
  int failed = 0;
#if defined(_WIN32)
  failed = session();
  ::uninit();
  fs::permissions(main, fs::perms::owner_all);
  fs::permissions(main + ".bak", fs::perms::owner_all);
#else
  if (!as_nobody) {
    failed = session();
    ::uninit();
  } else {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
          ::setuid(nobody->pw_uid) != 0) {
        ::_exit(100);
      }
      ::_exit(session());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    failed = WEXITSTATUS(status);
  }
  fs::permissions(place, fs::perms::all);
  if (as_nobody) {
    std::error_code ec;
    fs::remove_all(place, ec);
  }
#endif
  EXPECT_EQ(failed, 0) << "1: init did not load, 2: no change, 3: the flush saved, 4: another code";
}

}  // namespace
