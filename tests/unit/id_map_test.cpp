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

TEST(IdMap, AgreesWithAModelUnderRandomInsertsAndErases) {
  Keys keys;
  IdMap map(&Keys::of, &keys);
  std::unordered_map<uint32_t, uint32_t> model;
  std::mt19937 rng(7);
  for (int step = 0; step < 200000; ++step) {
    // Few distinct keys, so that probe runs collide and erase shifts a lot.
    const uint32_t key = rng() % 5000 * 2654435761u;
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
    const uint32_t probe = rng() % 5000 * 2654435761u;
    auto m = model.find(probe);
    ASSERT_EQ(map.find(probe), m == model.end() ? IdMap::kEmpty : m->second);
  }
  for (const auto& [key, slot] : model) ASSERT_EQ(map.find(key), slot);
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
