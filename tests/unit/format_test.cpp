// The header block and node line: their exact bytes, and how they read
// back under the scanf rules (bounded widths, fields that keep their
// values after the first misfit, the zero byte and the block's end).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "historyfile/format.h"

namespace {

std::string text_of(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// A block of `size` bytes holding `text` and zeros after it.
template <size_t N>
void fill(uint8_t (&block)[N], const std::string& text) {
  std::memset(block, 0, N);
  std::memcpy(block, text.data(), std::min(text.size(), N));
}

TEST(Format, HeaderBlockIsTheTextAZeroAndZeroFiller) {
  th::HeaderFields h{2, 5, 0x1abcd, 0x12};
  uint8_t block[th::kHeaderBlockSize];
  std::memset(block, 0xee, sizeof block);
  th::format_header_block(h, block);
  const std::string want = "version=02.05 abcd 00000012\n";
  ASSERT_EQ(want.size(), 28u);
  EXPECT_EQ(text_of(block, 28), want);
  for (size_t i = 28; i < th::kHeaderBlockSize; ++i) EXPECT_EQ(block[i], 0) << i;
}

// The version as the header writes it, for any numbers a parsed header
// can hold: the header block's text after "version=", up to the space.
TEST(Format, VersionTextIsTheHeadersOwn) {
  struct Case {
    int32_t major, minor;
    const char* want;
  };
  const Case cases[] = {{2, 5, "02.05"},
                        {1, 0, "01.00"},
                        {123, 7, "123.07"},
                        {-3, 10, "-3.10"},
                        {INT32_MIN, INT32_MAX, "-2147483648.2147483647"}};
  for (const Case& c : cases) {
    char text[th::kVersionTextSize];
    std::memset(text, 'x', sizeof text);
    th::format_version(c.major, c.minor, text);
    EXPECT_STREQ(text, c.want) << c.major << "." << c.minor;
    uint8_t block[th::kHeaderBlockSize];
    th::format_header_block(th::HeaderFields{c.major, c.minor, 0, 0}, block);
    const std::string header = text_of(block, th::kHeaderBlockSize);
    EXPECT_EQ(header.substr(8, header.find(' ') - 8), c.want);
  }
}

// The save count in the header's filler: what a block carries after
// put_save_count, and what reads as no count (0): a filler of zeros or of
// another writer, a count whose tag, bytes or check were changed, bytes
// after the check, a count out of range, and a counter copied into a
// header of other text. The header's text reads the same with a count.
TEST(Format, TheSaveCountReadsBackOnlyFromItsOwnHeader) {
  auto header = [](uint32_t check, uint32_t nodes, uint64_t count) {
    std::array<uint8_t, th::kHeaderBlockSize> b{};
    th::format_header_block(th::HeaderFields{2, 5, check, nodes}, b.data());
    th::put_save_count(b.data(), count);
    return b;
  };
  using Block = std::array<uint8_t, th::kHeaderBlockSize>;
  struct Case {
    const char* what;
    std::function<Block()> make;
    uint64_t count;
  } cases[] = {
      {"count 1", [&] { return header(0x1234, 7, 1); }, 1},
      {"a count past 32 bits", [&] { return header(0x1234, 7, (uint64_t{1} << 40) + 3); },
       (uint64_t{1} << 40) + 3},
      {"the largest count", [&] { return header(0, 0, th::kMaxSaveCount); }, th::kMaxSaveCount},
      {"count 0 writes none", [&] { return header(0x1234, 7, 0); }, 0},
      {"a count past the largest writes none",
       [&] { return header(0x1234, 7, th::kMaxSaveCount + 1); }, 0},
      {"another writer's filler",
       [&] {
         Block b = header(0x1234, 7, 0);
         for (size_t i = th::kSaveCountOffset; i < b.size(); ++i) b[i] = uint8_t(' ' + i);
         return b;
       },
       0},
      {"its tag changed",
       [&] {
         Block b = header(0x1234, 7, 9);
         b[th::kSaveCountOffset] ^= 0x20;
         return b;
       },
       0},
      {"a byte of the count changed",
       [&] {
         Block b = header(0x1234, 7, 9);
         b[th::kSaveCountOffset + 4] ^= 0x01;
         return b;
       },
       0},
      {"a byte of the check changed",
       [&] {
         Block b = header(0x1234, 7, 9);
         b[th::kSaveCountOffset + 12] ^= 0x80;
         return b;
       },
       0},
      {"a byte after the check",
       [&] {
         Block b = header(0x1234, 7, 9);
         b[th::kHeaderBlockSize - 1] = 1;
         return b;
       },
       0},
      {"copied from a header with another check value",
       [&] {
         Block b = header(0x1235, 7, 0);
         const Block other = header(0x1234, 7, 9);
         std::copy(other.begin() + th::kSaveCountOffset, other.end(),
                   b.begin() + th::kSaveCountOffset);
         return b;
       },
       0},
      {"copied from a header with another node count",
       [&] {
         Block b = header(0x1234, 8, 0);
         const Block other = header(0x1234, 7, 9);
         std::copy(other.begin() + th::kSaveCountOffset, other.end(),
                   b.begin() + th::kSaveCountOffset);
         return b;
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Block b = c.make();
    EXPECT_EQ(th::save_count_of(b.data()), c.count);
    th::HeaderFields back;
    EXPECT_EQ(th::parse_header_block(b.data(), &back), 4);
    EXPECT_EQ(back.major, 2);
    EXPECT_EQ(back.minor, 5);
  }
}

TEST(Format, NodeLineIsTheTextAZeroAndTwoZeroFillerBytes) {
  th::LineFields l{0xa, 0xdeadbeef, 1, 0x20};
  uint8_t line[th::kNodeLineSize];
  std::memset(line, 0xee, sizeof line);
  th::format_node_line(l, line);
  const std::string want = "item=0000000a deadbeef 1 00000020";
  ASSERT_EQ(want.size(), 33u);
  EXPECT_EQ(text_of(line, 33), want);
  EXPECT_EQ(line[33], 0);
  EXPECT_EQ(line[34], 0);
  EXPECT_EQ(line[35], 0);
}

TEST(Format, WrittenFieldsReadBack) {
  th::HeaderFields h{1, 5, 0xffff, 0x7fffffff};
  uint8_t block[th::kHeaderBlockSize];
  th::format_header_block(h, block);
  th::HeaderFields back;
  EXPECT_EQ(th::parse_header_block(block, &back), 4);
  EXPECT_EQ(back.major, 1);
  EXPECT_EQ(back.minor, 5);
  EXPECT_EQ(back.check, 0xffffu);
  EXPECT_EQ(back.node_count, 0x7fffffffu);

  th::LineFields l{0xffffffff, 1, 0, 0xffffffff};
  uint8_t line[th::kNodeLineSize];
  th::format_node_line(l, line);
  th::LineFields lb{0, 0, 9, 0};
  EXPECT_EQ(th::parse_node_line(line, &lb), 4);
  EXPECT_EQ(lb.parent_id, 0xffffffffu);
  EXPECT_EQ(lb.node_id, 1u);
  EXPECT_EQ(lb.kind, 0);
  EXPECT_EQ(lb.record_length, 0xffffffffu);
}

TEST(Format, TagsAreTestedWithoutRegardToCase) {
  struct Case {
    const char* text;
    bool header, line;
  } cases[] = {
      {"version=02.05", true, false},
      {"VERSION=02.05", true, false},
      {"VeRsIoN=", true, false},
      {"version:02.05", false, false},
      {"item=00000001", false, true},
      {"ITEM=00000001", false, true},
      {"iteM=", false, true},
      {"item 0000", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    uint8_t block[th::kHeaderBlockSize];
    fill(block, c.text);
    EXPECT_EQ(th::has_header_tag(block), c.header) << c.text;
    EXPECT_EQ(th::has_line_tag(block), c.line) << c.text;
  }
}

// Each header text with the fields it gives when every field starts at
// 7, 7, 7, 7.
struct HeaderCase {
  std::string text;
  int fields;
  th::HeaderFields want;
};

TEST(Format, HeaderParsesWithTheScanfRules) {
  const HeaderCase cases[] = {
      {"version=02.05 abcd 00000003\n", 4, {2, 5, 0xabcd, 3}},
      {"version=02.05 ABCD 0000000F\n", 4, {2, 5, 0xabcd, 0xf}},  // either case of hex
      {"VERSION=02.05 abcd 00000003\n", 0, {7, 7, 7, 7}},         // tag matched exactly
      {"version=123.05 abcd 00000003\n", 1, {12, 7, 7, 7}},       // two digits at most
      {"version=2.5 1 2", 4, {2, 5, 1, 2}},                       // shorter fields are fine
      {"version=02.05abcd00000003", 4, {2, 5, 0xabcd, 3}},        // empty white space runs
      {"version=02.05 \t\n abcd   00000003", 4, {2, 5, 0xabcd, 3}},
      {"version=02.xx abcd 00000003", 1, {2, 7, 7, 7}},     // first misfit stops
      {"version=02.05 abcdef 1", 4, {2, 5, 0xabcd, 0xef}},  // four hex digits at most
      {"version=02.05 abcd 123456789", 4, {2, 5, 0xabcd, 0x12345678}},
      {"version=-1.05 0 0", 4, {-1, 5, 0, 0}},  // signed decimal
      {"version=02", 1, {2, 7, 7, 7}},
      {"version=", 0, {7, 7, 7, 7}},
  };
  for (const HeaderCase& c : cases) {
    uint8_t block[th::kHeaderBlockSize];
    fill(block, c.text);
    th::HeaderFields h{7, 7, 7, 7};
    EXPECT_EQ(th::parse_header_block(block, &h), c.fields) << c.text;
    EXPECT_EQ(h.major, c.want.major) << c.text;
    EXPECT_EQ(h.minor, c.want.minor) << c.text;
    EXPECT_EQ(h.check, c.want.check) << c.text;
    EXPECT_EQ(h.node_count, c.want.node_count) << c.text;
  }
}

TEST(Format, HeaderParseStopsAtTheZeroByteAndAtTheBlocksEnd) {
  uint8_t block[th::kHeaderBlockSize];
  fill(block, "version=02.05 abcd 00000003\n");
  block[16] = 0;  // inside the check value
  th::HeaderFields h{7, 7, 7, 7};
  EXPECT_EQ(th::parse_header_block(block, &h), 3);
  EXPECT_EQ(h.check, 0xabu);
  EXPECT_EQ(h.node_count, 7u);

  // A block without any zero byte: the count's digits run up to byte 49 and
  // on past it in memory; only the block's own bytes are read.
  uint8_t wide[th::kHeaderBlockSize + 8];
  std::memset(wide, '1', sizeof wide);
  std::memcpy(wide, "version=02.05 abcd ", 19);
  std::memset(wide + 19, ' ', th::kHeaderBlockSize - 19 - 2);
  th::HeaderFields w{7, 7, 7, 7};
  EXPECT_EQ(th::parse_header_block(wide, &w), 4);
  EXPECT_EQ(w.node_count, 0x11u);  // bytes 48 and 49 only
}

struct LineCase {
  std::string text;
  int fields;
  th::LineFields want;
};

TEST(Format, NodeLineParsesWithTheScanfRules) {
  const LineCase cases[] = {
      {"item=0000000a 0000000b 1 00000020", 4, {0xa, 0xb, 1, 0x20}},
      {"item=FFFFFFFF 0000000B 0 0000000A", 4, {0xffffffff, 0xb, 0, 0xa}},
      {"Item=0000000a 0000000b 1 00000020", 0, {0xffffffff, 5, 5, 5}},
      {"item=0000000a 0000000b -3 00000020", 4, {0xa, 0xb, -3, 0x20}},
      {"item=0000000a 0000000b 123456 1", 4, {0xa, 0xb, 123456, 1}},
      {"item=0000000a0000000b 1 20", 4, {0xa, 0xb, 1, 0x20}},  // eight digits at most
      {"item=0000000a 0000000b x 20", 2, {0xa, 0xb, 5, 5}},
      {"item=zz", 0, {0xffffffff, 5, 5, 5}},
      {"item=1 2 3 123456789", 4, {1, 2, 3, 0x12345678}},
  };
  for (const LineCase& c : cases) {
    uint8_t line[th::kNodeLineSize];
    fill(line, c.text);
    th::LineFields l{0xffffffff, 5, 5, 5};
    EXPECT_EQ(th::parse_node_line(line, &l), c.fields) << c.text;
    EXPECT_EQ(l.parent_id, c.want.parent_id) << c.text;
    EXPECT_EQ(l.node_id, c.want.node_id) << c.text;
    EXPECT_EQ(l.kind, c.want.kind) << c.text;
    EXPECT_EQ(l.record_length, c.want.record_length) << c.text;
  }
}

TEST(Format, NodeLineParseReadsOnlyItsOwn36Bytes) {
  // The record length's digits start at byte 32 and the line has no zero:
  // the record's first bytes (here digits too) are not part of the line.
  uint8_t bytes[th::kNodeLineSize + 8];
  std::memset(bytes, '7', sizeof bytes);
  const std::string head = "item=0000000a 0000000b 1" + std::string(9, ' ');
  ASSERT_EQ(head.size(), 33u);
  std::memcpy(bytes, head.data(), head.size());
  th::LineFields l;
  EXPECT_EQ(th::parse_node_line(bytes, &l), 4);
  EXPECT_EQ(l.record_length, 0x777u);  // bytes 33 to 35
}

}  // namespace
