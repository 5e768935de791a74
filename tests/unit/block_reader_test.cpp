// The history reader's read-ahead: pieces of any size give the file's bytes
// in order, reads across and beyond its blocks included; a failing read of
// the file ends it where the bytes stop, and the reader never asks the
// file for more than its size.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "historyfile/block_reader.h"
#include "historyfile/check_value.h"
#include "historyfile/format.h"
#include "test_fs.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Reads the whole file through a reader in pieces from `sizes` (cycled).
Bytes read_in_pieces(th::BlockReader& in, const std::vector<size_t>& sizes) {
  Bytes out;
  for (size_t i = 0; !in.exhausted(); ++i) {
    Bytes piece(sizes[i % sizes.size()]);
    const size_t got = in.read(piece.data(), piece.size());
    out.insert(out.end(), piece.begin(), piece.begin() + static_cast<long>(got));
    if (got < piece.size()) break;
  }
  return out;
}

TEST(BlockReader, PiecesOfAnySizeGiveTheFilesBytesInOrder) {
  const std::vector<std::vector<size_t>> patterns = {
      {36, 450}, {1}, {36, 262143, 2}, {262144}, {600000, 7}, {50, 36, 1000000},
  };
  for (size_t size : {size_t{0}, size_t{49}, size_t{262144}, size_t{262145}, size_t{1300001}}) {
    const Bytes file = random_bytes(size, static_cast<uint32_t>(size));
    th_test::TestFs fs;
    fs.put("h", file);
    for (const auto& sizes : patterns) {
      std::unique_ptr<th::File> f = fs.open_for_update("h");
      th::BlockReader in(*f, file.size());
      EXPECT_EQ(read_in_pieces(in, sizes), file) << size << " " << sizes[0];
      EXPECT_EQ(in.position(), file.size());
      EXPECT_TRUE(in.exhausted());
    }
  }
}

TEST(BlockReader, ThroughTheCheckValueAsOverTheBytes) {
  const Bytes file = random_bytes(700000, 9);
  th_test::TestFs fs;
  fs.put("h", file);
  std::unique_ptr<th::File> f = fs.open_for_update("h");
  th::BlockReader in(*f, file.size());
  Bytes head(100);
  ASSERT_EQ(in.read(head.data(), head.size()), head.size());
  uint16_t fcs = th::kFcsInit;
  ASSERT_TRUE(in.read_through_fcs(file.size() - 100, &fcs));
  EXPECT_EQ(fcs, th::fcs16_run(th::kFcsInit, file.data() + 100, file.size() - 100));
  EXPECT_FALSE(in.read_through_fcs(1, &fcs));
}

TEST(BlockReader, AFailingReadEndsTheFileWhereItsBytesStop) {
  const Bytes file = random_bytes(900000, 4);
  for (uint64_t k = 1; k <= 4; ++k) {  // the file takes 4 reads of 256 KiB
    th_test::TestFs fs;
    fs.put("h", file);
    std::unique_ptr<th::File> f = fs.open_for_update("h");
    fs.fail(th_test::kRead, k, true);
    th::BlockReader in(*f, file.size());
    const Bytes got = read_in_pieces(in, {36, 450});
    ASSERT_LT(got.size(), file.size()) << k;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), file.begin())) << k;
    EXPECT_TRUE(in.exhausted()) << k;
    EXPECT_EQ(in.position(), got.size()) << k;
  }
}

TEST(BlockReader, AskingForMoreThanTheSizeGivesTheSizeAndNoMore) {
  const Bytes file = random_bytes(1000, 5);
  th_test::TestFs fs;
  Bytes longer = file;
  longer.insert(longer.end(), 500, 0xAA);  // bytes past the size the reader is told
  fs.put("h", longer);
  std::unique_ptr<th::File> f = fs.open_for_update("h");
  th::BlockReader in(*f, file.size());
  Bytes buf(4000);
  EXPECT_EQ(in.read(buf.data(), buf.size()), file.size());
  EXPECT_TRUE(std::equal(file.begin(), file.end(), buf.begin()));
  EXPECT_EQ(in.read(buf.data(), 1), 0u);
}

// The loader prepares for a block while its record is read: the line
// comes to the callback before the record is taken from the file, and
// only for blocks that have a record.
TEST(BlockReader, NodeBlocksShowTheirLineBeforeTheirRecordIsRead) {
  Bytes file;
  for (const th::LineFields& l :
       {th::LineFields{1, 2, 0, 3}, th::LineFields{2, 3, 1, 0}, th::LineFields{2, 4, 1, 2}}) {
    uint8_t line[th::kNodeLineSize];
    th::format_node_line(l, line);
    file.insert(file.end(), line, line + th::kNodeLineSize);
    file.insert(file.end(), l.record_length, 'r');
  }
  th_test::TestFs fs;
  fs.put("h", file);
  std::unique_ptr<th::File> f = fs.open_for_update("h");
  th::BlockReader in(*f, file.size());
  struct Seen {
    th::BlockReader* in;
    std::vector<std::pair<uint32_t, uint64_t>> lines;  // node id, reader position
  } seen{&in, {}};
  const th::LineSeen note = [](void* ctx, const th::LineFields& l) {
    auto* s = static_cast<Seen*>(ctx);
    s->lines.emplace_back(l.node_id, s->in->position());
  };
  while (!in.exhausted()) th::read_node_block(nullptr, nullptr, in, nullptr, nullptr, note, &seen);
  const std::vector<std::pair<uint32_t, uint64_t>> want = {{2, 36}, {4, 36 + 3 + 36 + 36}};
  EXPECT_EQ(seen.lines, want);
}

}  // namespace
