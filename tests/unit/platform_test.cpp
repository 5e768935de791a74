#include "platform/platform.h"
#include "test_hooks/clock.h"
#include "test_hooks/file_system.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_bytes.h"
#include "temp_folder.h"

namespace th {
namespace {

namespace fs = std::filesystem;

// ---- Lock ---------------------------------------------------------------------

TEST(RecursiveLock, ReentersAndHoldsOffAnotherThreadUntilFullyReleased) {
  RecursiveLock lock;
  std::vector<int> order;
  lock.lock();
  lock.lock();  // the holder takes it again without blocking
  std::thread other([&] {
    LockGuard guard(lock);
    order.push_back(2);
  });
  // Give the other thread every chance to run into the lock; it must wait
  // whether or not it got that far.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  order.push_back(1);
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  order.push_back(1);  // still held once
  lock.unlock();
  other.join();
  EXPECT_EQ(order, (std::vector<int>{1, 1, 2}));
}

TEST(RecursiveLock, SerialisesUnprotectedUpdatesFromManyThreads) {
  RecursiveLock lock;
  long counter = 0;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        LockGuard outer(lock);
        LockGuard inner(lock);
        counter = counter + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

// ---- Atomics ------------------------------------------------------------------

// Debug builds check a lock's hold where a function expects it held: held
// once or twice by this thread passes, released or held by another thread
// stops the program. Release builds check nothing.
TEST(RecursiveLock, AssertHeldStopsTheProgramWithoutTheLockInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "release build: assert_held checks nothing";
#else
  RecursiveLock lock;
  lock.lock();
  lock.lock();
  lock.assert_held();
  lock.unlock();
  lock.assert_held();
  std::thread other([&lock] { EXPECT_DEATH(lock.assert_held(), ""); });
  other.join();
  lock.unlock();
  EXPECT_DEATH(lock.assert_held(), "");
#endif
}

TEST(Atomics, ReturnTheNewValue) {
  int32_t v = 0;
  EXPECT_EQ(atomic_increment(&v), 1);
  EXPECT_EQ(atomic_increment(&v), 2);
  EXPECT_EQ(atomic_decrement(&v), 1);
  EXPECT_EQ(atomic_decrement(&v), 0);
  EXPECT_EQ(atomic_decrement(&v), -1);
  EXPECT_EQ(v, -1);
}

// Every concurrent increment sees a value of its own: 1..N, each once.
TEST(Atomics, ConcurrentIncrementsSeeEveryValueOnce) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 10000;
  int32_t counter = 0;
  int32_t down = kThreads * kRounds;
  std::vector<std::vector<int32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        seen[t].push_back(atomic_increment(&counter));
        atomic_decrement(&down);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<int32_t> all;
  for (const auto& s : seen) all.insert(s.begin(), s.end());
  EXPECT_EQ(counter, kThreads * kRounds);
  EXPECT_EQ(down, 0);
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kRounds));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kRounds);
}

// ---- Clock ----------------------------------------------------------------------

UtcTime fixed_time() { return UtcTime{2107, 12, 31, 23, 59, 58, 5}; }

// Seconds since 1970 of a UTC date (days from the civil calendar).
int64_t seconds_of(const UtcTime& t) {
  const int y = t.year - (t.month <= 2 ? 1 : 0);
  const int era = y / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (t.month + (t.month > 2 ? -3 : 9)) + 2) / 5 + t.day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = int64_t{era} * 146097 + doe - 719468;
  return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

TEST(Clock, TestClockReplacesTheRealOneUntilReset) {
  set_clock_for_testing(&fixed_time);
  const UtcTime t = utc_now();
  set_clock_for_testing(nullptr);
  EXPECT_EQ(t.year, 2107);
  EXPECT_EQ(t.month, 12);
  EXPECT_EQ(t.day, 31);
  EXPECT_EQ(t.second, 58);
  EXPECT_EQ(t.millisecond, 5);
  EXPECT_NE(utc_now().year, 2107);
}

