// The library as the command-line tool sees history files: a narrow view
// for reading them block by block and showing their records, so that the
// tool needs neither the loader's internals nor the store or allocator.
//
// Everything here reads only. The functions that build nodes do so in a
// private store of their own, under that store's lock; the library's own
// store and lock are never touched. Unlike the rest of the library these
// functions may throw std::bad_alloc (from std::vector): the tool is their
// only user and reports that as out of memory.
#ifndef TASKHISTORY_HISTORYFILE_INSPECT_H
#define TASKHISTORY_HISTORYFILE_INSPECT_H

#include <cstdint>
#include <string>
#include <vector>

#include "historyfile/check_value.h"
#include "historyfile/format.h"
#include "historyfile/load.h"
#include "platform/byte_order.h"
#include "records/layout.h"

namespace th {

// scan_history_file (load.h) runs the loader's own pass over a file, path
// or open File, reporting every block to a BlockObserver.

// One node block read at a given offset of a file with the loader's block
// reader, as a stand-alone read that does not depend on the blocks before.
struct BlockAt : NodeBlock {
  std::vector<uint8_t> record;  // the record, when it was read whole
  bool too_long = false;        // the line names a record longer than any
                                // record can be (status kShortRecord, not read)
};

// Reads the block whose node line starts at `offset` of `file` (of
// `file_size` bytes). status is kReadable or kNoParent when the record was
// read whole (the record is then set), else why not. Reads no more than
// the block's line and the record it names.
BlockAt read_block_at(File& file, uint64_t file_size, uint64_t offset);

// The record as loading a file of format major.minor leaves it (records of
// an older format are converted as init converts them); unchanged for the
// current format.
std::vector<uint8_t> record_as_loaded(int32_t major, int32_t minor, int32_t kind,
                                      const std::vector<uint8_t>& record);

// The fields of both record kinds: record_layout (records/layout.h); the
// words of records: load_le32 and store_le32 (platform/byte_order.h).

// The packed record in its fixed form (CategoryInfo for kind 0, else
// ItemInfo) at dest, by the library's own unpacking rules.
void record_to_fixed(int32_t kind, const std::vector<uint8_t>& packed, void* dest);

// The size of the fixed record's packed form (CategoryInfo for kind 0,
// else ItemInfo), as the library packs it.
uint32_t packed_size_of(int32_t kind, const void* fixed);

// The library's check of a packed record against the limits of its
// fields: 0 when it passes, else the failing code (verify_packed).
int32_t check_packed_record(int32_t kind, const std::vector<uint8_t>& packed);

// What a failing code of check_packed_record means, in a few words
// ("text3_len exceeds 8192"), from the record check's own table; "its
// fields do not fit" for a code it does not know.
std::string record_check_text(int32_t code);

// The names a save keeps a file aside under before it writes over a file
// that was not loaded whole, newest first: "<name>.kept", "<name>.kept.1",
// "<name>.kept.2" (HistoryFiles::kept_name, kMaxKeptCopies). `name` is the
// file the save writes, a symbolic link's target.
std::vector<std::string> kept_file_names(const std::string& name);

}  // namespace th

#endif  // TASKHISTORY_HISTORYFILE_INSPECT_H
