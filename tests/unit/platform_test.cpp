#include "platform/platform.h"
#include "test_hooks/clock.h"
#include "test_hooks/file_system.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_bytes.h"
#include "taskhistory.h"
#include "temp_folder.h"
#include "tree_dump.h"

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
    // The vector has no protection but this lock: both threads append only while they hold it.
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
  // Had the first unlock released the lock completely, the other thread could have slipped in
  // between and given 1, 2, 1.
  EXPECT_EQ(order, (std::vector<int>{1, 1, 2}));
}

TEST(RecursiveLock, SerialisesUnprotectedUpdatesFromManyThreads) {
  RecursiveLock lock;
  long counter = 0;
  // 8 threads with 20000 rounds each must bring the counter to 160000.
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        LockGuard outer(lock);
        // The inner guard is destroyed first and takes back only one level; the lock becomes free
        // when the outer one goes.
        LockGuard inner(lock);
        // The counter is a plain long, read and written in separate steps, so two threads inside
        // at once would lose updates and the total would fall short.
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
  // One of two levels has been released, so the lock is still held and the check must pass.
  lock.assert_held();
  // The lock is held at this moment, but by the main thread, so the check must look at the owner
  // and not just at whether the lock is taken. EXPECT_DEATH runs its statement in a child process,
  // which leaves this process and its lock as they were.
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
  // The count does not stop at 0: one more decrement gives -1.
  EXPECT_EQ(atomic_decrement(&v), -1);
  EXPECT_EQ(v, -1);
}

// Every concurrent increment sees a value of its own: 1..N, each once.
TEST(Atomics, ConcurrentIncrementsSeeEveryValueOnce) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 10000;
  int32_t counter = 0;
  int32_t down = kThreads * kRounds;
  // The outer vector gets its full size before the threads start, and each thread appends only to
  // its own element, so the results need no lock.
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
  // A set drops duplicates. 60000 distinct values with a smallest of 1 and a largest of 60000
  // leave no room for a gap or a repeat.
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kRounds));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kRounds);
}

// ---- Clock ----------------------------------------------------------------------

UtcTime fixed_time() { return UtcTime{2107, 12, 31, 23, 59, 58, 5}; }