// The real clock gives a calendar date (1-based month, full year) that is
// the same instant as the C library's time().
TEST(Clock, RealClockAgreesWithEpochSeconds) {
  const uint64_t before = epoch_seconds();
  const UtcTime t = utc_now();
  const uint64_t after = epoch_seconds();
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
  EXPECT_GE(t.millisecond, 0);
  EXPECT_LE(t.millisecond, 999);
  const int64_t s = seconds_of(t);
  EXPECT_GE(s + 1, static_cast<int64_t>(before));
  EXPECT_LE(s, static_cast<int64_t>(after) + 1);
}

// ---- Files ------------------------------------------------------------------------

// A fresh folder of this test's own, removed afterwards.
class FileTest : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return dir_.file(name); }

  th_test::TempFolder dir_{"th_platform_"};
};

std::string read_all(File& f) {
  std::string out(64, '\0');
  out.resize(f.read(&out[0], out.size()));
  return out;
}

TEST_F(FileTest, CreateWriteSeekReadAndReopen) {
  const std::string p = path("history.dat");
  auto f = real_file_system().create_committed(p.c_str());
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->write("hello world", 11));
  ASSERT_TRUE(f->seek(6));
  char buf[5] = {};
  ASSERT_EQ(f->read(buf, 5), 5u);
  EXPECT_EQ(std::string(buf, 5), "world");
  ASSERT_TRUE(f->write("!", 1));  // a write right after a read
  uint64_t n = 0;
  ASSERT_TRUE(f->size(&n));
  EXPECT_EQ(n, 12u);
  ASSERT_TRUE(f->seek(0));
  ASSERT_TRUE(f->write("HELLO", 5));
  EXPECT_TRUE(f->flush_commit());
  EXPECT_TRUE(f->close());

  auto g = real_file_system().open_for_update(p.c_str());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(read_all(*g), "HELLO world!");
  ASSERT_TRUE(g->seek(11));
  ASSERT_TRUE(g->write("?", 1));
  EXPECT_TRUE(g->flush_commit());
  EXPECT_TRUE(g->close());
  EXPECT_EQ(fs::file_size(p), 12u);
}

TEST_F(FileTest, SizeKeepsThePosition) {
  auto f = real_file_system().create_committed(path("a").c_str());
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->write("0123456789", 10));
  ASSERT_TRUE(f->seek(3));
  uint64_t n = 0;
  ASSERT_TRUE(f->size(&n));
  EXPECT_EQ(n, 10u);
  char c = 0;
  ASSERT_EQ(f->read(&c, 1), 1u);
  EXPECT_EQ(c, '3');
  EXPECT_EQ(f->read(&c, 0), 0u);
}

TEST_F(FileTest, CreateTruncatesAnExistingFile) {
  const std::string p = path("a");
  {
    auto f = real_file_system().create_committed(p.c_str());
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->write("old contents", 12));
  }  // the destructor closes
  auto f = real_file_system().create_committed(p.c_str());
  ASSERT_NE(f, nullptr);
  uint64_t n = 99;
  ASSERT_TRUE(f->size(&n));
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(f->flush_commit());
  EXPECT_TRUE(f->close());
  EXPECT_FALSE(f->close());  // closed already
  EXPECT_FALSE(f->write("x", 1));
}

TEST_F(FileTest, OpeningFailsWhereThereIsNoFileToUse) {
  fs::create_directories(dir_.path() / "folder");
  FileSystem& real = real_file_system();
  EXPECT_EQ(real.open_for_update(path("missing").c_str()), nullptr);
  EXPECT_EQ(real.open_for_update(path("folder").c_str()), nullptr);
  EXPECT_EQ(real.create_committed(path("folder").c_str()), nullptr);
  EXPECT_EQ(real.create_committed(path("no_such_folder/history.dat").c_str()), nullptr);
}

