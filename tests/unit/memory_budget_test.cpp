// The memory budget: adds and longer updates that would take the history
// past what a load of it needs (load_memory_bound) are refused with -2 and
// change nothing; the store's count of record bytes, on which that rests,
// agrees with what a full save writes, also after loads that succeed and
// loads that run out of memory. The budget is lowered here through the
// test hook; the memory_budget_large and _small tests of the 32-bit build
// (tests/host) fill a history to the build's own budget and load it back
// in a fresh process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "history_builder.h"
#include "historyfile/load.h"
#include "historyfile/save.h"
#include "platform/memory.h"
#include "records/record.h"
#include "taskhistory.h"
#include "test_fs.h"
#include "test_hooks/allocation.h"
#include "tree/store.h"
#include "tree_dump.h"

namespace {

using th_test::Bytes;
using th_test::TestFs;

NodeId root() { return ::get_root_info(nullptr); }

class MemoryBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::uninit();
    ASSERT_EQ(::init("h", 1), -4);
    ASSERT_TRUE(history_builder::bare_root());
    ASSERT_TRUE(history_builder::grow(40, "n", 50, &built));
  }
  void TearDown() override {
    th::set_alloc_failure(0, false);
    th::exchange_memory_budget_for_testing(0);
    ::uninit();
  }
  th::Store& store() { return *th::the_store(); }
  uint32_t nodes() {
    th::LockGuard guard(store().lock);
    return store().live_nodes();
  }
  uint64_t record_bytes() {
    th::LockGuard guard(store().lock);
    return store().record_bytes();
  }
  // The size of a full save of the library's tree, in a file system of its
  // own.
  uint64_t saved_size() {
    TestFs other;
    th_test::UseFs use(other);
    EXPECT_TRUE(th::save_history_file(2, 5, "x", store()));
    return other.bytes("x").size();
  }
  // Puts the budget where the tree as it stands, grown by `more` nodes of
  // `bytes` record bytes each, just fits.
  void budget_for(uint32_t more, uint32_t bytes) {
    th::exchange_memory_budget_for_testing(
        th::load_memory_bound(uint64_t{nodes()} + more, record_bytes() + uint64_t{more} * bytes));
  }
  static uint32_t packed_size(const ItemInfo& it) { return th::pack_record(1, &it, nullptr); }

  TestFs fs;
  th_test::UseFs use{fs};
  history_builder::Built built;
};

// Every live node stands in the tree here, so a full save writes each of
// them: its size follows from the count of nodes and of record bytes.
TEST_F(MemoryBudgetTest, TheRecordBytesAgreeWithAFullSaveThroughEveryChange) {
  const auto agrees = [this](const char* after) {
    EXPECT_EQ(th::saved_file_bytes(nodes(), record_bytes()), saved_size()) << after;
  };
  agrees("adds");
  ItemInfo longer = history_builder::item_record("longer", 7, 3000);
  longer.id = built.items[3];
  ASSERT_EQ(::update_item_info(&longer), 0);
  agrees("a longer record");
  ItemInfo shorter = history_builder::item_record("s", 8, 0);
  shorter.id = built.items[4];
  ASSERT_EQ(::update_item_info(&shorter), 0);
  agrees("a shorter record");
  ASSERT_EQ(::move_item(root(), built.items.back()), 0);
  agrees("a move");
  ASSERT_EQ(::delete_category(built.categories[1]), 0);
  agrees("a deleted subtree");
  ASSERT_EQ(::flush_to_disk(), 0);
  const uint64_t before = record_bytes();
  ::uninit();
  ASSERT_EQ(::init("h", 1), 0);
  EXPECT_EQ(record_bytes(), before);
  agrees("a load");
  // A load that runs out of memory at its first, middle or last
  // allocation leaves the tree and its count as they were.
  int32_t major = 0;
  int32_t minor = 0;
  // (The second load finds the slots the first one freed in the store's
  // pool: the loads after it make as many allocations as it does.)
  ASSERT_EQ(th::load_history_file(&major, &minor, "h", store()), th::kLoaded);
  th::reset_alloc_count();
  ASSERT_EQ(th::load_history_file(&major, &minor, "h", store()), th::kLoaded);
  const uint64_t allocations = th::alloc_count();
  ASSERT_GT(allocations, 20u);
  for (uint64_t k : {uint64_t{1}, allocations / 2, allocations}) {
    th::set_alloc_failure(k, true);
    const th::LoadResult r = th::load_history_file(&major, &minor, "h", store());
    th::set_alloc_failure(0, false);
    EXPECT_EQ(r, th::kLoadNoMemory) << k << " of " << allocations;
    EXPECT_EQ(record_bytes(), before) << k;
  }
  agrees("loads that ran out of memory");
}