// Seconds since 1970 of a UTC date (days from the civil calendar).
int64_t seconds_of(const UtcTime& t) {
  // Years are counted from March, which puts the leap day at the end. January and February
  // therefore belong to the year before.
  const int y = t.year - (t.month <= 2 ? 1 : 0);
  const int era = y / 400;
  const int yoe = y - era * 400;
  // Gives the day within the March-based year, starting at 0: 1 March gives 0, and 1 January gives
  // (153 * 10 + 2) / 5 = 306.
  const int doy = (153 * (t.month + (t.month > 2 ? -3 : 9)) + 2) / 5 + t.day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day 0 to 1 January 1970. For that date y
  // is 1969, era 4, yoe 369 and doe 135080, and 584388 + 135080 - 719468 = 0.
  const int64_t days = int64_t{era} * 146097 + doe - 719468;
  return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

TEST(Clock, TestClockReplacesTheRealOneUntilReset) {
  set_clock_for_testing(&fixed_time);
  const UtcTime t = utc_now();
  // The real clock is put back before any check, and the last check relies on it.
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
  // The two readings of time() bracket the call under test. One second of slack on either side
  // allows for the dropped milliseconds and for clocks that tick slightly apart.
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

// Reads from the current position in a single call and returns 64 bytes at most, which is enough
// for the short contents used here.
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
  // The read ended at offset 11, so the mark is appended and the size becomes 12. C stdio wants a
  // reposition between reading and writing; File has to manage without one.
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
  // Offset 11 is the last byte, so this overwrites the mark and the length stays 12.
  ASSERT_TRUE(g->seek(11));
  ASSERT_TRUE(g->write("?", 1));
  EXPECT_TRUE(g->flush_commit());
  EXPECT_TRUE(g->close());
  EXPECT_EQ(fs::file_size(p), 12u);
}

// Pieces of every length up to 70 bytes (each length is copied its own
// way into the save's buffer) and some of about the buffer's size (1 MiB:
// one that fills it exactly, one a byte short, larger ones that go to the
// OS directly), in an order that makes them cross the buffer's end at
// many offsets; the file holds exactly what was written, read back
// through the open file and after it was closed.
TEST_F(FileTest, PiecesOfEveryLengthComeBackAsWrittenAcrossTheBuffer) {
  const size_t mib = size_t{1} << 20;
  std::vector<size_t> lengths;
  for (int round = 0; round < 3; ++round) {
    for (size_t n = 0; n <= 70; ++n) lengths.push_back(n);
    lengths.push_back(mib - 1 - 100 * static_cast<size_t>(round));
    for (size_t n = 70; n > 0; --n) lengths.push_back(n);
    lengths.push_back(mib + static_cast<size_t>(round));
    lengths.push_back(mib / 3);
  }
  std::string expected;
  uint32_t seed = 12345;
  for (size_t n : lengths) {
    for (size_t i = 0; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      expected.push_back(static_cast<char>(seed >> 24));
    }
  }
  const std::string p = path("pieces.dat");
  auto f = real_file_system().create_committed(p.c_str());
  ASSERT_NE(f, nullptr);
  size_t at = 0;
  for (size_t n : lengths) {
    ASSERT_TRUE(f->write(expected.data() + at, n)) << n << " bytes at " << at;
    at += n;
  }
  uint64_t n = 0;
  ASSERT_TRUE(f->size(&n));
  EXPECT_EQ(n, expected.size());
  ASSERT_TRUE(f->seek(0));
  std::string back(expected.size(), '\0');
  ASSERT_EQ(f->read(&back[0], back.size()), back.size());
  EXPECT_TRUE(back == expected);
  EXPECT_TRUE(f->flush_commit());
  EXPECT_TRUE(f->close());
  th_test::Bytes on_disk;
  ASSERT_TRUE(th_test::read_file(p, &on_disk));
  EXPECT_TRUE(std::string(on_disk.begin(), on_disk.end()) == expected);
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
  // Asking for the size must not move the position from 3, where the byte is '3'.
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
  // Starting from 99 shows that size() really stores the 0.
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
  // The bytes are 01ab456789 at this point, and cutting them to 6 leaves 01ab45.
  ASSERT_TRUE(f->truncate(6));
  f->start_writeback();
  ASSERT_TRUE(f->seek(0));
  EXPECT_EQ(read_all(*f), "01ab45");
  EXPECT_TRUE(f->flush_commit());
  EXPECT_TRUE(f->close());
  FileStamp after;
  ASSERT_TRUE(real.stamp(p.c_str(), &after));
  EXPECT_EQ(after.size, 6u);
  // The same index means that the file was rewritten in place and not exchanged for another one.
  EXPECT_EQ(after.index, before.index);
  // The size went from 10 to 6, so the stamps differ even if the file's times are too coarse to
  // show the change.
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
  // A missing file is an answer and not an error: the call succeeds and reports exists as false.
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

// The history's lock is open only while it is held: a hold is a lock of
// the file (made when missing), released when the hold ends; while a hold
// is out, another request of this process (as another process's) finds it
// busy; once it ends, nothing of it is open, and the file can be removed.
TEST_F(FileTest, AHistoryLockIsOpenOnlyWhileHeld) {
  FileSystem& real = real_file_system();
  const std::string name = path("h.lock");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::unique_ptr<ProcessLock> hold, other;
    ASSERT_EQ(real.try_lock(name.c_str(), &hold), LockTry::kTaken);
    EXPECT_TRUE(fs::exists(name));
    EXPECT_EQ(real.try_lock(name.c_str(), &other), LockTry::kBusy);
    EXPECT_EQ(real.try_lock_shared(name.c_str(), &other), LockTry::kBusy);
    hold.reset();
    EXPECT_TRUE(fs::remove(name)) << "nothing holds the lock file between holds";
  }
}

// The lock file removed, or another file renamed over it, while a writer
// holds the lock: another writer never holds it beside it. (Windows: the
// held file shares no deletion, so the removal fails; POSIX: the writer's
// other part, the folder's lock, stays held.) Once the hold ends, the
// lock is had at the name again.
TEST_F(FileTest, ALockFileRemovedOrReplacedWhileHeldNeverGivesASecondHolder) {
  FileSystem& real = real_file_system();
  const std::string name = path("h.lock");
  const std::string stranger = path("stranger");
  enum Way { kRemoved, kReplaced };
  for (Way way : {kRemoved, kReplaced}) {
    SCOPED_TRACE(way == kRemoved ? "removed" : "replaced");
    std::unique_ptr<ProcessLock> hold, other;
    ASSERT_EQ(real.try_lock(name.c_str(), &hold), LockTry::kTaken);
    std::error_code ec;
    if (way == kRemoved) {
      fs::remove(name, ec);
    } else {
      th_test::write_file(stranger, th_test::Bytes{1});
      fs::rename(stranger, name, ec);
    }
#if defined(_WIN32)
    EXPECT_TRUE(ec) << "the held lock file shares no delete access";
#else
    EXPECT_FALSE(ec) << ec.message();
#endif
    EXPECT_EQ(real.try_lock(name.c_str(), &other), LockTry::kBusy);
    EXPECT_EQ(other, nullptr);
    hold.reset();
    ASSERT_EQ(real.try_lock(name.c_str(), &other), LockTry::kTaken);
    other.reset();
    fs::remove(stranger, ec);
    EXPECT_TRUE(fs::remove(name));
  }
}

// Shared holds of a lock file, as readers of a history take them: any
// number coexist; none is had while the exclusive lock is held, and the
// exclusive lock is not had while one is out. Every hold here has a
// handle of its own, as another process's has.
TEST_F(FileTest, SharedHoldsCoexistAndExcludeTheExclusiveLockBothWays) {
  FileSystem& real = real_file_system();
  const std::string name = path("h.lock");
  std::unique_ptr<ProcessLock> writer;
  ASSERT_EQ(real.try_lock(name.c_str(), &writer), LockTry::kTaken);  // makes the file
  {
    SCOPED_TRACE("the exclusive lock held");
    std::unique_ptr<ProcessLock> reader;
    EXPECT_EQ(real.try_lock_shared(name.c_str(), &reader), LockTry::kBusy);
    EXPECT_EQ(reader, nullptr);
    writer.reset();
  }
  {
    SCOPED_TRACE("shared holds out");
    std::unique_ptr<ProcessLock> first, second;
    ASSERT_EQ(real.try_lock_shared(name.c_str(), &first), LockTry::kTaken);
    ASSERT_EQ(real.try_lock_shared(name.c_str(), &second), LockTry::kTaken);
    EXPECT_EQ(real.try_lock(name.c_str(), &writer), LockTry::kBusy);
    first.reset();
    EXPECT_EQ(real.try_lock(name.c_str(), &writer), LockTry::kBusy);
    second.reset();
    ASSERT_EQ(real.try_lock(name.c_str(), &writer), LockTry::kTaken);
    writer.reset();
  }
  EXPECT_TRUE(fs::remove(name));
}

// A writer that finds the lock busy keeps the pending byte until its
// request gets the lock: the holder, letting go and asking again at once
// (a host that saves back to back), finds the lock busy, and the waiting
// request has it at its next attempt; a reader arriving meanwhile waits
// behind the waiting writer. No time passes in between: the turns are
// the lock's, not the clock's.
TEST_F(FileTest, AWaitingWriterGoesBeforeAWriterThatAsksAgainAndBeforeNewReaders) {
  FileSystem& real = real_file_system();
  const std::string name = path("h.lock");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::unique_ptr<ProcessLock> back_to_back, waiting, reader;
    ASSERT_EQ(real.try_lock(name.c_str(), &back_to_back), LockTry::kTaken);
    std::unique_ptr<LockRequest> second = real.request_lock(name.c_str(), LockMode::kExclusive);
    EXPECT_EQ(second->attempt(&waiting), LockTry::kBusy);
    back_to_back.reset();
    EXPECT_EQ(real.try_lock(name.c_str(), &back_to_back), LockTry::kBusy);
    EXPECT_EQ(real.try_lock_shared(name.c_str(), &reader), LockTry::kBusy);
    ASSERT_EQ(second->attempt(&waiting), LockTry::kTaken);
    second.reset();  // the hold outlives its request
    EXPECT_EQ(real.try_lock(name.c_str(), &back_to_back), LockTry::kBusy);
    waiting.reset();
  }
  // A request given up lets its claim go.
  std::unique_ptr<ProcessLock> first, reader;
  ASSERT_EQ(real.try_lock(name.c_str(), &first), LockTry::kTaken);
  std::unique_ptr<LockRequest> given_up = real.request_lock(name.c_str(), LockMode::kExclusive);
  std::unique_ptr<ProcessLock> never;
  EXPECT_EQ(given_up->attempt(&never), LockTry::kBusy);
  given_up.reset();
  first.reset();
  EXPECT_EQ(real.try_lock_shared(name.c_str(), &reader), LockTry::kTaken);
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
    // Each file holds its own name, so the content found under b later tells which file it came
    // from.
    ASSERT_TRUE(f->write(name, 1));
    ASSERT_TRUE(f->close());
  }
  ASSERT_TRUE(real.replace(path("a").c_str(), path("b").c_str()));
  EXPECT_FALSE(fs::exists(path("a")));
  auto g = real.open_for_reading(path("b").c_str());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(read_all(*g), "a");
  EXPECT_FALSE(g->write("x", 1));  // opened for reading only
  // The reader is closed before the file is removed, since an open handle can block that on
  // Windows.
  g.reset();
  // The source is gone by now, so the call must fail and leave b in place; the first remove below
  // depends on that.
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