// In place: an existing file keeps its bytes until they are written over
// and is cut to its new length; a missing one is created; a stamp tells a
// file that changed from one that did not.
TEST_F(FileTest, InPlaceOpenWritesOverAndCuts) {
  const std::string p = path("h");
  FileSystem& real = real_file_system();
  {
    auto f = real.create_committed(p.c_str());
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->write("0123456789", 10));
    ASSERT_TRUE(f->close());
  }
  FileStamp before;
  ASSERT_TRUE(real.stamp(p.c_str(), &before));
  EXPECT_TRUE(before.exists && before.regular);
  EXPECT_EQ(before.size, 10u);
  auto f = real.open_committed(p.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(read_all(*f), "0123456789");
  ASSERT_TRUE(f->seek(2));
  ASSERT_TRUE(f->write("ab", 2));
  ASSERT_TRUE(f->truncate(6));
  f->start_writeback();
  ASSERT_TRUE(f->seek(0));
  EXPECT_EQ(read_all(*f), "01ab45");
  EXPECT_TRUE(f->flush_commit());
  EXPECT_TRUE(f->close());
  FileStamp after;
  ASSERT_TRUE(real.stamp(p.c_str(), &after));
  EXPECT_EQ(after.size, 6u);
  EXPECT_EQ(after.index, before.index);
  EXPECT_FALSE(same_file_state(before, after));
  FileStamp again;
  ASSERT_TRUE(real.stamp(p.c_str(), &again));
  EXPECT_TRUE(same_file_state(after, again));

  auto g = real.open_committed(path("new").c_str());
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(g->flush_commit());
  EXPECT_TRUE(g->close());
  FileStamp made;
  ASSERT_TRUE(real.stamp(path("new").c_str(), &made));
  EXPECT_TRUE(made.exists);
  EXPECT_EQ(made.size, 0u);
  FileStamp none;
  ASSERT_TRUE(real.stamp(path("missing").c_str(), &none));
  EXPECT_FALSE(none.exists);
}

// A stamp's identity: two names of one file (a hard link) give the same,
// two files alike in length and bytes do not, and a file replaced under its
// name is told from the one before it.
TEST_F(FileTest, AStampTellsOneFileByTwoNamesFromTwoFilesAndAReplacedOne) {
  FileSystem& real = real_file_system();
  for (const char* name : {"a", "b"}) {
    auto f = real.create_committed(path(name).c_str());
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->write("same", 4));
    ASSERT_TRUE(f->close());
  }
  ASSERT_TRUE(real.link(path("a").c_str(), path("a2").c_str()));
  FileStamp a, a2, b;
  ASSERT_TRUE(real.stamp(path("a").c_str(), &a));
  ASSERT_TRUE(real.stamp(path("a2").c_str(), &a2));
  ASSERT_TRUE(real.stamp(path("b").c_str(), &b));
  EXPECT_TRUE(a.regular && a2.regular && b.regular);
  EXPECT_EQ(a.size, 4u);
  EXPECT_EQ(b.size, 4u);
  EXPECT_TRUE(a.volume == a2.volume && a.index == a2.index);
  EXPECT_FALSE(a.volume == b.volume && a.index == b.index);
  ASSERT_TRUE(real.replace(path("b").c_str(), path("a2").c_str()));
  FileStamp replaced;
  ASSERT_TRUE(real.stamp(path("a2").c_str(), &replaced));
  EXPECT_TRUE(replaced.volume == b.volume && replaced.index == b.index);
  EXPECT_FALSE(same_file_state(replaced, a));
}

// One look at a path gives what a stamp gives and, for a regular file, its
// first bytes (as many as it has, up to those asked for); nothing is read
// from a missing path or from what is no regular file.
TEST_F(FileTest, ALookGivesTheStampAndTheFirstBytesOfARegularFileOnly) {
  FileSystem& real = real_file_system();
  {
    auto f = real.create_committed(path("h").c_str());
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->write("0123456789", 10));
    ASSERT_TRUE(f->close());
  }
  fs::create_directories(dir_.path() / "folder");
  struct Case {
    std::string path;
    size_t asked;
    std::string head;  // what the look reads
  } cases[] = {
    {path("h"), 4, "0123"},
    {path("h"), 64, "0123456789"},
    {path("missing"), 4, ""},
    {path("folder"), 4, ""},
#if !defined(_WIN32)
    {path("fifo"), 4, ""},  // not opened: no wait for a writer
#endif
  };
