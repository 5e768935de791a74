// Packing, unpacking and measuring records: sizes, the packed layout, round
// trips, and records whose lengths lie (none may make the code read or
// write out of bounds; the buffers here are exact-size heap blocks so that
// AddressSanitizer sees any overrun).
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

// A counted string of a fixed form: where its length word stands and the
// capacity of the array after it.
struct StringField {
  // Offset in the fixed form, not in the packed one. The array starts 4 bytes later, which
  // expected_unpacked relies on.
  uint32_t len_offset;
  uint32_t capacity;
};

// Relies on the length member being named like the array with _len behind it. sizeof takes the
// array's size in bytes, which is the capacity since lengths count bytes.
#define STR(T, f) \
  StringField { offsetof(T, f##_len), sizeof(T::f) }
// A string left out of these tables would keep a random length word in random_fixed, mostly far
// over its capacity, and expected_unpacked would not clear its tail.
const std::vector<StringField> kCategoryStrings = {STR(CategoryInfo, uid), STR(CategoryInfo, name),
                                                   STR(CategoryInfo, path), STR(CategoryInfo, key)};
const std::vector<StringField> kItemStrings = {
    STR(ItemInfo, uid),   STR(ItemInfo, text1), STR(ItemInfo, text2), STR(ItemInfo, text3),
    STR(ItemInfo, code1), STR(ItemInfo, text4), STR(ItemInfo, text5), STR(ItemInfo, text6),
    STR(ItemInfo, text7), STR(ItemInfo, text8), STR(ItemInfo, code2)};
#undef STR

// Kind 0 is a category and any other value an item, the same split that fixed_size makes and that
// EveryNonZeroKindIsAnItem checks in the code under test.
const std::vector<StringField>& strings_of(int32_t kind) {
  return kind == 0 ? kCategoryStrings : kItemStrings;
}
uint32_t fixed_size(int32_t kind) { return kind == 0 ? kCategoryFixedSize : kItemFixedSize; }

// Copied with memcpy because a packed word can stand at any byte offset, for example the flag at
// 41 in the layout test below, where a cast pointer would be misaligned.
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// An exact-size heap copy: reading one byte past it is a heap overflow.
std::unique_ptr<uint8_t[]> exact_copy(const Bytes& b) {
  // An empty input still gets a block of one byte. Its copy is skipped, since data() of an empty
  // vector may be null.
  std::unique_ptr<uint8_t[]> p(new uint8_t[b.empty() ? 1 : b.size()]);
  if (!b.empty()) std::memcpy(p.get(), b.data(), b.size());
  return p;
}

// Packs in two passes: a null destination only measures, then the second call writes into a buffer
// of that size and must report the same number. `fixed` must hold a whole fixed form of the kind.
Bytes pack(int32_t kind, const Bytes& fixed) {
  Bytes out(pack_record(kind, fixed.data(), nullptr));
  EXPECT_EQ(pack_record(kind, fixed.data(), out.data()), out.size());
  return out;
}

// Unpacks into an exact-size block followed by guard bytes that must stay.
Bytes unpack(int32_t kind, const Bytes& packed) {
  const uint32_t n = fixed_size(kind);
  // The 0xAB fill does two jobs: behind n it guards against writes past the end, and within n it
  // stands for stale contents, so a byte that unpacking leaves unwritten shows up when the caller
  // compares.
  Bytes dest(n + 64, 0xAB);
  auto src = exact_copy(packed);
  EXPECT_EQ(unpack_record(kind, src.get(), static_cast<uint32_t>(packed.size()), dest.data()), n);
  for (uint32_t k = n; k < n + 64; ++k) EXPECT_EQ(dest[k], 0xAB) << "written past the fixed form";
  dest.resize(n);
  return dest;
}

// A fixed record of `kind` with random bytes everywhere and every length
// within its capacity (often 0 or the capacity itself).
Bytes random_fixed(int32_t kind, std::mt19937& rng) {
  Bytes b(fixed_size(kind));
  // A zero is forced in about a quarter of the bytes, so strings often hold zero bytes inside
  // their length and code that stops at a terminator would fail the round trip.
  for (auto& x : b) x = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
  for (const StringField& f : strings_of(kind)) {
    // Picks 0 and 1 give the two limits, 2 and 3 any length from 0 to the capacity inclusive. For
    // a capacity of 20 that is 0, 20, or rng() % 21.
    const uint32_t pick = rng() % 4;
    const uint32_t len = pick == 0 ? 0 : pick == 1 ? f.capacity : rng() % (f.capacity + 1);
    put32(&b[f.len_offset], len);
  }
  return b;
}

// What unpacking the packed form of `fixed` must give: the same bytes with
// id and the two counts zero and every array zero past its length.
Bytes expected_unpacked(int32_t kind, Bytes fixed) {
  // The id is the first word of the fixed form. It and the counts below are not in the packed
  // form, so unpacking can only give zero for them.
  put32(&fixed[0], 0);
  if (kind == 0) {
    put32(&fixed[offsetof(CategoryInfo, item_count)], 0);
    put32(&fixed[offsetof(CategoryInfo, sub_category_count)], 0);
  }
  for (const StringField& f : strings_of(kind)) {
    const uint32_t len = get32(&fixed[f.len_offset]);
    // Needs len <= capacity, or the subtraction would wrap; random_fixed ensures it. With a uid
    // length of 3, the 17 bytes behind the third are cleared.
    std::memset(&fixed[f.len_offset + 4 + len], 0, f.capacity - len);
  }
  return fixed;
}

// A fixed record whose strings are all empty or all full, for the smallest and largest packed
// sizes. The non-zero filler also fills the id, the counts and the unused array bytes.
Bytes with_lengths(int32_t kind, bool full) {
  Bytes b(fixed_size(kind), 0x5A);
  for (const StringField& f : strings_of(kind)) put32(&b[f.len_offset], full ? f.capacity : 0);
  return b;
}

// ---- Sizes -------------------------------------------------------------------

struct SizeCase {
  int32_t kind;
  bool full;
  uint32_t size;
};

TEST(PackRecord, EmptyAndFullRecordsSizeWriteAndMeasureAlike) {
  // An empty category is four length words and the flag, 5 * 4 = 20; full strings add 20 + 256 +
  // 1024 + 256 = 1556. An empty item is 11 length words, 22 block words and 3 values, 36 * 4 =
  // 144; a full one is the fixed form of 12496 bytes without its id.
  const SizeCase cases[] = {{0, false, 20}, {0, true, 1576}, {1, false, 144}, {1, true, 12492}};
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " full " << c.full);
    const Bytes fixed = with_lengths(c.kind, c.full);
    EXPECT_EQ(pack_record(c.kind, fixed.data(), nullptr), c.size);
    Bytes dest(c.size + 16, 0xEE);
    EXPECT_EQ(pack_record(c.kind, fixed.data(), dest.data()), c.size);
    for (uint32_t k = c.size; k < dest.size(); ++k) EXPECT_EQ(dest[k], 0xEE) << k;
    auto packed = exact_copy(Bytes(dest.begin(), dest.begin() + c.size));
    const PackedSize measured = packed_record_size(c.kind, packed.get(), c.size);
    EXPECT_EQ(measured.bytes, c.size);
    EXPECT_FALSE(measured.truncated);
  }
}