#if defined(_WIN32)
// ---- Files that another program holds for a moment (Windows) --------------------

// The waits the file system asks for while a file is held (none of them
// waited), and the test's own hold, let go of after `g_release_after` of
// them (0: never).
std::vector<uint32_t> g_waits;
uint32_t g_release_after = 0;
HANDLE g_hold = INVALID_HANDLE_VALUE;

void let_go() {
  if (g_hold != INVALID_HANDLE_VALUE) CloseHandle(g_hold);
  g_hold = INVALID_HANDLE_VALUE;
}

void note_wait(uint32_t ms) {
  g_waits.push_back(ms);
  if (g_waits.size() == g_release_after) let_go();
}

uint64_t sum_of(const std::vector<uint32_t>& waits) {
  uint64_t total = 0;
  for (uint32_t w : waits) total += w;
  return total;
}

// The waits of one hold that never ended: kHeldFileFirstWaitMs, twice
// that, three times that, ..., the last cut so that they add up to the
// bound.
void expect_waits_to_the_bound(const std::vector<uint32_t>& waits) {
  ASSERT_GE(waits.size(), 2u);
  EXPECT_EQ(sum_of(waits), kHeldFileWaitMs);
  for (size_t k = 0; k + 1 < waits.size(); ++k) {
    EXPECT_EQ(waits[k], kHeldFileFirstWaitMs * (k + 1)) << "wait " << k;
  }
  EXPECT_GT(waits.back(), 0u);
  EXPECT_LE(waits.back(), kHeldFileFirstWaitMs * waits.size());
}

