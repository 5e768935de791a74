// Model-based test: long random sequences of export calls, each checked
// against the reference model (model.h, model_calls.h): every result,
// every record written back, every child order. The sequences mix in
// flush_to_disk, uninit and init, so the tree also goes through the real
// history file over and over. Fixed seeds: a failure repeats exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "model_ops.h"
#include "taskhistory.h"
#include "temp_folder.h"

namespace {

// A fresh folder for the history files of one run, removed afterwards.
class ModelTest : public ::testing::TestWithParam<uint64_t> {
 protected:
  void SetUp() override { ::uninit(); }
  void TearDown() override { ::uninit(); }
  std::string history_path() const { return dir_.file("history.dat"); }

  // The seed names the run.
  th_test::TempFolder dir_{"th_model_" + std::to_string(GetParam()) + "_"};
};

// Steps per seed; TH_MODEL_STEPS overrides (for longer runs by hand).
size_t steps() {
  const char* v = std::getenv("TH_MODEL_STEPS");
  return v != nullptr ? size_t(std::strtoull(v, nullptr, 10)) : 4000;
}

TEST_P(ModelTest, RandomSequenceAgreesWithTheModel) {
  model::Checked c;
  c.path = history_path();
  ASSERT_TRUE(c.do_init(true)) << c.error;
  model::SeededSource src(GetParam());
  model::OpDecoder ops(src, c, model::OpLimits{});
  for (size_t i = 0; i < steps(); ++i)
    ASSERT_TRUE(ops.step()) << "seed " << GetParam() << ", step " << i << ": " << c.error;
  if (!c.store) {
    ASSERT_TRUE(c.do_init(false)) << c.error;
  }
  ASSERT_TRUE(c.do_flush() && c.do_uninit() && c.do_init(true)) << c.error;
  EXPECT_GT(c.calls, steps());
  EXPECT_GT(c.loads, 3u) << "the sequence should reload the tree several times";
  EXPECT_GT(c.calls_during_writes, 0u) << "some calls should run while a flush writes";
  std::printf(
      "[model] seed %llu: %llu calls checked, %llu reloads, %llu calls while a flush wrote\n",
      (unsigned long long)GetParam(), (unsigned long long)c.calls, (unsigned long long)c.loads,
      (unsigned long long)c.calls_during_writes);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ModelTest, ::testing::Values(1u, 2u, 3u, 20240229u));

// The same decoder over a store kept in memory only: no lifecycle calls,
// a larger tree.
TEST(ModelTestNoFiles, LargeTreeWithoutReloads) {
  ::uninit();
  model::Checked c;
  c.path = "";  // names no file: init builds the default tree and gives -4
  ASSERT_TRUE(c.do_init(false)) << c.error;
  model::SeededSource src(77);
  model::OpDecoder ops(src, c, model::OpLimits{800, false});
  size_t largest = 0;
  for (size_t i = 0; i < steps(); ++i) {
    ASSERT_TRUE(ops.step()) << "step " << i << ": " << c.error;
    largest = std::max(largest, c.t.live());
  }
  EXPECT_TRUE(c.check_all()) << c.error;
  EXPECT_GT(largest, 100u) << "the sequence should grow a tree of some size";
  ::uninit();
}

}  // namespace
