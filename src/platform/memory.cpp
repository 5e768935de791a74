// The library's allocator: malloc and free, counted, with a switch that
// makes a chosen allocation fail so that tests reach every path that runs
// out of memory; and the budget for a history's size in memory. The counters are atomic, so
// allocations from several threads are counted exactly.
#include "platform/memory.h"
#include "test_hooks/allocation.h"

#include <atomic>
#include <cstdlib>

namespace th {

namespace {
std::atomic<uint64_t> g_count{0};        // allocations since reset_alloc_count
std::atomic<uint64_t> g_since_armed{0};  // allocations since set_alloc_failure
std::atomic<uint64_t> g_fail_at{0};      // 0: no failure is planned
std::atomic<bool> g_persistent{false};

constexpr uint64_t kDefaultBudget = sizeof(void*) <= 4 ? uint64_t{1} << 30 : kNoMemoryBudget;
std::atomic<uint64_t> g_budget{kDefaultBudget};

// True when the allocation numbered `n` since arming is to fail.
bool planned_failure(uint64_t n) {
  const uint64_t k = g_fail_at.load(std::memory_order_relaxed);
  if (k == 0) return false;
  return n == k || (n > k && g_persistent.load(std::memory_order_relaxed));
}
}  // namespace

void* mem_alloc(size_t n) {
  g_count.fetch_add(1, std::memory_order_relaxed);
  const uint64_t nth = g_since_armed.fetch_add(1, std::memory_order_relaxed) + 1;
  if (planned_failure(nth)) return nullptr;
  // malloc(0) may give nullptr, which callers would take for a failure.
  return std::malloc(n == 0 ? 1 : n);
}

void mem_free(void* p) { std::free(p); }

bool mem_grant() {
  g_count.fetch_add(1, std::memory_order_relaxed);
  const uint64_t nth = g_since_armed.fetch_add(1, std::memory_order_relaxed) + 1;
  return !planned_failure(nth);
}

uint64_t memory_budget() { return g_budget.load(std::memory_order_relaxed); }

uint64_t exchange_memory_budget_for_testing(uint64_t budget) {
  return g_budget.exchange(budget == 0 ? kDefaultBudget : budget, std::memory_order_relaxed);
}

void set_alloc_failure(uint64_t k, bool persistent) {
  g_fail_at.store(0, std::memory_order_relaxed);
  g_since_armed.store(0, std::memory_order_relaxed);
  g_persistent.store(persistent, std::memory_order_relaxed);
  g_fail_at.store(k, std::memory_order_relaxed);
}

uint64_t alloc_count() { return g_count.load(std::memory_order_relaxed); }

void reset_alloc_count() { g_count.store(0, std::memory_order_relaxed); }

}  // namespace th