// An operation of the file system on the held file `held`, beside which
// the file `other` stands; true when it did its work.
using HeldOp = bool (*)(FileSystem& fs, const std::string& held, const std::string& other);

// Another program (here the test, through a handle of its own) holds a
// file as a virus scanner does, for reading, sharing reading only (or, for
// the reads, sharing nothing). Every operation that the hold bars waits
// for it in growing steps: when the hold ends after three waits, the
// operation succeeds after exactly those three; when it never ends, the
// operation fails once its waits reach the bound. The waits are the
// test's, so nothing is waited for.
TEST_F(FileTest, AnOperationOnAFileHeldByAnotherProgramWaitsTheHoldOut) {
  FileSystem& real = real_file_system();
  const DWORD kReadersOnly = FILE_SHARE_READ;
  const DWORD kNoOne = 0;
  struct Case {
    const char* what;
    DWORD share;  // of the hold
    HeldOp op;
  } cases[] = {
      {"open for update", kReadersOnly,
       [](FileSystem& fs, const std::string& held, const std::string&) {
         return fs.open_for_update(held.c_str()) != nullptr;
       }},
      {"open in commit mode", kReadersOnly,
       [](FileSystem& fs, const std::string& held, const std::string&) {
         return fs.open_committed(held.c_str()) != nullptr;
       }},
      {"create over it", kReadersOnly,
       [](FileSystem& fs, const std::string& held, const std::string&) {
         return fs.create_committed(held.c_str()) != nullptr;
       }},
      {"replace another file over it", kReadersOnly,
       [](FileSystem& fs, const std::string& held, const std::string& other) {
         return fs.replace(other.c_str(), held.c_str());
       }},
      {"replace another file by it", kReadersOnly,
       [](FileSystem& fs, const std::string& held, const std::string& other) {
         return fs.replace(held.c_str(), other.c_str());
       }},
      {"remove it", kReadersOnly,
       [](FileSystem& fs, const std::string& held, const std::string&) {
         return fs.remove(held.c_str());
       }},
      {"open for reading, held exclusively", kNoOne,
       [](FileSystem& fs, const std::string& held, const std::string&) {
         return fs.open_for_reading(held.c_str()) != nullptr;
       }},
      {"look at it, held exclusively", kNoOne,
       [](FileSystem& fs, const std::string& held, const std::string&) {
         FileStamp st;
         char head[4];
         size_t got = 0;
         return fs.look(held.c_str(), &st, head, sizeof head, &got) && got == sizeof head;
       }},
  };
  const std::string held = path("held");
  const std::string other = path("other");
  set_sleep_for_testing(&note_wait);
  for (const Case& c : cases) {
    for (uint32_t release_after : {3u, 0u}) {
      SCOPED_TRACE(std::string(c.what) + (release_after != 0 ? ", let go" : ", held for good"));
      ASSERT_TRUE(th_test::write_file(held, std::string("0123456789")));
      ASSERT_TRUE(th_test::write_file(other, std::string("other")));
      g_hold = CreateFileA(held.c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(g_hold, INVALID_HANDLE_VALUE);
      g_waits.clear();
      g_release_after = release_after;
      const bool done = c.op(real, held, other);
      if (release_after != 0) {
        EXPECT_TRUE(done);
        EXPECT_EQ(g_waits, (std::vector<uint32_t>{kHeldFileFirstWaitMs, 2 * kHeldFileFirstWaitMs,
                                                  3 * kHeldFileFirstWaitMs}));
      } else {
        EXPECT_FALSE(done);
        expect_waits_to_the_bound(g_waits);
      }
      let_go();
    }
  }
  set_sleep_for_testing(nullptr);
}

// What fails for good is not waited on: a folder where a file should be
// (a denied access) and a missing file fail at once.
TEST_F(FileTest, AnOperationThatFailsForGoodDoesNotWait) {
  FileSystem& real = real_file_system();
  fs::create_directories(dir_.path() / "folder");
  const std::string folder = path("folder");
  const std::string other = path("other");
  const std::string missing = path("missing");
  struct Case {
    const char* what;
    std::function<bool()> op;
  } cases[] = {
      {"create over a folder", [&] { return real.create_committed(folder.c_str()) != nullptr; }},
      {"replace a file over a folder", [&] { return real.replace(other.c_str(), folder.c_str()); }},
      {"remove a folder", [&] { return real.remove(folder.c_str()); }},
      {"open a missing file", [&] { return real.open_for_update(missing.c_str()) != nullptr; }},
      {"remove a missing file", [&] { return real.remove(missing.c_str()); }},
  };
  set_sleep_for_testing(&note_wait);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(th_test::write_file(other, std::string("other")));
    g_waits.clear();
    g_release_after = 0;
    EXPECT_FALSE(c.op());
    EXPECT_TRUE(g_waits.empty()) << g_waits.size() << " waits";
  }
  set_sleep_for_testing(nullptr);
  EXPECT_TRUE(fs::is_directory(folder));
}

