// Record validation: the fixed and packed checks, their codes and order,
// boundary values, and packed records whose lengths point past their end
// (read from exact-size heap blocks, so that any overrun is seen by
// AddressSanitizer).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "records/record.h"
#include "records/verify.h"

namespace th {
namespace {

using Bytes = std::vector<uint8_t>;

void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// One length field: its place in the fixed form, its limit, and the codes
// of its fixed and packed tests.
struct Len {
  uint32_t fixed_offset;
  uint32_t limit;
  int32_t fixed_code;
  int32_t packed_code;
};

const std::vector<Len> kCategoryLens = {
    {offsetof(CategoryInfo, uid_len), 20, -2, -19},
    {offsetof(CategoryInfo, name_len), 256, -3, -20},
    {offsetof(CategoryInfo, path_len), 1024, -4, -21},
    {offsetof(CategoryInfo, key_len), 256, -5, -22},
};

const std::vector<Len> kItemLens = {
    {offsetof(ItemInfo, uid_len), 20, -7, -24},     {offsetof(ItemInfo, text1_len), 1024, -8, -25},
    {offsetof(ItemInfo, text2_len), 1024, -9, -26}, {offsetof(ItemInfo, text3_len), 8192, -10, -27},
    {offsetof(ItemInfo, code1_len), 20, -13, -30},  {offsetof(ItemInfo, text4_len), 1024, -14, -31},
    {offsetof(ItemInfo, text5_len), 256, -15, -32}, {offsetof(ItemInfo, text6_len), 256, -16, -33},
    {offsetof(ItemInfo, text7_len), 256, -17, -34}, {offsetof(ItemInfo, text8_len), 256, -18, -35},
    {offsetof(ItemInfo, code2_len), 20, -19, -36},
};

const std::vector<Len>& lens_of(int32_t kind) { return kind == 0 ? kCategoryLens : kItemLens; }
uint32_t fixed_size(int32_t kind) { return kind == 0 ? kCategoryFixedSize : kItemFixedSize; }

Bytes zero_fixed(int32_t kind) { return Bytes(fixed_size(kind), 0); }

int32_t check_fixed(int32_t kind, const Bytes& fixed) {
  return verify_fixed(kind, fixed.data(), static_cast<uint32_t>(fixed.size()));
}

// Checks a packed record held in an exact-size heap block.
int32_t check_packed(int32_t kind, const Bytes& packed) {
  std::unique_ptr<uint8_t[]> p(new uint8_t[packed.empty() ? 1 : packed.size()]);
  if (!packed.empty()) std::memcpy(p.get(), packed.data(), packed.size());
  return verify_packed(kind, p.get(), static_cast<uint32_t>(packed.size()));
}

// A packed record built field by field with the given string lengths
// (indexed like lens_of(kind)), zero text bytes and zero words; lengths
// over their limits are written as they are.
Bytes build_packed(int32_t kind, const std::vector<uint32_t>& lengths) {
  // Packed order: 1 is a counted string, a negative number a run of words.
  static const std::vector<int> kCategoryOrder = {1, 1, 1, 1, -1};
  static const std::vector<int> kItemOrder = {1, 1, 1, 1, -7, 1, 1, 1, 1, -15, 1, 1, -1, 1, -2};
  Bytes b;
  size_t next = 0;
  for (int part : kind == 0 ? kCategoryOrder : kItemOrder) {
    if (part < 0) {
      b.resize(b.size() + 4 * static_cast<size_t>(-part), 0);
      continue;
    }
    b.resize(b.size() + 4);
    put32(&b[b.size() - 4], lengths[next]);
    b.resize(b.size() + lengths[next++], 0);
  }
  return b;
}

// ---- Fixed form ------------------------------------------------------------------

struct SizeCase {
  int32_t kind;
  uint32_t size;
  int32_t code;
};

TEST(VerifyFixed, SizeMustBeExactlyTheFixedSize) {
  const SizeCase cases[] = {
      {0, 1588, 0},  {0, 1587, -1},  {0, 1589, -1}, {0, 12496, -1}, {0, 0, -1},
      {1, 12496, 0}, {1, 12495, -6}, {1, 1588, -6}, {7, 12496, 0},  {-3, 1588, -6},
  };
  const Bytes big(kItemFixedSize + 8, 0);
  for (const SizeCase& c : cases) {
    EXPECT_EQ(verify_fixed(c.kind, big.data(), c.size), c.code) << c.kind << " " << c.size;
  }
}

TEST(VerifyFixed, WrongSizeIsReportedWithoutReading) {
  const uint8_t* nowhere = nullptr;
  EXPECT_EQ(verify_fixed(0, nowhere, 1587), -1);
  EXPECT_EQ(verify_fixed(1, nowhere, 12495), -6);
  // A null record of the right size gives the size code as well.
  EXPECT_EQ(verify_fixed(0, nowhere, 1588), -1);
  EXPECT_EQ(verify_fixed(1, nowhere, 12496), -6);
}

TEST(VerifyFixed, EachLengthPassesAtItsLimitAndFailsAboveWithItsCode) {
  for (int32_t kind : {0, 1, 9}) {
    for (const Len& l : lens_of(kind)) {
      for (uint32_t value : {l.limit, l.limit + 1, 0x80000000u, 0xFFFFFFFFu}) {
        Bytes r = zero_fixed(kind);
        put32(&r[l.fixed_offset], value);
        EXPECT_EQ(check_fixed(kind, r), value == l.limit ? 0 : l.fixed_code)
            << "kind " << kind << " offset " << l.fixed_offset << " value " << value;
      }
    }
  }
}

TEST(VerifyFixed, FirstFailingTestWins) {
  for (int32_t kind : {0, 1}) {
    const std::vector<Len>& lens = lens_of(kind);
    for (size_t a = 0; a < lens.size(); ++a) {
      for (size_t b = a + 1; b < lens.size(); ++b) {
        Bytes r = zero_fixed(kind);
        put32(&r[lens[a].fixed_offset], lens[a].limit + 1);
        put32(&r[lens[b].fixed_offset], 0xFFFFFFFFu);
        EXPECT_EQ(check_fixed(kind, r), lens[a].fixed_code) << kind << " " << a << " " << b;
      }
    }
  }
}

TEST(VerifyFixed, TextAndCodeOverTheirLimitsGiveTheTextCode) {
  ItemInfo i{};
  i.text1_len = 1025;
  i.code2_len = 21;
  EXPECT_EQ(verify_fixed(1, &i, sizeof i), -8);
}

// ---- Packed form -------------------------------------------------------------------

TEST(VerifyPacked, EachLengthPassesAtItsLimitAndFailsAboveWithItsCode) {
  for (int32_t kind : {0, 1, -5}) {
    const std::vector<Len>& lens = lens_of(kind);
    for (size_t k = 0; k < lens.size(); ++k) {
      std::vector<uint32_t> lengths(lens.size(), 0);
      lengths[k] = lens[k].limit;
      EXPECT_EQ(check_packed(kind, build_packed(kind, lengths)), 0) << kind << " " << k;
      lengths[k] = lens[k].limit + 1;
      EXPECT_EQ(check_packed(kind, build_packed(kind, lengths)), lens[k].packed_code)
          << kind << " " << k;
    }
  }
}

TEST(VerifyPacked, CodeMinus19IsSharedWithTheLastFixedItemTest) {
  ItemInfo i{};
  i.code2_len = 21;
  EXPECT_EQ(verify_fixed(1, &i, sizeof i), -19);
  EXPECT_EQ(check_packed(0, build_packed(0, {21, 0, 0, 0})), -19);
}

TEST(VerifyPacked, SizeMustMatchTheLengths) {
  for (int32_t kind : {0, 1}) {
    const int32_t code = kind == 0 ? -23 : -37;
    Bytes p = build_packed(kind, std::vector<uint32_t>(lens_of(kind).size(), 3));
    EXPECT_EQ(check_packed(kind, p), 0);
    p.push_back(0);  // one byte more than the lengths account for
    EXPECT_EQ(check_packed(kind, p), code);
    p.resize(p.size() - 2);  // one byte less
    EXPECT_EQ(check_packed(kind, p), code);
  }
}

TEST(VerifyPacked, LengthWordPastTheEndGivesTheSizeCode) {
  struct Case {
    int32_t kind;
    Bytes packed;
    int32_t code;
  };
  Bytes uid_only(4, 0);
  put32(uid_only.data(), 20);
  Bytes long_text3 = build_packed(1, {0, 0, 0, 8192, 0, 0, 0, 0, 0, 0, 0});
  long_text3.resize(144);  // text3_len 8192 points far past the end
  const Case cases[] = {
      {0, {}, -23},       {1, {}, -37},         {0, Bytes(3, 0), -23}, {1, Bytes(143, 0), -37},
      {0, uid_only, -23}, {1, long_text3, -37},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_packed(c.kind, c.packed), c.code) << c.kind << " " << c.packed.size();
  }
}

TEST(VerifyPacked, NullRecordGivesTheSizeCode) {
  EXPECT_EQ(verify_packed(0, nullptr, 20), -23);
  EXPECT_EQ(verify_packed(1, nullptr, 144), -37);
}

TEST(VerifyPacked, AnyRecordPackedFromAPassingFixedRecordPasses) {
  std::mt19937 rng(99);
  for (int n = 0; n < 500; ++n) {
    const int32_t kind = static_cast<int32_t>(rng() % 2);
    Bytes fixed(fixed_size(kind));
    for (auto& x : fixed) x = static_cast<uint8_t>(rng());
    for (const Len& l : lens_of(kind)) put32(&fixed[l.fixed_offset], rng() % (l.limit + 1));
    ASSERT_EQ(check_fixed(kind, fixed), 0);
    Bytes packed(pack_record(kind, fixed.data(), nullptr));
    pack_record(kind, fixed.data(), packed.data());
    ASSERT_EQ(check_packed(kind, packed), 0) << n;
  }
}

TEST(VerifyPacked, RandomBytesNeverReadPastTheEnd) {
  std::mt19937 rng(5);
  for (int n = 0; n < 5000; ++n) {
    Bytes b(rng() % 200);
    for (auto& x : b) x = static_cast<uint8_t>(rng() % 3 == 0 ? rng() : rng() % 24);
    const int32_t code = check_packed(static_cast<int32_t>(rng() % 2), b);
    ASSERT_TRUE(code == 0 || (code <= -19 && code >= -37 && code != -28 && code != -29)) << code;
  }
}

// The description of a code comes from the table the checks run on: each
// length code names its field and capacity in both forms, the size codes
// name no field, and codes that no check gives are not described.
TEST(VerifyCodeTextTest, EveryCodeNamesTheTestThatGivesIt) {
  struct Case {
    int32_t code;
    const char* field;  // nullptr: a size code
    uint32_t limit;
  };
  const Case cases[] = {
      {-1, nullptr, 0},       {-2, "uid_len", 20},     {-3, "name_len", 256},
      {-5, "key_len", 256},   {-6, nullptr, 0},        {-10, "text3_len", 8192},
      {-19, "uid_len", 20},   {-20, "name_len", 256},  {-21, "path_len", 1024},
      {-23, nullptr, 0},      {-24, "uid_len", 20},    {-27, "text3_len", 8192},
      {-30, "code1_len", 20}, {-34, "text7_len", 256}, {-36, "code2_len", 20},
      {-37, nullptr, 0},
  };
  for (const Case& c : cases) {
    const char* field = "unset";
    uint32_t limit = 1;
    ASSERT_TRUE(describe_verify_code(c.code, &field, &limit)) << c.code;
    if (c.field == nullptr) {
      EXPECT_EQ(field, nullptr) << c.code;
    } else {
      ASSERT_NE(field, nullptr) << c.code;
      EXPECT_STREQ(field, c.field) << c.code;
      EXPECT_EQ(limit, c.limit) << c.code;
    }
  }
  const char* field = nullptr;
  uint32_t limit = 0;
  for (int32_t unused : {0, -11, -12, -28, -29, -38, 5}) {
    EXPECT_FALSE(describe_verify_code(unused, &field, &limit)) << unused;
  }
}

}  // namespace
}  // namespace th
