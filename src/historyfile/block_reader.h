// Reading a history file block by block: the reader that never reads or
// allocates beyond what the file holds, and one node block at a time (the
// reasons a block was or was not read are in load.h).
//
// Nothing here throws on purpose; memory comes from mem_alloc and files
// from file_system(), so that tests can make either fail.
#ifndef TASKHISTORY_HISTORYFILE_BLOCK_READER_H
#define TASKHISTORY_HISTORYFILE_BLOCK_READER_H

#include <cstddef>
#include <cstdint>

#include "historyfile/format.h"
#include "historyfile/load.h"
#include "platform/platform.h"
#include "tree/store.h"

namespace th {

// Sequential reader of an open history file that knows the file's size,
// so that no pass reads or allocates beyond what the file holds. A read
// that comes up short (the file shrank, an I/O error) ends the file there.
// It reads the file ahead in blocks of 256 KiB into a buffer of its own
// (from malloc, not mem_alloc: like a stream's buffer it holds no part of
// the tree) and hands out lines and records from there; without memory for
// the buffer it reads straight from the file.
class BlockReader {
 public:
  BlockReader(File& file, uint64_t size);
  ~BlockReader();
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;
  // Reads up to n bytes; fewer only at the end of the file.
  size_t read(void* buf, size_t n);
  // Runs *fcs over the next n bytes without keeping them; false (and *fcs
  // unchanged) when fewer than n bytes come.
  bool read_through_fcs(uint64_t n, uint16_t* fcs);
  // Takes the rest of the file as consumed, as a read of it would.
  void consume_rest() { pos_ = size_; }
  uint64_t position() const { return pos_; }
  uint64_t remaining() const { return pos_ < size_ ? size_ - pos_ : 0; }
  bool exhausted() const { return pos_ >= size_; }

 private:
  // Reads the next block of the file into the buffer; false when nothing
  // more comes.
  bool refill();
  size_t read_file(void* buf, size_t n);

  File& file_;
  uint64_t pos_ = 0;
  uint64_t size_;
  uint8_t* ahead_ = nullptr;  // read-ahead buffer, or null
  size_t ahead_at_ = 0;       // next byte to hand out
  size_t ahead_end_ = 0;      // bytes in the buffer
  uint64_t file_pos_ = 0;     // bytes taken from the file so far
  bool file_ended_ = false;   // a read of the file came up short
};

// Reads the next node block. With a node of `store` (fresh from
// make_node, standing in no list) it fills the node's kind, saved_id,
// record, record_size and fcs (the record buffer from the store's
// new_record, taken in order, owned by the node); with node == nullptr
// (and store == nullptr) it reads the same bytes without keeping anything
// (checking).
// A record the node held before is released first. Continues *fcs (when
// given) over the record when it was read whole. Returns the case:
// kReadable when the block was read whole and names a parent (its id in
// line->parent_id), else why not. *line (when given) gets the parsed line.
// `seen` (when given) is called with ctx and the parsed line of a block
// that has a record to follow, before the record is read, so that the
// caller can prepare for placing the node meanwhile. Caller holds the lock
// of the node's store.
using LineSeen = void (*)(void* ctx, const LineFields& line);
BlockStatus read_node_block(Store* store, Node* node, BlockReader& in, uint16_t* fcs,
                            LineFields* line, LineSeen seen = nullptr, void* ctx = nullptr);

}  // namespace th

#endif  // TASKHISTORY_HISTORYFILE_BLOCK_READER_H