#if !defined(_WIN32)
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.asked));
    FileStamp stamped, looked;
    ASSERT_TRUE(real.stamp(c.path.c_str(), &stamped));
    char head[64];
    std::memset(head, '#', sizeof head);
    size_t got = 99;
    ASSERT_TRUE(real.look(c.path.c_str(), &looked, head, c.asked, &got));
    EXPECT_TRUE(same_file_state(looked, stamped));
    EXPECT_EQ(std::string(head, got), c.head);
    EXPECT_EQ(head[got], '#');  // nothing written past what was read
  }
}

// A lock file kept open between holds: each hold is a lock of the file,
// released when the hold ends, the file staying open for the next; while
// a hold is out, the same LockFile and an open of the file of its own (as
// another process makes) find it busy.
TEST_F(FileTest, AKeptLockFileLocksAndReleasesTheSameFileHoldAfterHold) {
  FileSystem& real = real_file_system();
  const std::string name = path("h.lock");
  std::unique_ptr<LockFile> kept = real.keep_lock_file();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::unique_ptr<ProcessLock> hold, again, other;
    ASSERT_EQ(kept->try_lock(name.c_str(), &hold), LockTry::kTaken);
    EXPECT_TRUE(fs::exists(name));
    EXPECT_EQ(kept->try_lock(name.c_str(), &again), LockTry::kBusy);
    EXPECT_EQ(real.try_lock(name.c_str(), &other), LockTry::kBusy);
    hold.reset();
    ASSERT_EQ(real.try_lock(name.c_str(), &other), LockTry::kTaken);
    EXPECT_EQ(kept->try_lock(name.c_str(), &again), LockTry::kBusy);
    other.reset();
  }
  // A hold outlives its LockFile and still releases the lock; then the
  // file is closed, and can be removed.
  std::unique_ptr<ProcessLock> hold, other;
  ASSERT_EQ(kept->try_lock(name.c_str(), &hold), LockTry::kTaken);
  kept.reset();
  EXPECT_EQ(real.try_lock(name.c_str(), &other), LockTry::kBusy);
  hold.reset();
  ASSERT_EQ(real.try_lock(name.c_str(), &other), LockTry::kTaken);
  other.reset();
  EXPECT_TRUE(fs::remove(name));
}

// Another process removes the lock file between two holds, or renames
// another file over it. Where the kept file lets that happen (POSIX), the
// next hold is on the file the name leads to now, never on the one that
// lost its name, so that two holders never both believe they hold the
// lock; where it does not (Windows), the name still leads to the kept file.
TEST_F(FileTest, AKeptLockFileRemovedOrReplacedUnderItsNameIsNeverHeldTwice) {
  FileSystem& real = real_file_system();
  const std::string name = path("h.lock");
  const std::string stranger = path("stranger");
  enum Way { kRemoved, kReplaced };
  for (Way way : {kRemoved, kReplaced}) {
    SCOPED_TRACE(way == kRemoved ? "removed" : "replaced");
    std::unique_ptr<LockFile> kept = real.keep_lock_file();
    std::unique_ptr<ProcessLock> hold, other;
    ASSERT_EQ(kept->try_lock(name.c_str(), &hold), LockTry::kTaken);
    hold.reset();
    std::error_code ec;
    if (way == kRemoved) {
      fs::remove(name, ec);
    } else {
      th_test::write_file(stranger, th_test::Bytes{1});
      fs::rename(stranger, name, ec);
    }
#if defined(_WIN32)
    EXPECT_TRUE(ec) << "the kept lock file shares no delete access";
#else
    EXPECT_FALSE(ec) << ec.message();
#endif
    ASSERT_EQ(kept->try_lock(name.c_str(), &hold), LockTry::kTaken);
    EXPECT_TRUE(fs::exists(name));
    EXPECT_EQ(real.try_lock(name.c_str(), &other), LockTry::kBusy);
    hold.reset();
    ASSERT_EQ(real.try_lock(name.c_str(), &other), LockTry::kTaken);
    std::unique_ptr<ProcessLock> again;
    EXPECT_EQ(kept->try_lock(name.c_str(), &again), LockTry::kBusy);
    other.reset();
    kept.reset();
    fs::remove(stranger, ec);
    EXPECT_TRUE(fs::remove(name));
  }
}

