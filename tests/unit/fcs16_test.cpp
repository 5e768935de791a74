// The check value's FCS-16: against a bit-by-bit computation of the same
// polynomial, the published check value of the X.25 CRC, and the test of
// a stored check value.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "historyfile/check_value.h"
#include "historyfile/fcs16_fast.h"

namespace {

// RFC 1662, appendix C.2: fcstab, as the RFC prints it: the independent
// reference for the table the library computes.
constexpr uint16_t kFcsTable[256] = {
    0x0000, 0x1189, 0x2312, 0x329b, 0x4624, 0x57ad, 0x6536, 0x74bf, 0x8c48, 0x9dc1, 0xaf5a, 0xbed3,
    0xca6c, 0xdbe5, 0xe97e, 0xf8f7, 0x1081, 0x0108, 0x3393, 0x221a, 0x56a5, 0x472c, 0x75b7, 0x643e,
    0x9cc9, 0x8d40, 0xbfdb, 0xae52, 0xdaed, 0xcb64, 0xf9ff, 0xe876, 0x2102, 0x308b, 0x0210, 0x1399,
    0x6726, 0x76af, 0x4434, 0x55bd, 0xad4a, 0xbcc3, 0x8e58, 0x9fd1, 0xeb6e, 0xfae7, 0xc87c, 0xd9f5,
    0x3183, 0x200a, 0x1291, 0x0318, 0x77a7, 0x662e, 0x54b5, 0x453c, 0xbdcb, 0xac42, 0x9ed9, 0x8f50,
    0xfbef, 0xea66, 0xd8fd, 0xc974, 0x4204, 0x538d, 0x6116, 0x709f, 0x0420, 0x15a9, 0x2732, 0x36bb,
    0xce4c, 0xdfc5, 0xed5e, 0xfcd7, 0x8868, 0x99e1, 0xab7a, 0xbaf3, 0x5285, 0x430c, 0x7197, 0x601e,
    0x14a1, 0x0528, 0x37b3, 0x263a, 0xdecd, 0xcf44, 0xfddf, 0xec56, 0x98e9, 0x8960, 0xbbfb, 0xaa72,
    0x6306, 0x728f, 0x4014, 0x519d, 0x2522, 0x34ab, 0x0630, 0x17b9, 0xef4e, 0xfec7, 0xcc5c, 0xddd5,
    0xa96a, 0xb8e3, 0x8a78, 0x9bf1, 0x7387, 0x620e, 0x5095, 0x411c, 0x35a3, 0x242a, 0x16b1, 0x0738,
    0xffcf, 0xee46, 0xdcdd, 0xcd54, 0xb9eb, 0xa862, 0x9af9, 0x8b70, 0x8408, 0x9581, 0xa71a, 0xb693,
    0xc22c, 0xd3a5, 0xe13e, 0xf0b7, 0x0840, 0x19c9, 0x2b52, 0x3adb, 0x4e64, 0x5fed, 0x6d76, 0x7cff,
    0x9489, 0x8500, 0xb79b, 0xa612, 0xd2ad, 0xc324, 0xf1bf, 0xe036, 0x18c1, 0x0948, 0x3bd3, 0x2a5a,
    0x5ee5, 0x4f6c, 0x7df7, 0x6c7e, 0xa50a, 0xb483, 0x8618, 0x9791, 0xe32e, 0xf2a7, 0xc03c, 0xd1b5,
    0x2942, 0x38cb, 0x0a50, 0x1bd9, 0x6f66, 0x7eef, 0x4c74, 0x5dfd, 0xb58b, 0xa402, 0x9699, 0x8710,
    0xf3af, 0xe226, 0xd0bd, 0xc134, 0x39c3, 0x284a, 0x1ad1, 0x0b58, 0x7fe7, 0x6e6e, 0x5cf5, 0x4d7c,
    0xc60c, 0xd785, 0xe51e, 0xf497, 0x8028, 0x91a1, 0xa33a, 0xb2b3, 0x4a44, 0x5bcd, 0x6956, 0x78df,
    0x0c60, 0x1de9, 0x2f72, 0x3efb, 0xd68d, 0xc704, 0xf59f, 0xe416, 0x90a9, 0x8120, 0xb3bb, 0xa232,
    0x5ac5, 0x4b4c, 0x79d7, 0x685e, 0x1ce1, 0x0d68, 0x3ff3, 0x2e7a, 0xe70e, 0xf687, 0xc41c, 0xd595,
    0xa12a, 0xb0a3, 0x8238, 0x93b1, 0x6b46, 0x7acf, 0x4854, 0x59dd, 0x2d62, 0x3ceb, 0x0e70, 0x1ff9,
    0xf78f, 0xe606, 0xd49d, 0xc514, 0xb1ab, 0xa022, 0x92b9, 0x8330, 0x7bc7, 0x6a4e, 0x58d5, 0x495c,
    0x3de3, 0x2c6a, 0x1ef1, 0x0f78,
};

// The library's byte table, read back through one byte from 0: entry b is
// the FCS of byte b from 0.
TEST(Fcs16, ComputedTableIsTheRfcsTable) {
  for (int b = 0; b < 256; ++b) {
    const uint8_t byte = static_cast<uint8_t>(b);
    EXPECT_EQ(th::fcs16_run_bytewise(0, &byte, 1), kFcsTable[b]) << b;
  }
}

// The start-up check of the carry-less multiply path holds on this CPU
// whenever that path is chosen, also on other vectors.
TEST(Fcs16, TheCarrylessPathIsChosenOnlyWhereItAgreesWithTheTables) {
  if (!th::fcs16_clmul_available()) GTEST_SKIP() << "no carry-less multiply on this CPU";
  std::mt19937 rng(13);
  std::vector<uint8_t> data(1000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t len : {64u, 65u, 127u, 128u, 203u, 1000u}) {
    EXPECT_TRUE(th::fcs16_clmul_agrees(data.data(), len)) << len;
  }
}

// The same FCS computed one bit at a time, without the table.
uint16_t fcs_by_bits(uint16_t fcs, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    fcs ^= p[i];
    for (int b = 0; b < 8; ++b)
      fcs = (fcs & 1) ? static_cast<uint16_t>((fcs >> 1) ^ 0x8408) : fcs >> 1;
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
  const uint16_t fcs = th::fcs16_update(th::kFcsInit, reinterpret_cast<const uint8_t*>(text), 9);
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

// A run of zero bytes and a record joined by its own value give what the
// bitwise FCS gives over those bytes, from any start, for lengths that set
// each of the low bits, and long runs agree with two shorter ones.
TEST(Fcs16, ZerosAndJoinedRecordsMatchTheBitwiseRun) {
  std::mt19937 rng(1662);
  std::vector<uint8_t> data(70000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const std::vector<uint8_t> zeros(data.size(), 0);
  for (size_t len : {0u, 1u, 2u, 3u, 15u, 16u, 17u, 255u, 256u, 480u, 4097u, 12493u, 70000u}) {
    for (int k = 0; k < 4; ++k) {
      const uint16_t start = static_cast<uint16_t>(rng());
      EXPECT_EQ(th::fcs16_zeros(start, len), fcs_by_bits(start, zeros.data(), len)) << len;
      EXPECT_EQ(th::fcs16_join(start, th::record_fcs(data.data(), len), len),
                fcs_by_bits(start, data.data(), len))
          << len;
    }
  }
  for (uint64_t a : {uint64_t{1} << 33, (uint64_t{1} << 47) + 12345}) {
    for (uint64_t b : {uint64_t{3}, (uint64_t{1} << 40) - 1}) {
      EXPECT_EQ(th::fcs16_zeros(0x1d0f, a + b), th::fcs16_zeros(th::fcs16_zeros(0x1d0f, a), b))
          << a << " " << b;
    }
  }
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
