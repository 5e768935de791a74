// Finding every readable block of a damaged history file, for recover.
// Blocks are read with the loader's own block reader (read_node_block) at
// each place where a block may start: after the header, after each block
// read, and, past a block that cannot be read, at the next "item=" line.
// Nothing here writes; recover's bytes are the file's, read once into
// memory, check's are read a window at a time. The library's store is not
// touched.
#ifndef TASKHIST_RESCUE_H
#define TASKHIST_RESCUE_H

#include <cstdint>
#include <string>
#include <vector>

#include "reading/library.h"

namespace taskhist {

// Where a rescued block was taken from when a history's two files were
// read together (rescue_pair.h): the damaged file, or its copy, for why.
enum class TakenFrom : uint8_t {
  kFile,
  kCopyLost,        // the file has no block there (a damaged stretch, or past its end)
  kCopyUnreadable,  // the file's block there fails the record check
  kCopyCheck,       // the two differ, and the copy's record gives the stored check value
  kCopyLinks,       // the two lines differ, and only the copy's parent is among the blocks before
};

// A block read whole: where it stands and its line as the loader's block
// reader gives them (th::NodeBlock), and its record.
struct RescuedBlock : th::NodeBlock {
  std::vector<uint8_t> record;  // as loading leaves it (older formats converted)
  std::string why_orphan;       // set for a block that goes to "recovered"
  TakenFrom taken = TakenFrom::kFile;
};

// A block whose record was read whole, as the check value counts it:
// kept (an index into Rescue::blocks) or not (-1: its record fails the
// record check), in file order.
struct CheckedPiece {
  uint64_t offset = 0;  // of the node line
  uint64_t end = 0;     // after the record
  int64_t block = -1;
  uint64_t record_offset() const;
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
  th::HeaderFields header;           // as read (count_known), else the current format's
  std::vector<CheckedPiece> pieces;  // what the check value runs over
  // Set by rescue_pair: what became of the copy ("h.dat.bak: 2 blocks
  // taken from it", "h.dat.bak: not used: ..."), empty when it was not
  // looked at.
  std::string copy_note;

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
// Without keep_records, RescuedBlock::record stays empty (the bytes hold
// it: CheckedPiece gives where).
Rescue rescue_blocks(const std::string& bytes, bool keep_records = true);

// The same over the file at `path`, read a window at a time, keeping no
// record (RescuedBlock::record stays empty): what check counts of what
// recover saves. An empty Rescue when the file cannot be read.
Rescue count_rescued_blocks(const std::string& path);

// Links the blocks of `r` (in file order) as rescue_blocks does: sets
// root, children, orphans and each orphan's why_orphan.
void link_rescued(Rescue& r);

}  // namespace taskhist

#endif  // TASKHIST_RESCUE_H
