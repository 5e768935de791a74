// The hand-written paths for node lines against printf and scanf: every
// line the saver can write formats to printf's bytes, and lines parse to
// scanf's numbers and field count, also when any one byte of a plain line
// is replaced by a byte that printf would not write there.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "historyfile/format.h"

namespace {

constexpr char kLineFormat[] = "item=%08x %08x %d %08x";

// The line as snprintf writes it: text, zero byte, zero filler.
std::array<uint8_t, th::kNodeLineSize> printf_line(const th::LineFields& l) {
  char text[th::kNodeLineSize] = {};
  std::snprintf(text, sizeof text, kLineFormat, static_cast<unsigned>(l.parent_id),
                static_cast<unsigned>(l.node_id), static_cast<int>(l.kind),
                static_cast<unsigned>(l.record_length));
  std::array<uint8_t, th::kNodeLineSize> out{};
  std::memcpy(out.data(), text, out.size());
  return out;
}

// What sscanf reads from the line's bytes up to its first zero byte.
int scanf_line(const uint8_t* line, th::LineFields* out) {
  char text[th::kNodeLineSize + 1];
  std::memcpy(text, line, th::kNodeLineSize);
  text[th::kNodeLineSize] = '\0';
  unsigned parent = out->parent_id, node = out->node_id, length = out->record_length;
  int kind = out->kind;
  const int n = std::sscanf(text, kLineFormat, &parent, &node, &kind, &length);
  *out = th::LineFields{parent, node, kind, length};
  return n < 0 ? 0 : n;
}

bool same(const th::LineFields& a, const th::LineFields& b) {
  return a.parent_id == b.parent_id && a.node_id == b.node_id && a.kind == b.kind &&
         a.record_length == b.record_length;
}

// Parses with the library and with sscanf from the same starting fields.
void expect_parsed_alike(const uint8_t* line, const std::string& what) {
  const th::LineFields start{0x11111111u, 0x22222222u, 33, 0x44444444u};
  th::LineFields lib = start, ref = start;
  const int n_lib = th::parse_node_line(line, &lib);
  const int n_ref = scanf_line(line, &ref);
  EXPECT_EQ(n_lib, n_ref) << what;
  EXPECT_TRUE(same(lib, ref)) << what;
}

TEST(NodeLineFast, FormatsEveryLineAsPrintfDoes) {
  std::mt19937 gen(36);
  auto rng = [&gen] { return static_cast<uint32_t>(gen()); };
  const uint32_t edges[] = {0u, 1u, 0xfu, 0x10u, 0xffffffffu, 0x80000000u, 0xabcdef12u};
  for (int kind = -12; kind <= 12; ++kind) {
    for (int i = 0; i < 200; ++i) {
      const th::LineFields l{i < 7 ? edges[i] : rng(), rng(), kind, i < 7 ? edges[6 - i] : rng()};
      uint8_t out[th::kNodeLineSize];
      std::memset(out, 0xEE, sizeof out);
      th::format_node_line(l, out);
      const auto want = printf_line(l);
      EXPECT_EQ(std::memcmp(out, want.data(), sizeof out), 0) << kind << " " << i;
    }
  }
}

TEST(NodeLineFast, ParsesPlainLinesAndEveryOneByteChangeOfThemAsScanfDoes) {
  const th::LineFields plain{0x0000abcdu, 0x12345678u, 1, 0x000001c2u};
  const auto line = printf_line(plain);
  expect_parsed_alike(line.data(), "plain");
  const uint8_t replacements[] = {' ', '\t', '\n', '0', '9', 'a', 'f', 'A', 'F',  'g',
                                  'G', 'x',  'X',  '+', '-', '=', 'I', 0,   0x80, 0xff};
  for (size_t pos = 0; pos < line.size(); ++pos) {
    for (uint8_t r : replacements) {
      auto changed = line;
      changed[pos] = r;
      expect_parsed_alike(changed.data(),
                          "byte " + std::to_string(pos) + " = " + std::to_string(r));
    }
  }
}

TEST(NodeLineFast, ParsesRandomPlainLinesAsScanfDoes) {
  std::mt19937 gen(25);
  auto rng = [&gen] { return static_cast<uint32_t>(gen()); };
  for (int i = 0; i < 2000; ++i) {
    auto line = printf_line(th::LineFields{rng(), rng(), static_cast<int32_t>(rng() % 10), rng()});
    // Upper-case hex digits are read alike by scanf.
    if (i % 3 == 0) {
      for (auto& c : line) c = static_cast<uint8_t>(c >= 'a' && c <= 'f' ? c - 32 : c);
    }
    expect_parsed_alike(line.data(), "line " + std::to_string(i));
  }
}

}  // namespace
