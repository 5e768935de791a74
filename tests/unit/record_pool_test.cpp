// The record pool: records taken one after the other lie one after the
// other, given-back slots serve records of their size, large records stand
// alone, every record counts as an allocation, and a load lays the tree's
// records out in file order whatever the store held before; a flush lays
// a session's records out in file order again, also while other threads
// change them, and leaves them where they are when memory for the copies
// lacks.
#include "tree/record_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "during_flush.h"
#include "history_builder.h"
#include "historyfile/load.h"
#include "platform/memory.h"
#include "saved_bytes.h"
#include "taskhistory.h"
#include "test_fs.h"
#include "test_hooks/allocation.h"
#include "tree/store.h"
#include "tree_dump.h"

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

// A pool that takes over another's chunks serves its records and its
// free space: records it handed out go back to the new owner, and its
// unused chunk space serves later records.
TEST(RecordPool, AdoptingAPoolKeepsItsRecordsAndItsFreeSpace) {
  RecordPool a, b;
  uint8_t* mine = a.take(50);
  uint8_t* theirs = b.take(100);  // the rest of b's first chunk (64 KiB) is free space
  ASSERT_TRUE(mine != nullptr && theirs != nullptr);
  fill(theirs, 100);
  const uint64_t both = a.held_bytes() + b.held_bytes();
  ASSERT_TRUE(a.adopt(b));
  EXPECT_EQ(b.held_bytes(), 0u);
  EXPECT_EQ(a.held_bytes(), both);
  EXPECT_TRUE(holds(theirs, 100));
  a.give_back(theirs);
  EXPECT_EQ(a.take(100), theirs);
  // b's free space, in slots of the largest size: no new chunk for them.
  std::vector<uint8_t*> large;
  for (int i = 0; i < 3; ++i) {
    large.push_back(a.take(16379));
    ASSERT_NE(large.back(), nullptr);
    fill(large.back(), 16379);
  }
  EXPECT_EQ(a.held_bytes(), both);
  for (uint8_t* r : large) EXPECT_TRUE(holds(r, 16379));
  for (uint8_t* r : large) a.give_back(r);
  a.give_back(theirs);
  a.give_back(mine);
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

// The records of the library's tree in file order that do not lie right
// behind the record before them; *blocks gets the records' count.
uint32_t out_of_order(uint32_t* blocks) {
  th::Store& s = *th::the_store();
  th::LockGuard guard(s.lock);
  uint32_t scattered = 0;
  *blocks = 0;
  const uint8_t* next_at = nullptr;
  th::Node* root = s.root();
  for (th::Node* n = root; n != nullptr;
       n = s.next_preorder(n, root, th::is_category(n->kind) && n->record != nullptr)) {
    if (n->record == nullptr) continue;
    ++*blocks;
    if (n->record != next_at) ++scattered;
    next_at = RecordPool::next_in_order(n->record, n->record_size);
  }
  return scattered;
}

class RecordLayoutTest : public ::testing::Test {
 protected:
  // A session's tree, never saved: 400 nodes added below parents spread
  // over the tree, so that the order of the adds is not the file's.
  void SetUp() override {
    ::uninit();
    ASSERT_EQ(::init("h", 1), -4);
    ASSERT_TRUE(history_builder::bare_root());
    ASSERT_TRUE(history_builder::grow(400, "s", 40, &built));
    uint32_t blocks = 0;
    ASSERT_GT(out_of_order(&blocks), blocks / 4);
  }
  void TearDown() override {
    th::set_alloc_failure(0, false);
    th::exchange_memory_budget_for_testing(0);
    ::uninit();
  }
  th_test::TestFs fs;
  th_test::DuringFlush during{fs};
  th_test::UseFs use{during};
  history_builder::Built built;
};

TEST_F(RecordLayoutTest, AFlushLaysTheRecordsOutInFileOrder) {
  const std::string tree = tree_dump::tree_fingerprint();
  ASSERT_EQ(::flush_to_disk(), 0);
  // Only the first record of each chunk of the copies starts elsewhere
  // (the records take about 70 KiB: chunks of 64 and 128 KiB).
  uint32_t blocks = 0;
  EXPECT_LE(out_of_order(&blocks), 2u);
  EXPECT_EQ(blocks, 401u);
  EXPECT_EQ(tree_dump::tree_fingerprint(), tree);
  const th_test::FlushedSave want = th_test::full_save_of_tree();
  EXPECT_EQ(fs.bytes("h"), want);
  EXPECT_EQ(fs.bytes("h.bak"), want);
}

// Records replaced, deleted and added while the flush writes keep what
// the calls gave them; the records the flush copied serve the tree.
TEST_F(RecordLayoutTest, RecordsChangedWhileTheFlushWritesKeepTheirChanges) {
  std::string changed;
  during.arm_on_another_thread([&] {
    ItemInfo longer = history_builder::item_record("longer", 70, 300);
    longer.id = built.items[3];
    ItemInfo same = history_builder::item_record("s5", 5, 40);  // its own size
    same.id = built.items[5];
    same.value1 = 4242;
    ItemInfo added = history_builder::item_record("added", 71, 10);
    EXPECT_EQ(::update_item_info(&longer), 0);
    EXPECT_EQ(::update_item_info(&same), 0);
    EXPECT_EQ(::delete_item(built.items[9]), 0);
    EXPECT_TRUE(history_builder::add_fixed(built.categories[2], &added));
    changed = tree_dump::tree_fingerprint();
  });
  const std::string before = tree_dump::tree_fingerprint();
  ASSERT_EQ(::flush_to_disk(), 0);
  ASSERT_TRUE(during.ran());
  EXPECT_NE(changed, before);
  EXPECT_EQ(tree_dump::tree_fingerprint(), changed);
  // The records lie in order but for the chunks' first ones, the three
  // made while the flush wrote (behind the copies), the ones behind
  // those, and the one behind the deleted one.
  uint32_t blocks = 0;
  EXPECT_LE(out_of_order(&blocks), 2u + 3 + 3 + 1);
  // The next flush saves the changes from them.
  ASSERT_EQ(::flush_to_disk(), 0);
  EXPECT_EQ(fs.bytes("h"), th_test::full_save_of_tree());
  EXPECT_EQ(tree_dump::tree_fingerprint(), changed);
}

// Without memory for the copies (the budget, or an allocation that
// fails), the flush saves from the records where they lie.
TEST_F(RecordLayoutTest, WithoutMemoryForTheCopiesTheRecordsStayWhereTheyAre) {
  uint32_t blocks = 0;
  const uint32_t scattered = out_of_order(&blocks);
  const std::string tree = tree_dump::tree_fingerprint();
  {
    th::Store& s = *th::the_store();
    th::LockGuard guard(s.lock);
    // Enough for the history, not for its records twice.
    th::exchange_memory_budget_for_testing(th::load_memory_bound(s.live_nodes(), s.record_bytes()) +
                                           s.record_pool_bytes());
  }
  ASSERT_EQ(::flush_to_disk(), 0);
  EXPECT_EQ(out_of_order(&blocks), scattered);
  EXPECT_EQ(fs.bytes("h"), th_test::full_save_of_tree());
  th::exchange_memory_budget_for_testing(0);
  // A copy that fails half way (the records' first chunk, then every
  // allocation from the 150th of the flush on).
  CategoryInfo c = history_builder::category_record("shape", 7);
  ASSERT_TRUE(history_builder::add_fixed(::get_root_info(nullptr), &c));
  ASSERT_EQ(::delete_category(c.id), 0);
  th::set_alloc_failure(150, true);
  ASSERT_EQ(::flush_to_disk(), 0);
  th::set_alloc_failure(0, false);
  EXPECT_EQ(out_of_order(&blocks), scattered);
  EXPECT_EQ(fs.bytes("h"), th_test::full_save_of_tree());
  EXPECT_EQ(fs.bytes("h.bak"), th_test::full_save_of_tree());
  EXPECT_EQ(tree_dump::tree_fingerprint(), tree);
}

}  // namespace