// Up to the budget every add succeeds; past it adds of either kind and
// longer records are refused with -2 and change nothing, while records of
// the same or a smaller size, deletes and moves go on. Freeing room lets
// adds in again.
TEST_F(MemoryBudgetTest, AddsAndLongerRecordsPastTheBudgetAreRefusedAndChangeNothing) {
  const ItemInfo filler = history_builder::item_record("fill", 1, 900);
  const uint32_t size = packed_size(filler);
  budget_for(25, size);
  const NodeId parent = built.categories.back();
  std::vector<NodeId> added;
  for (int i = 0; i < 25; ++i) {
    ItemInfo it = filler;
    ASSERT_EQ(::add_item_to_category(parent, &it), 0) << i;
    added.push_back(it.id);
  }
  const std::string tree = tree_dump::tree_fingerprint();
  const uint32_t count = nodes();
  const uint64_t bytes = record_bytes();

  ItemInfo one_more = filler;
  CategoryInfo small_category = history_builder::category_record("c", 2);
  ItemInfo grown = history_builder::item_record("grown", 3, 901);
  grown.id = built.items[0];
  struct Refused {
    const char* what;
    int32_t (*call)(void*);
    void* arg;
  } refused[] = {
      {"an item", [](void* a) { return ::add_item_to_category(root(), static_cast<ItemInfo*>(a)); },
       &one_more},
      {"a category",
       [](void* a) { return ::add_category_to_category(root(), static_cast<CategoryInfo*>(a)); },
       &small_category},
      {"a longer record", [](void* a) { return ::update_item_info(static_cast<ItemInfo*>(a)); },
       &grown},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(r.call(r.arg), -2) << r.what;
    EXPECT_EQ(tree_dump::tree_fingerprint(), tree) << r.what;
    EXPECT_EQ(nodes(), count) << r.what;
    EXPECT_EQ(record_bytes(), bytes) << r.what;
  }

  // A record of the same size is taken, and so is a shorter one.
  ItemInfo same_size = filler;
  same_size.id = added[0];
  same_size.value1 += 1;
  EXPECT_EQ(::update_item_info(&same_size), 0);
  ItemInfo tiny = history_builder::item_record("t", 5, 0);
  tiny.id = added[1];
  EXPECT_EQ(::update_item_info(&tiny), 0);
  EXPECT_EQ(record_bytes(), bytes - size + packed_size(tiny));
  EXPECT_EQ(::move_item(root(), tiny.id), 0);

  // What the shorter record freed is not room for a whole further item;
  // the delete of one is.
  ItemInfo again = filler;
  EXPECT_EQ(::add_item_to_category(parent, &again), -2);
  ASSERT_EQ(::delete_item(added[2]), 0);
  again = filler;
  EXPECT_EQ(::add_item_to_category(parent, &again), 0);
  again = filler;
  EXPECT_EQ(::add_item_to_category(parent, &again), -2);
}

// The count starts again from the file after a load: a history saved at
// its budget loads back whole, and the next add is refused as before.
TEST_F(MemoryBudgetTest, AHistoryFilledToItsBudgetLoadsBackAndStaysThere) {
  const ItemInfo filler = history_builder::item_record("fill", 1, 4000);
  budget_for(30, packed_size(filler));
  const NodeId parent = built.categories[2];
  int added = 0;
  for (;; ++added) {
    ItemInfo it = filler;
    const int32_t r = ::add_item_to_category(parent, &it);
    if (r != 0) {
      EXPECT_EQ(r, -2);
      break;
    }
  }
  EXPECT_EQ(added, 30);
  ASSERT_EQ(::flush_to_disk(), 0);
  const std::string tree = tree_dump::tree_fingerprint();
  const uint32_t count = nodes();
  ::uninit();
  ASSERT_EQ(::init("h", 1), 0);
  EXPECT_EQ(tree_dump::tree_fingerprint(), tree);
  EXPECT_EQ(nodes(), count);
  ItemInfo it = filler;
  EXPECT_EQ(::add_item_to_category(root(), &it), -2);
  EXPECT_EQ(nodes(), count);
}

// Without a budget (0 puts the platform's own back) nothing is counted
// against the adds; the 32-bit build has a budget of its own.
TEST_F(MemoryBudgetTest, ThePlatformsOwnBudget) {
  th::exchange_memory_budget_for_testing(1);
  ItemInfo it = history_builder::item_record("x", 1, 0);
  EXPECT_EQ(::add_item_to_category(root(), &it), -2);
  EXPECT_EQ(th::exchange_memory_budget_for_testing(0), 1u);
  const uint64_t own = th::memory_budget();
  if (sizeof(void*) == 4) {
    EXPECT_LT(own, uint64_t{2} << 30);
  } else {
    EXPECT_EQ(own, th::kNoMemoryBudget);
  }
  EXPECT_EQ(::add_item_to_category(root(), &it), 0);
}

}  // namespace
