// What taskhist learns about one history file by reading it with the
// loader's own pass (src/historyfile), without building a tree in the
// store: the header, every block the loader would read, which of them
// would find their parent, and the check value. check, recover, upgrade
// and the commands that read a history (to tell which of the two files
// init will load, and to learn the order of mixed children) all start
// from it.
#ifndef TASKHIST_FILE_SCAN_H
#define TASKHIST_FILE_SCAN_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "reading/library.h"

namespace taskhist {

// One node block as the loader's pass met it: where it stands, its line
// as parsed with the loader's rules and why it was or was not read
// (th::NodeBlock), and where it went.
struct ScannedBlock : th::NodeBlock {
  static constexpr int64_t kNoParentBlock = -1;  // parent_block of the root

  bool attached = false;                  // readable and its parent was found (the root: always)
  int64_t parent_block = kNoParentBlock;  // index of the block it was attached to
  bool below_item = false;                // attached to an item: kept in memory, never saved
  std::string problem;                    // why it is not readable or not attached; empty otherwise
  bool has_record = false;                // the record was kept (asked for; the loader keeps none
                                          // of a block it drops or cannot attach)
  std::vector<uint8_t> record;

  // The block was read whole into a node.
  bool readable() const { return status == th::BlockStatus::kReadable; }
  // Where its record starts (right after the line).
  uint64_t record_offset() const { return offset + th::kNodeLineSize; }
};

struct FileScan {
  std::string path;
  bool exists = false;  // the path names a file
  bool opened = false;  // it could be opened as the loader opens it
  // What the loader's pass found: its result (what the loader would give),
  // the file's size, the header as parsed, the check value over the
  // records read, where reading stopped, how much of the file a load
  // takes in.
  th::PassSummary pass;
  bool writable = false;             // this user may write it (as the library's saves would)
  std::string problem;               // for kUnusableFile: why the file is unusable
  size_t block_count = 0;            // block lines the loader's pass met
  std::vector<ScannedBlock> blocks;  // each of them, unless a sink took them
  std::vector<std::string> notes;    // anything else the scan noticed
  // The file is cut short: the block at this offset runs past its end
  // (its line or its record); kNotCut when none does.
  static constexpr uint64_t kNotCut = ~uint64_t{0};
  uint64_t cut_block = kNotCut;
  bool cut_short() const { return cut_block != kNotCut; }

  th::LoadResult load_result() const { return pass.result; }
  // It loads, and a save writes back every block it holds.
  bool loaded_whole() const { return pass.taken_in == th::FileTakenIn::kWhole; }
  // The header's bytes with the tag "version=" were there.
  bool header_read() const { return pass.header_read && pass.tag_ok; }
  int32_t major() const { return pass.header.major; }
  int32_t minor() const { return pass.header.minor; }
  // The check value the records read call for (th::check_value_of).
  uint16_t expected_check() const { return th::check_value_of(pass.fcs); }
  bool current_version() const {
    return major() == th::kFormatMajor && minor() == th::kFormatMinor;
  }
};

// Takes the blocks of a scan one at a time, in file order; a block (with
// its record) lives only during the call.
class BlockSink {
 public:
  virtual ~BlockSink() = default;
  // The file's format, once, before its first block.
  virtual void on_header(int32_t major, int32_t minor) = 0;
  virtual void on_block(size_t index, const ScannedBlock& block) = 0;
};

// Reads `path` with the loader's pass (scan_history_file, which builds
// its tree in a private store) and returns what it found. With
// keep_records the record bytes of each block that the loader kept are
// kept. Never writes to the file; the library's store and lock are not
// touched. Does not throw for a missing or
// damaged file: that is what the result describes.
// With a sink the blocks go to it instead of FileScan::blocks, so that
// the scan keeps only the loader's private tree (nodes without records)
// and a few bytes a block.
FileScan scan_file(const std::string& path, bool keep_records, BlockSink* sink = nullptr);

// Which of a history's two files init loads, by the library's own rule
// (th::choose_init_file): `copy` is called, to scan the copy, only when
// the rule needs it, and at most once. *why (when given) gets the reason.
using th::InitLoads;
using th::InitReason;
InitLoads init_choice(const FileScan& main, const std::function<const FileScan&()>& copy,
                      InitReason* why = nullptr);
// The same over two scans made already.
InitLoads init_choice(const FileScan& main, const FileScan& copy, InitReason* why = nullptr);

// The record as loading a file of format major.minor leaves it: the
// library's own upgrade_record run on a node of a private Store, under
// that store's lock only (unchanged for the current format). Gives the
// bytes unchanged when memory runs out.
std::vector<uint8_t> converted_record(int32_t major, int32_t minor, int32_t kind,
                                      const std::vector<uint8_t>& record);

// The library's check of a packed record against the limits of its
// fields: empty when it passes, else what fails (e.g. "text3_len exceeds
// 8192 (code -27)").
std::string record_problem(int32_t kind, const std::vector<uint8_t>& record);
// The same in two steps: the check's code (0 when the record passes), and
// the text for a code (empty for 0).
int32_t record_problem_code(int32_t kind, const std::vector<uint8_t>& record);
std::string record_problem_text(int32_t code);

// "02.05" for major 2, minor 5.
std::string version_text(int32_t major, int32_t minor);

}  // namespace taskhist

#endif  // TASKHIST_FILE_SCAN_H
