// The check value's FCS-16: against a bit-by-bit computation of the same
// polynomial, the published check value of the X.25 CRC, and the test of
// a stored check value.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "historyfile/check_value.h"

namespace {

// The same FCS computed one bit at a time, without the table.
uint16_t fcs_by_bits(uint16_t fcs, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    fcs ^= p[i];
    for (int b = 0; b < 8; ++b) fcs = (fcs & 1) ? static_cast<uint16_t>((fcs >> 1) ^ 0x8408) : fcs >> 1;
  }
  return fcs;
}

TEST(Fcs16, MatchesTheBitwiseComputationOnManyLengthsAndOffsets) {
  std::mt19937 rng(1662);
  std::vector<uint8_t> data(4096 + 16);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t len : {0u, 1u, 2u, 3u, 7u, 8u, 15u, 16u, 17u, 63u, 255u, 1000u, 4096u}) {
      const uint16_t start = static_cast<uint16_t>(rng());
      EXPECT_EQ(th::fcs16_run(start, data.data() + offset, len),
                fcs_by_bits(start, data.data() + offset, len))
          << "offset " << offset << " length " << len;
    }
  }
}

TEST(Fcs16, GivesTheX25CheckValueOfTheStandardString) {
  // The X.25 / PPP CRC of "123456789" is 0x906e (initial ffff, complemented).
  const char* text = "123456789";
  const uint16_t fcs =
      th::fcs16_update(th::kFcsInit, reinterpret_cast<const uint8_t*>(text), 9);
  EXPECT_EQ(th::check_value_of(fcs), 0x906e);
}

TEST(Fcs16, RunsOverPiecesAsOverTheirConcatenation) {
  const uint8_t a[] = {1, 2, 3, 4, 5};
  const uint8_t b[] = {0xff, 0x00, 0x7e};
  std::vector<uint8_t> both(a, a + 5);
  both.insert(both.end(), b, b + 3);
  const uint16_t pieces = th::fcs16_update(th::fcs16_update(th::kFcsInit, a, 5), b, 3);
  EXPECT_EQ(pieces, th::fcs16_update(th::kFcsInit, both.data(), 8));
}

TEST(Fcs16, LengthBelowOneLeavesTheValue) {
  const uint8_t a[] = {9};
  EXPECT_EQ(th::fcs16_update(0x1234, a, 0), 0x1234);
  EXPECT_EQ(th::fcs16_update(0x1234, a, -5), 0x1234);
  EXPECT_EQ(th::fcs16_update(0x1234, nullptr, 0), 0x1234);
}

TEST(Fcs16, CheckPassesForExactlyTheComplementOfTheComputedValue) {
  for (uint32_t computed : {0x0000u, 0xffffu, 0x1234u, 0xf0b8u, 0x8000u}) {
    int passing = 0;
    for (uint32_t stored = 0; stored <= 0xffff; ++stored) {
      if (th::fcs16_check(stored, static_cast<uint16_t>(computed))) {
        ++passing;
        EXPECT_EQ(stored, ~computed & 0xffff);
      }
    }
    EXPECT_EQ(passing, 1) << computed;
  }
}

TEST(Fcs16, CheckLooksAtTheLow16BitsOfTheStoredValueOnly) {
  const uint16_t computed = 0x5a5a;
  const uint32_t good = ~uint32_t{computed} & 0xffff;
  EXPECT_TRUE(th::fcs16_check(good | 0xabcd0000u, computed));
  EXPECT_FALSE(th::fcs16_check(good ^ 1, computed));
}

TEST(Fcs16, NoRecordsGiveCheckValueZero) {
  EXPECT_EQ(th::check_value_of(th::kFcsInit), 0);
  EXPECT_TRUE(th::fcs16_check(0, th::kFcsInit));
}

}  // namespace
