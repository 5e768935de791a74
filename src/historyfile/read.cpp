// Reading node blocks: the bounded reader, and one block into a node (or
// through the check value only).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "historyfile/block_reader.h"
#include "historyfile/check_value.h"
#include "historyfile/format.h"
#include "platform/memory.h"

namespace th {
namespace {

// Record bytes that a checking pass runs through the FCS at a time.
constexpr size_t kThroughChunk = 16 * 1024;
// The reader's read-ahead: large enough to make reads of the OS few, small
// enough to stay in the CPU's second-level cache.
constexpr size_t kAheadBlock = 256 * 1024;

// Reads the record of `length` bytes into a fresh buffer of the node;
// the length is known to fit in what remains of the file.
BlockStatus read_record_into(Store& store, Node* node, BlockReader& in, uint32_t length,
                             uint16_t* fcs) {
  store.lock.assert_held();
  uint8_t* buf = store.new_record(length, true);
  if (buf == nullptr) return BlockStatus::kNoMemory;
  if (in.read(buf, length) < length) {
    store.free_record(buf);
    return BlockStatus::kShortRecord;
  }
  node->record = buf;
  node->record_size = length;
  // The record's own FCS stays with it for the saves; the file's running
  // value takes it in without a second pass over the bytes.
  node->fcs = record_fcs(buf, length);
  if (fcs != nullptr) *fcs = fcs16_join(*fcs, node->fcs, length);
  return BlockStatus::kReadable;
}

// Reads the record without keeping it, continuing the FCS only when all of
// it came.
BlockStatus read_record_through(BlockReader& in, uint32_t length, uint16_t* fcs) {
  uint16_t scratch = kFcsInit;
  uint16_t* target = fcs != nullptr ? fcs : &scratch;
  return in.read_through_fcs(length, target) ? BlockStatus::kReadable : BlockStatus::kShortRecord;
}

// The line part of a block: fills *line, returns kReadable when a record of
// line->record_length bytes is to follow.
BlockStatus read_line(BlockReader& in, LineFields* line) {
  uint8_t bytes[kNodeLineSize];
  if (in.read(bytes, kNodeLineSize) < kNodeLineSize) return BlockStatus::kShortLine;
  if (!has_line_tag(bytes)) return BlockStatus::kBadTag;
  parse_node_line(bytes, line);
  if (line->record_length == 0) return BlockStatus::kZeroLength;
  return BlockStatus::kReadable;
}

}  // namespace

BlockReader::BlockReader(File& file, uint64_t size)
    : file_(file), size_(size), ahead_(static_cast<uint8_t*>(std::malloc(kAheadBlock))) {}

BlockReader::~BlockReader() { std::free(ahead_); }

// Reads from the file, no further than its size; a short read ends it.
size_t BlockReader::read_file(void* buf, size_t n) {
  if (file_ended_) return 0;
  const size_t got = file_.read(buf, n);
  file_pos_ += got;
  if (got < n) file_ended_ = true;
  return got;
}

bool BlockReader::refill() {
  const uint64_t left = file_pos_ < size_ ? size_ - file_pos_ : 0;
  const size_t want = left < kAheadBlock ? static_cast<size_t>(left) : kAheadBlock;
  ahead_at_ = 0;
  ahead_end_ = want == 0 ? 0 : read_file(ahead_, want);
  return ahead_end_ > 0;
}

size_t BlockReader::read(void* buf, size_t n) {
  auto* out = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < n) {
    if (ahead_at_ == ahead_end_) {
      // Large reads, and every read without a buffer, go straight to the
      // caller's memory.
      if (ahead_ == nullptr || n - got >= kAheadBlock) {
        got += read_file(out + got, n - got);
        break;
      }
      if (!refill()) break;
    }
    const size_t take = std::min(n - got, ahead_end_ - ahead_at_);
    std::memcpy(out + got, ahead_ + ahead_at_, take);
    ahead_at_ += take;
    got += take;
  }
  pos_ += got;
  if (got < n) size_ = pos_;  // nothing more is to be had from this file
  return got;
}

bool BlockReader::read_through_fcs(uint64_t n, uint16_t* fcs) {
  if (n > remaining()) {
    consume_rest();
    return false;
  }
  uint8_t chunk[kThroughChunk];
  uint16_t running = *fcs;
  while (n > 0) {
    const size_t step = n < kThroughChunk ? static_cast<size_t>(n) : kThroughChunk;
    if (read(chunk, step) < step) return false;
    running = fcs16_run(running, chunk, step);
    n -= step;
  }
  *fcs = running;
  return true;
}

const char* block_status_text(BlockStatus s) {
  switch (s) {
    case BlockStatus::kReadable: return "readable";
    case BlockStatus::kShortLine: return "fewer than 36 bytes left for the node line";
    case BlockStatus::kBadTag: return "the node line does not begin with \"item=\"";
    case BlockStatus::kZeroLength: return "record length 0 or unreadable node line";
    case BlockStatus::kShortRecord: return "the record runs past the end of the file";
    case BlockStatus::kNoParent: return "parent id ffffffff";
    case BlockStatus::kNoMemory: return "no memory for the record";
  }
  return "unknown";
}

BlockStatus read_node_block(Store* store, Node* node, BlockReader& in, uint16_t* fcs,
                            LineFields* line, LineSeen seen, void* ctx) {
  LineFields fields;
  if (node != nullptr) {
    store->lock.assert_held();
    store->free_record(node->record);
    node->record = nullptr;
    node->record_size = 0;
    fields.node_id = node->saved_id;
    fields.kind = node->kind;
  }
  BlockStatus st = read_line(in, &fields);
  if (seen != nullptr && st == BlockStatus::kReadable) seen(ctx, fields);
  if (st == BlockStatus::kReadable && fields.record_length > in.remaining()) {
    in.consume_rest();  // a read of the record would take the rest and come up short
    st = BlockStatus::kShortRecord;
  }
  if (st == BlockStatus::kReadable) {
    st = node != nullptr ? read_record_into(*store, node, in, fields.record_length, fcs)
                         : read_record_through(in, fields.record_length, fcs);
  }
  if (node != nullptr && st != BlockStatus::kShortLine && st != BlockStatus::kBadTag) {
    node->saved_id = fields.node_id;
    node->kind = fields.kind;
  }
  if (st == BlockStatus::kReadable && fields.parent_id == kNoNodeId) st = BlockStatus::kNoParent;
  if (line != nullptr) *line = fields;
  return st;
}

}  // namespace th