TEST(PackRecord, EmptyCategoryIsFourZeroWordsAndFlag) {
  CategoryInfo c{};
  // The id and the item count are set to non-zero values so that either would show among the 16
  // zero bytes if it were packed.
  c.id = 77;
  c.item_count = 5;
  c.flag = 0x01020304;
  uint8_t out[20];
  ASSERT_EQ(pack_record(0, &c, out), 20u);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(out[k], 0) << k;
  EXPECT_EQ(get32(out + 16), 0x01020304u);
}

// Both lengths exceed the 256 bytes of their arrays, one by the most possible and one by a single
// byte, and each must count as 256. Measuring has to clamp as writing does, or a buffer sized by
// the first pass would not fit the second.
TEST(PackRecord, LengthOverCapacityPacksTheCapacity) {
  CategoryInfo c{};
  c.name_len = 0xFFFFFFFFu;
  c.key_len = 257;
  EXPECT_EQ(pack_record(0, &c, nullptr), 20u + 256 + 256);
  ItemInfo i{};
  i.text3_len = 8193;
  EXPECT_EQ(pack_record(1, &i, nullptr), 144u + 8192);
}

// ---- Layout -------------------------------------------------------------------

TEST(PackRecord, CategoryFieldsFollowOneAnotherWithNoGap) {
  CategoryInfo c{};
  c.uid_len = 20;
  std::memcpy(c.uid, "01234567890123456789", 20);
  c.name_len = 4;
  // The zero inside the name shows that the length word, not a terminator, decides how many bytes
  // are packed.
  std::memcpy(c.name, "ab\0c", 4);
  c.key_len = 1;
  c.key[0] = 'k';
  c.flag = 9;
  const Bytes p =
      pack(0, Bytes(reinterpret_cast<uint8_t*>(&c), reinterpret_cast<uint8_t*>(&c + 1)));
  // 20 bytes for the length words and the flag, plus 20 + 4 + 1 bytes of strings.
  ASSERT_EQ(p.size(), 45u);
  EXPECT_EQ(get32(&p[0]), 20u);
  EXPECT_EQ(0, std::memcmp(&p[4], "01234567890123456789", 20));
  EXPECT_EQ(get32(&p[24]), 4u);  // name_len right after the 20 uid bytes
  EXPECT_EQ(0, std::memcmp(&p[28], "ab\0c", 4));
  // The empty path still takes its length word, at 32; key_len follows at 36.
  EXPECT_EQ(get32(&p[32]), 0u);
  EXPECT_EQ(get32(&p[36]), 1u);
  EXPECT_EQ(p[40], 'k');
  EXPECT_EQ(get32(&p[41]), 9u);

  CategoryInfo back;
  // Stale bytes in the destination, so that the zero expected behind the name's four bytes must
  // come from unpacking.
  std::memset(&back, 0xCC, sizeof back);
  auto src = exact_copy(p);
  unpack_record(0, src.get(), 45, &back);
  EXPECT_EQ(back.uid[19], '9');  // a full uid has no terminator ...
  EXPECT_EQ(back.name_len, 4u);  // ... and name_len follows it directly
  EXPECT_EQ(0, std::memcmp(back.name, "ab\0c\0", 5));
  EXPECT_EQ(back.flag, 9u);
}