// ---- A history file held by another process (Windows) -----------------------

// th_file_holder (tests/host/file_holder.c), beside this program.
std::string holder_program() {
  char self[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  const std::string me(self, n);
  return me.substr(0, me.find_last_of("\\/") + 1) + "th_file_holder.exe";
}

// Another process that holds `file` for reading, sharing what `share`
// says ("r": reading only, "none", "rwd": everything), from its start
// until release().
class HolderProcess {
 public:
  // Returns once the hold is on (holding()), or the holder ended without one.
  HolderProcess(const std::string& file, const std::string& folder, const char* share = "r")
      : held_(folder + "\\held"), release_(folder + "\\release") {
    std::remove(held_.c_str());
    std::remove(release_.c_str());
    std::string command = "\"" + holder_program() + "\" \"" + file + "\" \"" + held_ + "\" \"" +
                          release_ + "\" " + share;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    if (CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &process_) == 0) {
      return;
    }
    CloseHandle(process_.hThread);
    running_ = true;
    // The holder makes `held` once it holds the file; polled, each look
    // also asking whether it ended instead.
    while (GetFileAttributesA(held_.c_str()) == INVALID_FILE_ATTRIBUTES) {
      if (WaitForSingleObject(process_.hProcess, 5) == WAIT_OBJECT_0) return;
    }
    holding_ = true;
  }
  ~HolderProcess() { release(); }
  HolderProcess(const HolderProcess&) = delete;
  HolderProcess& operator=(const HolderProcess&) = delete;

  bool holding() const { return holding_; }
  // Tells the holder to let go and waits until it has ended; its exit
  // status (0: it held the file and let go).
  DWORD release() {
    if (running_) {
      th_test::write_file(release_, std::string("go"));
      WaitForSingleObject(process_.hProcess, INFINITE);
      GetExitCodeProcess(process_.hProcess, &exit_code_);
      CloseHandle(process_.hProcess);
      running_ = false;
    }
    return exit_code_;
  }

 private:
  std::string held_;
  std::string release_;
  PROCESS_INFORMATION process_{};
  bool running_ = false;
  bool holding_ = false;
  DWORD exit_code_ = 99;
};