// Shared holds of a lock file, as readers of a history take them: any
// number coexist; none is had while the exclusive lock is held (through a
// lock file kept open, as a flush holds it, or an open of its own), and
// the exclusive lock is not had while one is out. Every hold here has a
// handle of its own, as another process's has.
TEST_F(FileTest, SharedHoldsCoexistAndExcludeTheExclusiveLockBothWays) {
  FileSystem& real = real_file_system();
  const std::string name = path("h.lock");
  std::unique_ptr<LockFile> kept = real.keep_lock_file();
  std::unique_ptr<ProcessLock> writer;
  ASSERT_EQ(kept->try_lock(name.c_str(), &writer), LockTry::kTaken);  // makes the file
  {
    SCOPED_TRACE("the exclusive lock held");
    std::unique_ptr<ProcessLock> reader;
    EXPECT_EQ(real.try_lock_shared(name.c_str(), &reader), LockTry::kBusy);
    EXPECT_EQ(reader, nullptr);
    writer.reset();  // the kept file stays open
    ASSERT_EQ(real.try_lock(name.c_str(), &writer), LockTry::kTaken);
    EXPECT_EQ(real.try_lock_shared(name.c_str(), &reader), LockTry::kBusy);
    writer.reset();
  }
  {
    SCOPED_TRACE("shared holds out, beside the kept lock file");
    std::unique_ptr<ProcessLock> first, second;
    ASSERT_EQ(real.try_lock_shared(name.c_str(), &first), LockTry::kTaken);
    ASSERT_EQ(real.try_lock_shared(name.c_str(), &second), LockTry::kTaken);
    EXPECT_EQ(kept->try_lock(name.c_str(), &writer), LockTry::kBusy);
    EXPECT_EQ(real.try_lock(name.c_str(), &writer), LockTry::kBusy);
    first.reset();
    EXPECT_EQ(kept->try_lock(name.c_str(), &writer), LockTry::kBusy);
    second.reset();
    ASSERT_EQ(kept->try_lock(name.c_str(), &writer), LockTry::kTaken);
    writer.reset();
  }
  {
    SCOPED_TRACE("a shared hold out before the lock file is kept open");
    kept = real.keep_lock_file();
    std::unique_ptr<ProcessLock> reader;
    ASSERT_EQ(real.try_lock_shared(name.c_str(), &reader), LockTry::kTaken);
    EXPECT_EQ(kept->try_lock(name.c_str(), &writer), LockTry::kBusy);
    reader.reset();
    ASSERT_EQ(kept->try_lock(name.c_str(), &writer), LockTry::kTaken);
    writer.reset();
  }
  kept.reset();
  EXPECT_TRUE(fs::remove(name));
}

// A reader makes no file: a lock file that is missing, or a folder in its
// place, gives kUnavailable and leaves the folder as it was; so does a
// file system that has no locks (the default, which tests' file systems
// keep).
TEST_F(FileTest, ASharedHoldOfAMissingLockFileIsUnavailableAndMakesNone) {
  FileSystem& real = real_file_system();
  const std::string missing = path("h.lock");
  const std::string folder = path("folder.lock");
  fs::create_directory(folder);
  std::unique_ptr<ProcessLock> reader;
  EXPECT_EQ(real.try_lock_shared(missing.c_str(), &reader), LockTry::kUnavailable);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(real.try_lock_shared(folder.c_str(), &reader), LockTry::kUnavailable);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(reader, nullptr);
  std::unique_ptr<ProcessLock> writer;
  ASSERT_EQ(real.try_lock(missing.c_str(), &writer), LockTry::kTaken);
  writer.reset();
  class NoLocks : public FileSystem {
   public:
    std::unique_ptr<File> open_for_reading(const char*) override { return nullptr; }
    std::unique_ptr<File> open_for_update(const char*) override { return nullptr; }
    std::unique_ptr<File> create_committed(const char*) override { return nullptr; }
    std::unique_ptr<File> open_committed(const char*) override { return nullptr; }
    bool stamp(const char*, FileStamp*) override { return false; }
    bool replace(const char*, const char*) override { return false; }
    bool remove(const char*) override { return false; }
  } none;
  EXPECT_EQ(none.try_lock_shared(missing.c_str(), &reader), LockTry::kUnavailable);
  EXPECT_EQ(real.try_lock_shared(missing.c_str(), &reader), LockTry::kTaken);
}

