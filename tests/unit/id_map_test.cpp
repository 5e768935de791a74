#include "tree/id_map.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

namespace th {
namespace {

// Keys live in a vector indexed by slot, as node ids live in nodes.
struct Keys {
  std::vector<uint32_t> key;
  static uint32_t of(const void* ctx, uint32_t slot) {
    return static_cast<const Keys*>(ctx)->key[slot];
  }
};

// Keys of a step: scattered (few distinct, so that probe runs collide and
// erase shifts a lot), or drawn from a counter as the store draws ids,
// with old keys kept among new ones.
struct KeyShape {
  const char* name;
  uint32_t (*key)(std::mt19937& rng, uint32_t step);
};
const KeyShape kShapes[] = {
    {"scattered",
     [](std::mt19937& rng, uint32_t) -> uint32_t {
       return static_cast<uint32_t>(rng() % 5000 * 2654435761u);
     }},
    {"from a counter",
     [](std::mt19937& rng, uint32_t step) -> uint32_t {
       return static_cast<uint32_t>(rng() % 4 == 0 ? rng() % 3000 : step / 2 + rng() % 3000);
     }},
};

TEST(IdMap, AgreesWithAModelUnderRandomInsertsAndErases) {
  for (const KeyShape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    Keys keys;
    IdMap map(&Keys::of, &keys);
    std::unordered_map<uint32_t, uint32_t> model;
    std::mt19937 rng(7);
    for (uint32_t step = 0; step < 200000; ++step) {
      const uint32_t key = shape.key(rng, step);
      auto it = model.find(key);
      if (it == model.end()) {
        keys.key.push_back(key);
        const uint32_t slot = static_cast<uint32_t>(keys.key.size() - 1);
        ASSERT_TRUE(map.insert(slot));
        model[key] = slot;
      } else if (rng() % 2) {
        map.erase(key);
        model.erase(it);
      }
      ASSERT_EQ(map.size(), model.size());
      const uint32_t probe = shape.key(rng, step);
      auto m = model.find(probe);
      ASSERT_EQ(map.find(probe), m == model.end() ? IdMap::kEmpty : m->second);
    }
    for (const auto& [key, slot] : model) ASSERT_EQ(map.find(key), slot);
  }
}

// Ids in a run, as a load makes them, lie each at its own place.
TEST(IdMap, IdsFromACounterLieEachAtItsOwnPlace) {
  Keys keys;
  IdMap map(&Keys::of, &keys);
  const uint32_t n = 50000;
  ASSERT_TRUE(map.reserve(n));
  for (uint32_t i = 0; i < n; ++i) {
    keys.key.push_back(0xFFFF0000u + i);  // runs across the wrap of the counter too
    ASSERT_TRUE(map.insert(i));
  }
  EXPECT_EQ(map.longest_probe(), 1u);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(map.find(0xFFFF0000u + i), i);
}

TEST(IdMap, EmptyMapFindsNothingAndEraseIsHarmless) {
  Keys keys;
  IdMap map(&Keys::of, &keys);
  EXPECT_EQ(map.find(0), IdMap::kEmpty);
  map.erase(42);
  EXPECT_EQ(map.size(), 0u);
}

}  // namespace
}  // namespace th