TEST(PackRecord, ItemBlocksAndValuesStandBetweenTheStrings) {
  ItemInfo i{};
  i.uid_len = 20;
  i.text1_len = 3;
  i.text3_len = 5;
  for (uint32_t k = 0; k < 7; ++k) i.block1[k] = 0x100 + k;
  for (uint32_t k = 0; k < 15; ++k) i.block2[k] = 0x200 + k;
  i.value1 = 0x301;
  i.value2 = 0x302;
  i.value3 = 0x303;
  uint8_t p[172];
  // 144 bytes for an empty item plus 20 + 3 + 5 bytes of strings.
  ASSERT_EQ(pack_record(1, &i, p), 172u);
  EXPECT_EQ(get32(p + 4 + 20), 3u);              // text1_len
  EXPECT_EQ(get32(p + 4 + 20 + 4 + 3 + 4), 5u);  // text3_len, after an empty text2
  // Block1 starts at 44: four length words (16 bytes) and the 28 string bytes stand before it.
  for (uint32_t k = 0; k < 7; ++k) EXPECT_EQ(get32(p + 44 + 4 * k), 0x100 + k);
  // Block1 ends at 72; four empty strings, a length word each, move block2 to 88.
  for (uint32_t k = 0; k < 15; ++k) EXPECT_EQ(get32(p + 88 + 4 * k), 0x200 + k);
  // Block2 ends at 148 and two empty strings follow, so value1 stands at 156. One more length word
  // separates it from value2 at 164, while value3 follows value2 directly.
  EXPECT_EQ(get32(p + 156), 0x301u);
  EXPECT_EQ(get32(p + 164), 0x302u);
  EXPECT_EQ(get32(p + 168), 0x303u);
}

