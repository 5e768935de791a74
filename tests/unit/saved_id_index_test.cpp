// The loader's saved-id index against a model: adds (with duplicates) and
// look-ups while it grows from empty, and room reserved ahead.
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "historyfile/saved_id_index.h"
#include "platform/memory.h"
#include "test_hooks/allocation.h"

namespace {

using th::Insertion;
using th::SavedIdIndex;

TEST(SavedIdIndex, AgreesWithAModelWhileGrowingFromEmpty) {
  SavedIdIndex index;
  std::unordered_map<uint32_t, uint32_t> model;
  std::mt19937 rng(3);
  for (uint32_t slot = 0; slot < 100000; ++slot) {
    // Ids from a small range, so that duplicates come often.
    const uint32_t id = static_cast<uint32_t>(rng() % 150000) * 2654435761u;
    const bool fresh = model.emplace(id, slot).second;
    ASSERT_EQ(index.add(id, slot), fresh ? Insertion::kStored : Insertion::kPresent) << slot;
    const uint32_t probe = static_cast<uint32_t>(rng() % 150000) * 2654435761u;
    const auto m = model.find(probe);
    ASSERT_EQ(index.find(probe), m == model.end() ? SavedIdIndex::kNone : m->second);
  }
  EXPECT_EQ(index.size(), model.size());
  for (const auto& [id, slot] : model) ASSERT_EQ(index.find(id), slot);
  index.clear();
  EXPECT_EQ(index.find(model.begin()->first), SavedIdIndex::kNone);
  EXPECT_EQ(index.size(), 0u);
}

TEST(SavedIdIndex, ReservedRoomTakesThatManyAddsWithoutAllocating) {
  for (uint32_t n : {0u, 1u, 8u, 9u, 1000u, 100009u}) {
    SavedIdIndex index;
    ASSERT_TRUE(index.reserve(n));
    th::reset_alloc_count();
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(index.add(i * 7u + 1u, i), Insertion::kStored);
    EXPECT_EQ(th::alloc_count(), 0u) << n;
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(index.find(i * 7u + 1u), i);
  }
}

TEST(SavedIdIndex, AnAddThatCannotGrowChangesNothing) {
  SavedIdIndex index;
  for (uint32_t i = 0; i < 8; ++i) ASSERT_EQ(index.add(i, i), Insertion::kStored);
  // Adds with allocation failing, until the first one that has to grow.
  uint32_t n = 8;
  th::set_alloc_failure(1, false);
  while (index.add(100 + n, n) == Insertion::kStored) {
    ++n;
    th::set_alloc_failure(1, false);
    ASSERT_LT(n, 100u);
  }
  th::set_alloc_failure(0, false);
  EXPECT_EQ(index.size(), n);
  EXPECT_EQ(index.find(100 + n), SavedIdIndex::kNone);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(index.find(i), i);
  for (uint32_t i = 8; i < n; ++i) EXPECT_EQ(index.find(100 + i), i);
  EXPECT_EQ(index.add(100 + n, n), Insertion::kStored);
}

// Ids chosen so that a fixed multiplicative hash puts them all in one run
// of places: the seeded hash spreads them, so that an add probes a few
// places, not the whole run.
TEST(SavedIdIndex, IdsAimedAtAFixedHashDoNotMakeLongProbes) {
  SavedIdIndex index;
  const uint32_t n = 1u << 16;
  ASSERT_TRUE(index.reserve(n));
  // (id * 0x9E3779B1) >> 15 is 0 or 1 for every id of this form.
  const uint32_t inverse = 0x0e8b2f51u;  // 0x9E3779B1 * inverse == 1 (mod 2^32)
  ASSERT_EQ(0x9E3779B1u * inverse, 1u);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(index.add(i * inverse, i), Insertion::kStored);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(index.find(i * inverse), i);
  EXPECT_LT(index.longest_probe(), 64u);
}

// Ids as a file this library wrote holds them, in runs: each lies at its
// own place, so that a run of adds and look-ups walks the index in order.
TEST(SavedIdIndex, IdsInARunLieEachAtItsOwnPlace) {
  SavedIdIndex index;
  const uint32_t n = 100000;
  ASSERT_TRUE(index.reserve(n));
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(index.add(5000 + i, i), Insertion::kStored);
  EXPECT_EQ(index.longest_probe(), 1u);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(index.find(5000 + i), i);
  // Absent ids whose places lie inside the run: each look-up stops at once.
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(index.find(5000 + n + i), SavedIdIndex::kNone);
}

// Ids aimed at placement by value: all of them a multiple of the capacity
// that reserve() gives (twice the count, plus one), so that every one has
// the same home place. The first long walk moves the index to its seeded
// hash, and probes stay short.
TEST(SavedIdIndex, IdsAimedAtPlacementByValueDoNotMakeLongProbes) {
  SavedIdIndex index;
  const uint32_t n = 1u << 15;
  ASSERT_TRUE(index.reserve(n));
  const uint32_t cap = 2 * n + 1;
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(index.add(i * cap, i), Insertion::kStored);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(index.find(i * cap), i);
  EXPECT_EQ(index.find(n * cap), SavedIdIndex::kNone);
  EXPECT_LT(index.longest_probe(), 64u);
}

}  // namespace
