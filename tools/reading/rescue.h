// Finding every readable block of a damaged history file, for recover.
// Blocks are read with the loader's own block reader (read_node_block) at
// each place where a block may start: after the header, after each block
// read, and, past a block that cannot be read, at the next "item=" line.
// Nothing here writes; the bytes are the file's, read once into memory.
// The library's store is not touched.
#ifndef TASKHIST_RESCUE_H
#define TASKHIST_RESCUE_H

#include <cstdint>
#include <string>
#include <vector>

#include "reading/library.h"

namespace taskhist {

// A block read whole: where it stands and its line as the loader's block
// reader gives them (th::NodeBlock), and its record.
struct RescuedBlock : th::NodeBlock {
  std::vector<uint8_t> record;  // as loading leaves it (older formats converted)
  std::string why_orphan;       // set for a block that goes to "recovered"
};

// A stretch of the file from which no block could be read.
struct LostRange {
  uint64_t begin = 0, end = 0;
  uint64_t blocks = 0;    // "item=" lines found in it (a block may have lost its own)
  std::string reason;     // why the first block at `begin` was not read
  bool runs_out = false;  // that block's line or record runs past the end of the file
};

struct Rescue {
  std::string header_text;                    // what the header says, in words
  bool check_ok = false;                      // the stored check value matches the blocks read
  bool count_ok = false;                      // the node count matches the blocks read
  std::vector<RescuedBlock> blocks;           // every readable block, in file order
  int64_t root = -1;                          // the root's block, -1 when it was lost
  std::vector<std::vector<size_t>> children;  // per block: attached blocks, in order
  std::vector<size_t> orphans;                // blocks whose parent did not survive, in order
  std::vector<LostRange> lost;
  bool count_known = false;  // the header was read: node_count is its count
  uint64_t node_count = 0;
  uint64_t file_size = 0;

  // The file was cut short: the last stretch lost begins with a block
  // that runs past the end of the file, and reaches that end.
  bool cut_short() const {
    return !lost.empty() && lost.back().runs_out && lost.back().end == file_size;
  }

  // The blocks attached to `block` (-1: none, the root's block was lost).
  const std::vector<size_t>& children_of(int64_t block) const;
  // A sound file that holds no block: the header alone, with node count 0
  // and the check value of no record, as a save of a root without a
  // record writes it. Nothing of it is lost.
  bool root_without_record() const {
    return blocks.empty() && lost.empty() && check_ok && count_ok;
  }
  bool damaged() const {
    return !lost.empty() || !orphans.empty() || !check_ok || !count_ok ||
           (root < 0 && !root_without_record());
  }
};

// Reads every block of the file's bytes that can be read and links each
// to its parent: the first earlier block with the parent's node id, when
// that is a category; otherwise the block is an orphan. The root is the
// first block read when it is a category that names itself as its parent
// or stands right after the header.
Rescue rescue_blocks(const std::string& bytes);

}  // namespace taskhist

#endif  // TASKHIST_RESCUE_H
