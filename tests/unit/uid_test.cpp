// Record unique ids: the 20-digit form, ids that never repeat within one
// process, and the lane that keeps a process's ids apart from another's,
// driven by a fake clock. tests/host/uid_processes.c runs processes at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "records/record.h"
#include "records/uid.h"
#include "test_hooks/clock.h"
#include "test_hooks/uids.h"

namespace th {
namespace {

std::string as_text(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// ---- The 20-digit form ------------------------------------------------------------

struct FormatCase {
  UtcTime time;
  uint32_t random;
  const char* expected;
};

TEST(FormatRecordUid, WritesTwentyDigitsAndNothingAfter) {
  const FormatCase cases[] = {
      {{2024, 3, 5, 9, 8, 7, 6}, 42, "24030509080700600042"},
      {{2000, 12, 31, 23, 59, 59, 999}, 99999, "00123123595999999999"},
      {{2107, 1, 1, 0, 0, 0, 0}, 0, "07010100000000000000"},
      {{2019, 6, 15, 12, 30, 45, 5}, 7, "19061512304500500007"},
      {{2019, 6, 15, 12, 30, 45, 5}, 100007, "19061512304500500007"},
      {{2019, 6, 15, 12, 30, 45, 5}, 0xFFFFFFFFu, "19061512304500567295"},
  };
  for (const FormatCase& c : cases) {
    uint8_t buf[21];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(format_record_uid(buf, c.time, c.random), 20u);
    EXPECT_EQ(as_text(buf, 20), c.expected);
    EXPECT_EQ(buf[20], '#') << "the byte after the id was written";
  }
}

// ---- Uniqueness, with a fake clock -----------------------------------------------

// The fake clock gives `first` for the first `switch_after` readings and
// `second` after them; it counts its readings.
struct FakeClock {
  UtcTime first;
  UtcTime second;
  uint64_t switch_after;
  std::atomic<uint64_t> reads{0};
};
FakeClock g_clock;

UtcTime fake_now() {
  const uint64_t n = ++g_clock.reads;
  return n <= g_clock.switch_after ? g_clock.first : g_clock.second;
}

class RecordUidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_record_uids_for_testing();
    g_clock.reads = 0;
    set_clock_for_testing(&fake_now);
  }
  void TearDown() override {
    set_clock_for_testing(nullptr);
    reset_record_uids_for_testing();
  }
  static void run_clock(const UtcTime& first, const UtcTime& second, uint64_t switch_after) {
    g_clock.first = first;
    g_clock.second = second;
    g_clock.switch_after = switch_after;
    g_clock.reads = 0;
  }
  static std::string make() {
    uint8_t buf[21];
    buf[20] = '#';
    EXPECT_EQ(make_record_uid(buf), 20u);
    EXPECT_EQ(buf[20], '#');
    return as_text(buf, 20);
  }
  static std::string time_digits(const UtcTime& t) {
    uint8_t buf[20];
    format_record_uid(buf, t, 0);
    return as_text(buf, 15);
  }
  static uint32_t random_of(const std::string& id) { return std::stoul(id.substr(15)); }
};

const UtcTime kT{2019, 6, 15, 12, 30, 45, 5};
const UtcTime kNextMs{2019, 6, 15, 12, 30, 45, 6};
const UtcTime kEarlier{2019, 6, 15, 12, 29, 0, 0};

TEST_F(RecordUidTest, IdsOfOneMillisecondCountOnFromThePrevious) {
  run_clock(kT, kNextMs, 3);
  const std::string a = make(), b = make(), c = make();
  EXPECT_EQ(a.substr(0, 15), time_digits(kT));
  EXPECT_EQ(b.substr(0, 15), time_digits(kT));
  EXPECT_EQ(random_of(b), (random_of(a) + 1) % 100000);
  EXPECT_EQ(random_of(c), (random_of(b) + 1) % 100000);
  EXPECT_EQ(make().substr(0, 15), time_digits(kNextMs));
}

TEST_F(RecordUidTest, ClockSteppingBackKeepsThePreviousTime) {
  run_clock(kT, kEarlier, 1);
  const std::string a = make();
  const std::string b = make();  // the clock now reads a minute earlier
  EXPECT_EQ(b.substr(0, 15), a.substr(0, 15));
  EXPECT_EQ(random_of(b), (random_of(a) + 1) % 100000);
  g_clock.second = kNextMs;
  EXPECT_EQ(make().substr(0, 15), time_digits(kNextMs));
}

// A clock that never moves: every call reads it once and goes on at once,
// ten ids a millisecond, the time digits running ahead of the clock.
TEST_F(RecordUidTest, AFrozenClockNeverMakesTheCallWait) {
  constexpr uint64_t kIds = 250000;
  run_clock(kT, kNextMs, kIds * 2);  // a waiting call would read on until kNextMs
  std::string previous = make();
  EXPECT_EQ(previous.substr(0, 15), time_digits(kT));
  for (uint64_t n = 1; n < kIds; ++n) {
    const std::string id = make();
    ASSERT_LT(previous, id) << "ids must grow";
    previous = id;
  }
  EXPECT_EQ(g_clock.reads.load(), kIds);  // one reading per id: no call waited
  // 250000 ids take 25000 milliseconds: the last is 24.999 s after the
  // first, 12:30:45.005 + 24.999 = 12:31:10.004.
  EXPECT_EQ(previous.substr(0, 15), time_digits({2019, 6, 15, 12, 31, 10, 4}));
}

// Ten ids of one millisecond count on in the last digit; the eleventh
// takes the next millisecond and the lane's first count again. Running
// ahead carries as the clock would: into the second, the minute, the day,
// the month and the year, leap days included.
TEST_F(RecordUidTest, TheEleventhIdOfAMillisecondTakesTheNext) {
  struct Case {
    UtcTime now;
    UtcTime next;
  };
  const Case cases[] = {
      {kT, kNextMs},
      {{2019, 6, 15, 12, 30, 45, 999}, {2019, 6, 15, 12, 30, 46, 0}},
      {{2019, 6, 15, 12, 59, 59, 999}, {2019, 6, 15, 13, 0, 0, 0}},
      {{2019, 2, 28, 23, 59, 59, 999}, {2019, 3, 1, 0, 0, 0, 0}},
      {{2020, 2, 28, 23, 59, 59, 999}, {2020, 2, 29, 0, 0, 0, 0}},
      {{2100, 2, 28, 23, 59, 59, 999}, {2100, 3, 1, 0, 0, 0, 0}},
      {{2019, 12, 31, 23, 59, 59, 999}, {2020, 1, 1, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    reset_record_uids_for_testing();
    run_clock(c.now, c.now, 100);
    const std::string first = make();
    EXPECT_EQ(first.substr(0, 15), time_digits(c.now));
    EXPECT_EQ(random_of(first) % 10, 0u) << "a millisecond starts at the lane's first count";
    for (uint32_t n = 1; n < 10; ++n) {
      const std::string id = make();
      EXPECT_EQ(id.substr(0, 15), time_digits(c.now));
      EXPECT_EQ(random_of(id), random_of(first) + n);
    }
    const std::string next = make();
    EXPECT_EQ(next.substr(0, 15), time_digits(c.next)) << first;
    EXPECT_EQ(random_of(next), random_of(first));
  }
}

// A clock that steps back four seconds: the ids go on from the previous one
// without waiting, and take the clock's time again once it is ahead.
TEST_F(RecordUidTest, AfterTheClockStepsBackIdsGoOnAndThenFollowTheClock) {
  UtcTime back = kT;
  back.second -= 4;
  UtcTime later = kT;
  later.second += 1;
  run_clock(kT, back, 1);
  const std::string a = make();
  std::string previous = a;
  for (int n = 0; n < 1000; ++n) {
    const std::string id = make();
    ASSERT_LT(previous, id);
    previous = id;
  }
  EXPECT_EQ(g_clock.reads.load(), 1001u);
  UtcTime ahead = kT;
  ahead.millisecond += 100;  // 1001 ids, ten a millisecond
  EXPECT_EQ(previous.substr(0, 15), time_digits(ahead));
  g_clock.second = later;
  const std::string after = make();
  EXPECT_EQ(after.substr(0, 15), time_digits(later));
}

// However many ids a process makes at once, their first four counting
// digits stay the lane it drew: a burst of another process, in another
// lane, never meets them. Two seeds, a burst of each in one frozen
// millisecond as two processes that start together would make them.
TEST_F(RecordUidTest, ABurstStaysInItsLane) {
  constexpr int kBurst = 1000;
  const uint64_t seeds[] = {0x1234, 0x4321};
  std::vector<std::string> bursts[2];
  for (int s = 0; s < 2; ++s) {
    reset_record_uids_for_testing();
    seed_record_uids(seeds[s]);
    run_clock(kT, kT, kBurst * 2);
    for (int n = 0; n < kBurst; ++n) bursts[s].push_back(make());
    const uint32_t lane = random_of(bursts[s][0]) / 10;
    for (const std::string& id : bursts[s]) ASSERT_EQ(random_of(id) / 10, lane) << id;
  }
  ASSERT_NE(random_of(bursts[0][0]) / 10, random_of(bursts[1][0]) / 10)
      << "fixed seeds: one lane for both would be a fault";
  std::set<std::string> all(bursts[0].begin(), bursts[0].end());
  all.insert(bursts[1].begin(), bursts[1].end());
  EXPECT_EQ(all.size(), size_t{2} * kBurst);
}

// Seeding again in the middle of a millisecond (a second init) changes the
// lane; the next id still comes after the previous one.
TEST_F(RecordUidTest, SeedingAgainKeepsIdsGrowing) {
  run_clock(kT, kT, 1000);
  for (uint64_t seed = 1; seed <= 50; ++seed) {
    const std::string before = make();
    seed_record_uids(seed);
    const std::string after = make();
    ASSERT_LT(before, after) << "seed " << seed;
  }
  std::string previous = make();
  for (int n = 0; n < 50; ++n) {
    seed_record_uids();
    const std::string id = make();
    ASSERT_LT(previous, id);
    previous = id;
  }
}

TEST_F(RecordUidTest, SeedingChoosesTheRandomDigits) {
  std::vector<uint32_t> runs[2];
  for (auto& run : runs) {
    reset_record_uids_for_testing();
    seed_record_uids(0x1234);
    for (int ms = 0; ms < 5; ++ms) {
      UtcTime t = kT;
      t.millisecond = ms;
      run_clock(t, t, 1);
      run.push_back(random_of(make()));
    }
  }
  EXPECT_EQ(runs[0], runs[1]);
  reset_record_uids_for_testing();
  seed_record_uids(0x4321);
  run_clock(kT, kT, 1);
  const uint32_t other = random_of(make());
  reset_record_uids_for_testing();
  seed_record_uids(0x1234);
  run_clock(kT, kT, 1);
  EXPECT_NE(random_of(make()), other);  // fixed seeds: a repeat here would be a fault
}

// The real clock: many threads at once never get the same id.
TEST(RecordUid, ThreadsOnTheRealClockNeverShareAnId) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int n = 0; n < kPerThread; ++n) {
        uint8_t buf[20];
        make_record_uid(buf);
        ids[t].push_back(as_text(buf, 20));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t{kThreads} * kPerThread);
  for (const std::string& id : all) {
    ASSERT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }));
  }
}

}  // namespace
}  // namespace th
