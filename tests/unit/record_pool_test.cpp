// The record pool: records taken one after the other lie one after the
// other, given-back slots serve records of their size, large records stand
// alone, every record counts as an allocation, and a load lays the tree's
// records out in file order whatever the store held before.
#include "tree/record_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "history_builder.h"
#include "historyfile/load.h"
#include "platform/memory.h"
#include "taskhistory.h"
#include "test_fs.h"
#include "test_hooks/allocation.h"
#include "tree/store.h"

namespace {

using th::RecordPool;

// Fills a record with its own size, so that an overlap shows.
void fill(uint8_t* r, uint32_t size) { std::memset(r, static_cast<int>(size & 0xFF), size + 1); }

bool holds(const uint8_t* r, uint32_t size) {
  for (uint32_t i = 0; i <= size; ++i) {
    if (r[i] != static_cast<uint8_t>(size & 0xFF)) return false;
  }
  return true;
}

TEST(RecordPool, RecordsTakenInOrderLieBackToBackAcrossChunks) {
  RecordPool pool;
  std::vector<std::pair<uint8_t*, uint32_t>> taken;
  // Enough to fill the first chunks (64 KiB, 128 KiB) and go on.
  for (uint32_t i = 0; i < 2000; ++i) {
    const uint32_t size = 3 + (i * 37) % 400;
    uint8_t* r = pool.take_in_order(size);
    ASSERT_NE(r, nullptr) << i;
    fill(r, size);
    taken.push_back({r, size});
  }
  uint32_t back_to_back = 0;
  for (size_t i = 1; i < taken.size(); ++i) {
    const uintptr_t prev = reinterpret_cast<uintptr_t>(taken[i - 1].first);
    const uintptr_t next = reinterpret_cast<uintptr_t>(taken[i].first);
    // The next record starts behind the previous one's slot: its header,
    // the record, the spare byte, rounded to 8.
    const uintptr_t slot = (4 + taken[i - 1].second + 1 + 7) & ~uintptr_t{7};
    if (next == prev + (slot < 16 ? 16 : slot)) ++back_to_back;
  }
  // Only the first record of each new chunk starts elsewhere.
  EXPECT_GE(back_to_back, taken.size() - 1 - 8);
  EXPECT_GT(pool.held_bytes(), uint64_t{64} << 10);
  for (const auto& t : taken) EXPECT_TRUE(holds(t.first, t.second));
  for (const auto& t : taken) pool.give_back(t.first);
}

TEST(RecordPool, ASlotGivenBackServesTheNextRecordOfItsSizeButNotARecordInOrder) {
  RecordPool pool;
  uint8_t* a = pool.take(100);
  uint8_t* b = pool.take(100);
  uint8_t* c = pool.take(300);
  ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
  pool.give_back(a);
  uint8_t* in_order = pool.take_in_order(100);
  EXPECT_GT(in_order, c);
  uint8_t* other = pool.take(300);  // another slot size
  EXPECT_NE(other, a);
  EXPECT_EQ(pool.take(101), a);  // the same slot size (112 bytes)
  pool.give_back(b);
  pool.give_back(c);
  EXPECT_EQ(pool.take(303), c);  // 312 bytes, as 300's
  EXPECT_EQ(pool.take(100), b);
  for (uint8_t* r : {a, b, c, in_order, other}) pool.give_back(r);
}

TEST(RecordPool, LargeRecordsStandAloneAndGoBackWhole) {
  RecordPool pool;
  uint8_t* small = pool.take(10);
  ASSERT_NE(small, nullptr);
  const uint64_t chunks = pool.held_bytes();
  for (uint32_t size : {16379u, 16380u, 100000u, 3u << 20}) {
    uint8_t* r = pool.take(size);
    ASSERT_NE(r, nullptr) << size;
    fill(r, size);
    EXPECT_TRUE(holds(r, size));
    if (size <= 16379) {
      EXPECT_EQ(pool.held_bytes(), chunks) << size;  // a slot of the chunk
    } else {
      EXPECT_EQ(pool.held_bytes(), chunks + 8 + size + 1) << size;
    }
    pool.give_back(r);
    EXPECT_EQ(pool.held_bytes(), chunks) << size;
  }
  pool.give_back(small);
}

// One allocation a record, whether it comes from a new chunk, the chunk's
// free space, a slot given back or a block of its own; a failed one takes
// nothing.
TEST(RecordPool, EveryRecordCountsAsOneAllocationThatATestCanFail) {
  RecordPool pool;
  uint8_t* first = pool.take(50);  // the chunk table and the first chunk
  ASSERT_NE(first, nullptr);
  struct Case {
    const char* what;
    uint32_t size;
    bool give_back_first;
  };
  const Case cases[] = {
      {"the chunk's free space", 50, false},
      {"a slot given back", 50, true},
      {"a block of its own", 50000, false},
  };
  for (const Case& c : cases) {
    if (c.give_back_first) pool.give_back(first);
    th::reset_alloc_count();
    th::set_alloc_failure(1, false);
    EXPECT_EQ(pool.take(c.size), nullptr) << c.what;
    EXPECT_EQ(th::alloc_count(), 1u) << c.what;
    uint8_t* r = pool.take(c.size);
    EXPECT_NE(r, nullptr) << c.what;
    EXPECT_EQ(th::alloc_count(), 2u) << c.what;
    if (c.give_back_first) {
      EXPECT_EQ(r, first) << c.what;  // the failed take left the slot on its list
      first = r;
    } else {
      pool.give_back(r);
    }
  }
  th::set_alloc_failure(0, false);
  pool.give_back(first);
}

// Whatever a session freed before, a load takes fresh space for its
// records, one after the other in file order.
TEST(RecordPool, ALoadLaysTheRecordsOutInFileOrder) {
  th_test::TestFs fs;
  th_test::UseFs use{fs};
  history_builder::Built built;
  ASSERT_TRUE(history_builder::saved_history(300, "p", 20, &built));
  ::uninit();
  th::Store store;
  th::LockGuard guard(store.lock);
  // Slots of every size given back, which a load must not take.
  std::vector<uint8_t*> freed;
  for (uint32_t size = 1; size < 2000; size += 3) freed.push_back(store.new_record(size));
  for (uint8_t* r : freed) store.free_record(r);
  int32_t major = 0, minor = 0;
  ASSERT_EQ(th::load_history_file(&major, &minor, "h", store), 0);
  const uint8_t* last = nullptr;
  uint32_t last_size = 0;
  uint32_t blocks = 0, back_to_back = 0;
  th::Node* root = store.root();
  for (th::Node* n = root; n != nullptr; n = store.next_preorder(n, root, true)) {
    if (n->record == nullptr) continue;
    ++blocks;
    for (uint8_t* r : freed) EXPECT_NE(n->record, r);
    if (last != nullptr) {
      EXPECT_GT(n->record, last);
      const uintptr_t slot = (4 + last_size + 1 + 7) & ~uintptr_t{7};
      if (reinterpret_cast<uintptr_t>(n->record) == reinterpret_cast<uintptr_t>(last) + slot) {
        ++back_to_back;
      }
    }
    last = n->record;
    last_size = n->record_size;
  }
  EXPECT_EQ(blocks, 301u);
  EXPECT_GE(back_to_back, blocks - 1 - 8);
}

}  // namespace