// ---- Round trips ----------------------------------------------------------------

TEST(PackRecord, RoundTripGivesBackEveryPackedByteOverStaleContents) {
  // The fixed seed makes the case number in a failure message stand for the same record on each
  // run.
  std::mt19937 rng(12345);
  for (int32_t kind : {0, 1}) {
    for (int n = 0; n < 200; ++n) {
      const Bytes fixed = random_fixed(kind, rng);
      const Bytes packed = pack(kind, fixed);
      ASSERT_EQ(packed_record_size(kind, packed.data(), static_cast<uint32_t>(packed.size())).bytes,
                packed.size());
      const Bytes back = unpack(kind, packed);  // into 0xAB-filled memory
      ASSERT_EQ(back, expected_unpacked(kind, fixed)) << "kind " << kind << " case " << n;
      // Packing again gives the same bytes although the id, the counts and the array tails were
      // zeroed, because none of them is part of the packed form.
      ASSERT_EQ(pack(kind, back), packed);
    }
  }
}

TEST(UnpackRecord, ShorterValueLeavesNoOldBytes) {
  CategoryInfo c{};
  c.name_len = 2;
  std::memcpy(c.name, "xy", 2);
  uint8_t p[22];
  ASSERT_EQ(pack_record(0, &c, p), 22u);
  CategoryInfo old{};
  old.id = 5;
  old.sub_category_count = 3;
  old.name_len = 6;
  std::memcpy(old.name, "abcdef", 6);
  unpack_record(0, p, 22, &old);
  EXPECT_EQ(old.name_len, 2u);
  // Seven bytes are compared, so the old "cdef" at positions 2 to 5 must be gone, not just hidden
  // behind the shorter length.
  EXPECT_EQ(0, std::memcmp(old.name, "xy\0\0\0\0\0", 7));
  EXPECT_EQ(old.id, 0u);
  EXPECT_EQ(old.sub_category_count, 0u);
}

// Callers can ask for the fixed size with a null destination; the packed pointer and its size then
// play no part in the result.
TEST(UnpackRecord, NullDestinationGivesTheFixedSizeWithoutReading) {
  // A packed pointer that must not be followed.
  const uint8_t* poison = nullptr;
  EXPECT_EQ(unpack_record(0, poison, 100000, nullptr), 1588u);
  EXPECT_EQ(unpack_record(1, poison, 100000, nullptr), 12496u);
  EXPECT_EQ(unpack_record(3, poison, 100000, nullptr), 12496u);
}