// The flush's waits (none waited) and the holder it lets go after
// `g_release_after` of them (0: never).
HolderProcess* g_holder = nullptr;
void release_holder_on_wait(uint32_t ms) {
  g_waits.push_back(ms);
  if (g_holder != nullptr && g_waits.size() == g_release_after) g_holder->release();
}

class HeldHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ::uninit(); }
  void TearDown() override {
    set_sleep_for_testing(nullptr);
    g_holder = nullptr;
    ::uninit();
  }
  std::string main_path() const { return dir_.file("history.dat"); }
  std::string copy_path() const { return main_path() + ".bak"; }
  static int32_t init_at(const std::string& p) { return ::init(p.c_str(), uint32_t(p.size())); }
  // A saved history (the default tree) with one item added since.
  void saved_and_changed() {
    ASSERT_EQ(init_at(main_path()), -4);
    ASSERT_EQ(::flush_to_disk(), 0);
    ItemInfo it{};
    it.text1_len = 5;
    std::memcpy(it.text1, "later", 5);
    ASSERT_EQ(::add_item_to_category(static_cast<NodeId>(::get_root_info(nullptr)), &it), 0);
    tree_ = tree_dump::tree_fingerprint();
    main_before_ = th_test::read_file(main_path());
    copy_before_ = th_test::read_file(copy_path());
  }
  // The tree that `file` alone loads (a copy of it, in a folder of its own).
  std::string tree_of(const std::string& file) {
    th_test::TempFolder alone("th_alone_");
    const std::string p = alone.file("h.dat");
    EXPECT_TRUE(th_test::write_file(p, th_test::read_file(file)));
    ::uninit();
    EXPECT_EQ(init_at(p), 0) << file;
    const std::string tree = tree_dump::tree_fingerprint();
    ::uninit();
    return tree;
  }

  th_test::TempFolder dir_{"th_held_"};
  std::string tree_;
  th_test::Bytes main_before_;
  th_test::Bytes copy_before_;
};

