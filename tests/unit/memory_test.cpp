/*
 * Checks the allocation wrapper's test hooks: a failure planned for the k-th request, once or from
 * there on, and a running count of requests. Tests arm a failure, allocate through the wrapper and
 * compare which requests came back null. The plan and the count are shared by all threads, so the
 * last two tests drive them from six threads at once.
 */
#include "platform/memory.h"
#include "test_hooks/allocation.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace th {
namespace {

// The hook state outlives a test, so the count is zeroed before each one and any armed failure is
// cleared after it.
class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_alloc_count(); }
  void TearDown() override { set_alloc_failure(0, false); }
};

// Allocates n blocks and gives the outcome of each: 'o' for a block, 'x'
// for a failure.
std::string outcomes(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    void* p = mem_alloc(16);
    out += p != nullptr ? 'o' : 'x';
    mem_free(p);
  }
  return out;
}

struct FailureCase {
  uint64_t k;
  bool persistent;
  const char* expected;
};

TEST_F(MemoryTest, PlannedFailures) {
  // k counts from 1: with k = 3 two requests succeed and the third fails, and the persistent flag
  // decides whether the fourth to sixth fail too. k = 9 lies past the six requests, so none fails.
  const FailureCase cases[] = {
      {0, false, "oooooo"}, {1, false, "xooooo"}, {3, false, "ooxooo"},
      {3, true, "ooxxxx"},  {1, true, "xxxxxx"},  {9, false, "oooooo"},
  };
  for (const auto& c : cases) {
    set_alloc_failure(c.k, c.persistent);
    EXPECT_EQ(outcomes(6), c.expected) << "k=" << c.k << " persistent=" << c.persistent;
  }
}

// Arming again counts from the new call on; 0 turns failures off.
TEST_F(MemoryTest, ArmingRestartsTheCountAndZeroDisarms) {
  set_alloc_failure(2, true);
  EXPECT_EQ(outcomes(3), "oxx");
  set_alloc_failure(2, false);
  EXPECT_EQ(outcomes(3), "oxo");
  set_alloc_failure(0, true);
  EXPECT_EQ(outcomes(3), "ooo");
}

TEST_F(MemoryTest, CountsEveryRequestIncludingFailedOnes) {
  set_alloc_failure(2, false);
  outcomes(5);
  EXPECT_EQ(alloc_count(), 5u);
  reset_alloc_count();
  EXPECT_EQ(alloc_count(), 0u);
  void* zero = mem_alloc(0);  // an empty request still gives a block
  EXPECT_NE(zero, nullptr);
  mem_free(zero);
  mem_free(nullptr);
  // Only the zero-size request counts; neither free adds to it.
  EXPECT_EQ(alloc_count(), 1u);
}

TEST_F(MemoryTest, CountsExactlyFromManyThreads) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) mem_free(mem_alloc(8));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(alloc_count(), static_cast<uint64_t>(kThreads) * kRounds);
}

// Exactly one of many concurrent allocations gets the planned failure.
TEST_F(MemoryTest, OnePlannedFailureAmongThreads) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  set_alloc_failure(kRounds, false);
  // Each thread writes only its own element, so no lock is needed; the sum is read after the
  // joins.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < kRounds; ++i) {
        void* p = mem_alloc(8);
        failures[t] += p == nullptr ? 1 : 0;
        mem_free(p);
      }
    });
  }
  for (auto& t : threads) t.join();
  int total = 0;
  for (int f : failures) total += f;
  EXPECT_EQ(total, 1);
}

}  // namespace
}  // namespace th