TEST(PackRecord, EveryNonZeroKindIsAnItem) {
  std::mt19937 rng(7);
  const Bytes fixed = random_fixed(1, rng);
  const Bytes as_item = pack(1, fixed);
  for (int32_t kind : {7, -1, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(pack(kind, fixed), as_item) << kind;
    EXPECT_EQ(unpack(kind, as_item), unpack(1, as_item)) << kind;
    EXPECT_EQ(packed_record_size(kind, as_item.data(), static_cast<uint32_t>(as_item.size())).bytes,
              as_item.size());
  }
  // The same bytes taken as a category give another size, so the matches above come from the item
  // layout. Reading them this way stays in bounds, as the item form is the larger one.
  EXPECT_NE(pack_record(0, fixed.data(), nullptr), as_item.size());
}

// ---- Lengths that lie -------------------------------------------------------------

// Packed bytes built from words and filler runs.
struct PackedBuilder {
  Bytes b;
  // Returns a reference to allow chaining. The callers copy .b out of the temporary within the
  // same full expression, before the builder is destroyed.
  PackedBuilder& word(uint32_t v) {
    b.resize(b.size() + 4);
    put32(&b[b.size() - 4], v);
    return *this;
  }
  PackedBuilder& fill(size_t n, uint8_t v) {
    b.insert(b.end(), n, v);
    return *this;
  }
};

// None of these sizes holds a whole length word, so the 0xFF bytes must not leak into a length.
// The measured size is that of a record with all strings empty, marked as truncated.
TEST(UnpackRecord, EmptyOrTinyRecordGivesAnEmptyFixedForm) {
  for (int32_t kind : {0, 1}) {
    for (uint32_t size : {0u, 1u, 3u}) {
      const Bytes back = unpack(kind, Bytes(size, 0xFF));
      EXPECT_EQ(back, Bytes(fixed_size(kind), 0)) << kind << " " << size;
      auto p = exact_copy(Bytes(size, 0xFF));
      const PackedSize measured = packed_record_size(kind, p.get(), size);
      EXPECT_EQ(measured.bytes, kind == 0 ? 20u : 144u);
      EXPECT_TRUE(measured.truncated);
    }
  }
}

TEST(UnpackRecord, LengthPastCapacityIsCutAndTheNextFieldFollowsTheDeclaredLength) {
  // The uid declares 30 bytes but its array holds 20. The name's length word must be read at 4 +
  // 30 = 34; going on from the stored 20 bytes would read it at 24, out of the 'u' run.
  Bytes p = PackedBuilder{}.word(30).fill(30, 'u').word(2).fill(2, 'n').word(0).word(0).word(6).b;
  const Bytes back = unpack(0, p);
  CategoryInfo c;
  std::memcpy(&c, back.data(), sizeof c);
  EXPECT_EQ(c.uid_len, 20u);
  EXPECT_EQ(c.uid[19], 'u');
  EXPECT_EQ(c.name_len, 2u);
  EXPECT_EQ(0, std::memcmp(c.name, "nn", 2));
  EXPECT_EQ(c.flag, 6u);
  const PackedSize measured = packed_record_size(0, p.data(), static_cast<uint32_t>(p.size()));
  // The measure counts the declared 30 bytes, not the 20 kept: 20 + 30 + 2 = 52, the whole input,
  // hence not truncated.
  EXPECT_EQ(measured.bytes, 52u);
  EXPECT_FALSE(measured.truncated);
}

TEST(UnpackRecord, ItemTextPastCapacityIsCutAndBlock1IsFoundAfterIt) {
  PackedBuilder b;
  b.word(0).word(0).word(0).word(9000).fill(9000, 't');
  for (uint32_t k = 0; k < 7; ++k) b.word(0x700 + k);
  // Of the 144 bytes that an item has besides its strings, 44 are written: four length words and
  // the seven of block1. The zeros supply the rest.
  b.fill(144 - 44, 0);
  const Bytes back = unpack(1, b.b);
  ItemInfo i;
  std::memcpy(&i, back.data(), sizeof i);
  EXPECT_EQ(i.text3_len, 8192u);
  EXPECT_EQ(i.text3[8191], 't');
  EXPECT_EQ(i.block1[0], 0x700u);
  EXPECT_EQ(i.block1[6], 0x706u);
}

TEST(UnpackRecord, LengthPastTheEndKeepsOnlyTheBytesThatAreThere) {
  const Bytes p = PackedBuilder{}.word(0xFFFFFFFFu).fill(16, 'x').b;  // 20 bytes
  const Bytes back = unpack(0, p);
  CategoryInfo c;
  std::memcpy(&c, back.data(), sizeof c);
  // After the length word 16 of the 20 bytes remain, fewer than the uid's capacity, so the length
  // becomes 16. Nothing is left for the later fields, which come out as zero.
  EXPECT_EQ(c.uid_len, 16u);
  EXPECT_EQ(c.uid[15], 'x');
  EXPECT_EQ(c.uid[16], 0);
  EXPECT_EQ(c.name_len, 0u);
  EXPECT_EQ(c.flag, 0u);
  const PackedSize measured = packed_record_size(0, p.data(), 20);
  // 64-bit sum: a 32-bit one would wrap to 19.
  EXPECT_EQ(measured.bytes, 20ull + 0xFFFFFFFFull);
  EXPECT_TRUE(measured.truncated);
}

TEST(UnpackRecord, RecordOfOnlyMaximalLengthWordsStaysInBounds) {
  const Bytes p(144, 0xFF);
  const Bytes back = unpack(1, p);
  ItemInfo i;
  std::memcpy(&i, back.data(), sizeof i);
  // 140 bytes follow the first length word, so here the capacity of 20 is the limit. The declared
  // length then leads past the end, and the fields after the uid read as empty.
  EXPECT_EQ(i.uid_len, 20u);
  EXPECT_EQ(i.text1_len, 0u);
  EXPECT_EQ(i.value3, 0u);
  EXPECT_EQ(verify_fixed(1, back.data(), kItemFixedSize), 0);
}

TEST(UnpackRecord, BlockCutByTheEndKeepsItsWholeWords) {
  // Behind the two whole words of block1 stand two bytes of a third. They must be dropped, giving
  // 0 rather than a word made of part of the input.
  const Bytes p = PackedBuilder{}.word(0).word(0).word(0).word(0).word(11).word(12).fill(2, 1).b;
  const Bytes back = unpack(1, p);
  ItemInfo i;
  std::memcpy(&i, back.data(), sizeof i);
  EXPECT_EQ(i.block1[0], 11u);
  EXPECT_EQ(i.block1[1], 12u);
  EXPECT_EQ(i.block1[2], 0u);
}

// Valid packed records with some words overwritten by boundary values,
// and cut or extended, plus plain random bytes of random sizes.
Bytes hostile_record(int32_t kind, std::mt19937& rng) {
  if (rng() % 4 == 0) {
    Bytes b(rng() % 300);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }
  Bytes b = pack(kind, random_fixed(kind, rng));
  // Mostly limits of the string capacities or one past them, and the largest signed and unsigned
  // values. The last entry is drawn once per record.
  const uint32_t words[] = {
      0,    1,    20,          21,          256,
      1025, 8193, 0x7FFFFFFFu, 0xFFFFFFFFu, static_cast<uint32_t>(rng() % 20000)};
  // Up to three words are overwritten at any byte offset, so one may straddle two fields. The size
  // check keeps the modulus below positive and the four bytes inside the record.
  for (uint32_t n = rng() % 4; n > 0 && b.size() >= 4; --n) {
    put32(&b[rng() % (b.size() - 3)], words[rng() % 10]);
  }
  const size_t cut = rng() % 3 == 0 ? rng() % (b.size() + 1) : b.size();
  // The extension counts from the cut, but resize keeps bytes that are already there: a record cut
  // by 50 and extended by 30 just ends 20 bytes short. The 0x33 filler appears only past the old
  // end.
  b.resize(cut + (rng() % 3 == 0 ? rng() % 40 : 0), 0x33);
  return b;
}

TEST(UnpackRecord, HostileRecordsNeverCrashAndUnpackToValidRecords) {
  std::mt19937 rng(2024);
  int valid = 0;
  for (int n = 0; n < 3000; ++n) {
    const int32_t kind = static_cast<int32_t>(rng() % 2);
    const Bytes p = hostile_record(kind, rng);
    const uint32_t size = static_cast<uint32_t>(p.size());
    auto exact = exact_copy(p);
    const Bytes back = unpack(kind, p);
    // Holds for rejected input too: whatever the packed bytes say, the unpacked record must pass
    // the check for fixed forms.
    ASSERT_EQ(verify_fixed(kind, back.data(), fixed_size(kind)), 0) << n;
    const PackedSize measured = packed_record_size(kind, exact.get(), size);
    // Records that fail the packed check need not survive a round trip, because unpacking cuts
    // their lengths or fills in fields that are not there.
    if (verify_packed(kind, exact.get(), size) != 0) continue;
    ++valid;  // a record that passes the check comes back byte for byte
    ASSERT_EQ(pack(kind, back), p) << n;
    ASSERT_EQ(measured.bytes, size);
    ASSERT_FALSE(measured.truncated);
  }
  EXPECT_GT(valid, 300);  // the property above was exercised
}

}  // namespace
}  // namespace th