TEST_F(FileTest, ReplaceAndRemove) {
  FileSystem& real = real_file_system();
  for (const char* name : {"a", "b"}) {
    auto f = real.create_committed(path(name).c_str());
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->write(name, 1));
    ASSERT_TRUE(f->close());
  }
  ASSERT_TRUE(real.replace(path("a").c_str(), path("b").c_str()));
  EXPECT_FALSE(fs::exists(path("a")));
  auto g = real.open_for_reading(path("b").c_str());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(read_all(*g), "a");
  EXPECT_FALSE(g->write("x", 1));  // opened for reading only
  g.reset();
  EXPECT_FALSE(real.replace(path("a").c_str(), path("b").c_str()));
  EXPECT_TRUE(real.remove(path("b").c_str()));
  EXPECT_FALSE(real.remove(path("b").c_str()));
}

// A folder in place of the file is not opened for an in-place save.
TEST_F(FileTest, InPlaceOpenRefusesWhatIsNoRegularFile) {
  fs::create_directories(dir_.path() / "folder");
  FileSystem& real = real_file_system();
  EXPECT_EQ(real.open_committed(path("folder").c_str()), nullptr);
  FileStamp st;
  ASSERT_TRUE(real.stamp(path("folder").c_str(), &st));
  EXPECT_TRUE(st.exists);
  EXPECT_FALSE(st.regular);
  EXPECT_EQ(real.open_committed(path("no_such_folder/h").c_str()), nullptr);
#if !defined(_WIN32)
  // A FIFO is refused without waiting for a reader; a device is refused.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(real.open_committed(path("fifo").c_str()), nullptr);
  ASSERT_TRUE(real.stamp("/dev/full", &st));
  EXPECT_FALSE(st.regular);
  EXPECT_EQ(real.open_committed("/dev/full"), nullptr);
#endif
}

#if !defined(_WIN32)
// Opening for loading or for a patch never waits on a FIFO for a peer, and
// refuses whatever is no regular file.
TEST_F(FileTest, OpensForReadingAndUpdateRefuseWhatIsNoRegularFile) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_directories(dir_.path() / "folder");
  FileSystem& real = real_file_system();
  for (const std::string& p : {path("fifo"), path("folder"), std::string("/dev/null")}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(real.open_for_reading(p.c_str()), nullptr);
    EXPECT_EQ(real.open_for_update(p.c_str()), nullptr);
  }
}
#endif

class NoFiles : public FileSystem {
 public:
  std::unique_ptr<File> open_for_reading(const char*) override { return nullptr; }
  std::unique_ptr<File> open_for_update(const char*) override { return nullptr; }
  std::unique_ptr<File> create_committed(const char*) override { return nullptr; }
  std::unique_ptr<File> open_committed(const char*) override { return nullptr; }
  bool stamp(const char*, FileStamp*) override { return false; }
  bool replace(const char*, const char*) override { return false; }
  bool remove(const char*) override { return false; }
};

TEST(FileSystemHook, TestFileSystemReplacesTheRealOneUntilReset) {
  NoFiles none;
  EXPECT_EQ(&file_system(), &real_file_system());
  set_file_system_for_testing(&none);
  EXPECT_EQ(&file_system(), &none);
  set_file_system_for_testing(nullptr);
  EXPECT_EQ(&file_system(), &real_file_system());
}

}  // namespace
}  // namespace th