// Another process holds a file of the history while a flush saves it, as
// a scanner does after the last save, sharing reading only or nothing:
// the flush waits, and when the holder lets go within the bound (the
// test's wait releases it after two waits and waits for it to end) it
// saves both files; when the hold outlasts the bound, it gives up on that
// file after waits that add up to the bound, saves the other (0), and a
// fresh init once the holder let go loads the flushed tree from the file
// with the newer save. A holder that shares everything costs no wait.
TEST_F(HeldHistoryTest, AFlushWaitsOutAnotherProcesssHoldOrSavesTheOtherFile) {
  struct Case {
    bool copy_held;
    const char* share;
    uint32_t release_after;  // waits before the holder lets go (0: never)
  } cases[] = {
      {false, "r", 2}, {false, "r", 0}, {false, "none", 2}, {false, "none", 0},
      {true, "r", 2},  {true, "r", 0},  {true, "none", 0},  {false, "rwd", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.copy_held ? "the copy" : "the main file") + " held, sharing " +
                 c.share + (c.release_after != 0 ? ", let go" : ", past the bound"));
    std::remove(main_path().c_str());
    std::remove(copy_path().c_str());
    saved_and_changed();
    const std::string held = c.copy_held ? copy_path() : main_path();
    const std::string other = c.copy_held ? main_path() : copy_path();
    const th_test::Bytes held_before = c.copy_held ? copy_before_ : main_before_;
    const bool shares_all = std::string(c.share) == "rwd";
    HolderProcess holder(held, dir_.path().string(), c.share);
    ASSERT_TRUE(holder.holding()) << holder_program();
    g_waits.clear();
    g_holder = &holder;
    g_release_after = c.release_after;
    set_sleep_for_testing(&release_holder_on_wait);
    EXPECT_EQ(::flush_to_disk(), 0);
    set_sleep_for_testing(nullptr);
    const bool saved_held = c.release_after != 0 || shares_all;
    if (shares_all) {
      EXPECT_EQ(g_waits.size(), 0u);
    } else if (c.release_after != 0) {
      EXPECT_EQ(g_waits.size(), c.release_after);
    } else {
      EXPECT_GE(sum_of(g_waits), kHeldFileWaitMs);
    }
    EXPECT_EQ(holder.release(), 0u);
    ::uninit();
    EXPECT_EQ(th_test::read_file(held) != held_before, saved_held);
    EXPECT_TRUE(tree_of(other) == tree_) << "the other file holds another tree";
    if (saved_held) {
      EXPECT_TRUE(tree_of(held) == tree_) << "the held file holds another tree";
    }
    ASSERT_EQ(init_at(main_path()), 0);
    EXPECT_TRUE(tree_dump::tree_fingerprint() == tree_) << "init loaded an older tree";
    ::uninit();
  }
}
#endif

// Refuses every operation. The test below compares only addresses and calls none of these methods.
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
  // Holds only if every earlier test in the process has put the real file system back.
  EXPECT_EQ(&file_system(), &real_file_system());
  set_file_system_for_testing(&none);
  EXPECT_EQ(&file_system(), &none);
  // The hook refers to a local object, so it has to be cleared before that object goes out of
  // scope.
  set_file_system_for_testing(nullptr);
  EXPECT_EQ(&file_system(), &real_file_system());
}

}  // namespace
}  // namespace th
