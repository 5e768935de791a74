// The tool's one door into the library. Every file of taskhist takes the
// library's names from here and from nowhere else: the exports of
// taskhistory.h, as any host has them, and the few internal names below,
// for reading history files block by block as the loader reads them,
// checking and repairing them, and holding a history's lock. Each is the
// library's own: the tool derives no fact of the format itself.
//
// What the tool may use besides the exports (namespace th):
// - reading a file with the loader's own pass (historyfile/load.h,
//   historyfile/inspect.h): scan_history_file, BlockObserver, BlockReport,
//   NodeBlock, BlockStatus, block_status_text, BlockPlace, PassSummary,
//   FileTakenIn, LoadResult (kLoaded, kCheckMismatch, kUnusableFile,
//   kLoadNoMemory), reported_load_result; init's choice of file:
//   choose_init_file, InitCandidates, InitLoads, InitReason, HistoryFile;
//   one block alone: read_block_at, BlockAt; records: record_as_loaded,
//   record_to_fixed, packed_size_of, check_packed_record,
//   record_check_text; the kept files beside a history: kept_file_names.
// - the text formats (historyfile/format.h): kHeaderBlockSize,
//   kNodeLineSize, kFormatMajor, kFormatMinor, HeaderFields,
//   format_header_block, parse_header_block, has_header_tag, has_line_tag,
//   format_version, kVersionTextSize.
// - the check value (historyfile/check_value.h): kFcsInit, fcs16_run,
//   fcs16_check, check_value_of.
// - the records' fields (records/layout.h, platform/byte_order.h):
//   record_layout, RecordLayout, FieldLayout, kCategoryKind, kItemKind,
//   is_category, load_le32, store_le32.
// - a history's lock (historyfile/history_lock.h): hold_for_reading,
//   hold_for_writing, history_lock_name, kProcessLockWaitMs, ProcessLock,
//   LockTry.
// - files as the library opens them (platform/platform.h): File,
//   FileSystem, file_system.
// Nothing here reaches the library's store or its own lock: the functions
// that build nodes do so in a private store (inspect.h).
#ifndef TASKHIST_LIBRARY_H
#define TASKHIST_LIBRARY_H

#include "historyfile/check_value.h"
#include "historyfile/format.h"
#include "historyfile/history_lock.h"
#include "historyfile/inspect.h"
#include "historyfile/load.h"
#include "platform/byte_order.h"
#include "platform/platform.h"
#include "records/layout.h"
#include "taskhistory.h"

#endif  // TASKHIST_LIBRARY_H
