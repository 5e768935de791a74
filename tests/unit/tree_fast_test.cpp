// The tree's fast paths: the id table sized ahead for a known count, and
// the look-up of the child that enumeration has just found, which must
// stay right when that child is destroyed and its slot reused.
#include <gtest/gtest.h>

#include <vector>

#include "platform/memory.h"
#include "test_hooks/allocation.h"
#include "tree/id_map.h"
#include "tree/store.h"

namespace {

struct Keys {
  std::vector<uint32_t> key;
  static uint32_t of(const void* ctx, uint32_t slot) {
    return static_cast<const Keys*>(ctx)->key[slot];
  }
};

TEST(IdMapReserve, ReservedRoomTakesThatManyInsertsWithoutAllocating) {
  for (uint32_t n : {1u, 12u, 13u, 16u, 17u, 100u, 1000u, 100009u}) {
    Keys keys;
    th::IdMap map(&Keys::of, &keys);
    keys.key.push_back(0xdead);
    ASSERT_TRUE(map.insert(0));  // the table exists already
    ASSERT_TRUE(map.reserve(n + 1));
    th::reset_alloc_count();
    for (uint32_t i = 1; i <= n; ++i) {
      keys.key.push_back(i * 7919u);
      ASSERT_TRUE(map.insert(i));
    }
    EXPECT_EQ(th::alloc_count(), 0u) << n;
    for (uint32_t i = 0; i <= n; ++i) ASSERT_EQ(map.find(keys.key[i]), i) << n;
    EXPECT_EQ(map.find(3u), th::IdMap::kEmpty);
  }
}

TEST(IdMapReserve, GrowingOneAtATimeThenErasingKeepsEveryKeyFindable) {
  Keys keys;
  th::IdMap map(&Keys::of, &keys);
  constexpr uint32_t kCount = 50000;
  for (uint32_t i = 0; i < kCount; ++i) {
    keys.key.push_back(i + 1);  // ids come from a counter
    ASSERT_TRUE(map.insert(i));
  }
  for (uint32_t i = 0; i < kCount; i += 2) map.erase(i + 1);
  for (uint32_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(map.find(i + 1), i % 2 ? i : th::IdMap::kEmpty) << i;
  }
  EXPECT_EQ(map.size(), kCount / 2);
}

TEST(StoreLookup, TheEnumeratedChildIsFoundAndForgottenWithItsSlot) {
  th::Store store;
  th::Node* parent = store.make_node(0);
  store.root_id = parent->id;
  for (int i = 0; i < 4; ++i) store.insert_child(parent, store.make_node(1));
  const NodeId third = store.nth_child(parent, th::ChildKind::kItems, 2);
  ASSERT_NE(third, 0u);
  th::Node* node = store.lookup(third);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->id, third);
  const uint32_t slot = node->self;

  ASSERT_EQ(store.remove_child(parent, third), th::TreeEdit::kDone);
  EXPECT_EQ(store.lookup(third), nullptr);
  th::Node* reused = store.make_node(1);  // the freed slot comes back first
  ASSERT_EQ(reused->self, slot);
  EXPECT_EQ(store.lookup(third), nullptr);
  EXPECT_EQ(store.lookup(reused->id), reused);
  EXPECT_EQ(store.lookup(store.nth_child(parent, th::ChildKind::kItems, 2))->id,
            store.nth_child(parent, th::ChildKind::kItems, 2));
  store.destroy_node(reused);
}

}  // namespace
