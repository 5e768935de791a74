// The history file: its check value, its text formats, loading, saving and
// the upgrade of records written in older format versions.
//
// A file is a 50-byte header block ("version=MM.mm cccc nnnnnnnn\n", a zero
// byte, zero filler) followed by one node block per node in pre-order: a
// 36-byte node line ("item=pppppppp iiiiiiii k llllllll", a zero byte, two
// zero filler bytes) and then the node's packed record of l bytes. The check
// value cccc is the ones' complement of the FCS-16 (RFC 1662) over all the
// records in file order; nnnnnnnn counts the node blocks.
//
// One reading pass serves loading (building a tree), checking (the same
// reading without building anything) and scanning (building a tree in a
// private store and reporting every block to an observer, for the
// command-line tool), so that all three see a file exactly alike.
//
// Nothing here throws on purpose; memory comes from mem_alloc and files
// from file_system(), so that tests can make either fail.
#ifndef TASKHISTORY_HISTORYFILE_HISTORYFILE_H
#define TASKHISTORY_HISTORYFILE_HISTORYFILE_H

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "tree/store.h"

namespace th {

// ---- Constants ---------------------------------------------------------

constexpr size_t kHeaderBlockSize = 50;
constexpr size_t kNodeLineSize = 36;
constexpr int32_t kFormatMajor = 2;   // the format the saver writes
constexpr int32_t kFormatMinor = 5;
constexpr uint32_t kBuildNumber = 148;
constexpr uint16_t kFcsInit = 0xFFFF;  // running FCS before the first byte
constexpr uint16_t kFcsGood = 0xF0B8;  // RFC 1662's good-FCS residue

// ---- FCS-16 (fcs16.cpp) -------------------------------------------------

// The running FCS after `len` more bytes; a length below 1 leaves it as it is.
uint16_t fcs16_update(uint16_t fcs, const uint8_t* bytes, int32_t len);
// The same for any length (the loader and saver use this one).
uint16_t fcs16_run(uint16_t fcs, const uint8_t* bytes, size_t len);
// True when `stored` (low 16 bits count) is the check value for the FCS
// `computed`, i.e. its ones' complement: runs fcs16_update from `stored`
// over computed's two bytes, low byte first, and compares with kFcsGood.
bool fcs16_check(uint32_t stored, uint16_t computed);
// The check value a file carries for the final running FCS `fcs`.
inline uint16_t check_value_of(uint16_t fcs) { return static_cast<uint16_t>(~fcs & 0xFFFF); }

// ---- Text formats (format.cpp) ------------------------------------------

// Header fields, in the order of the header text.
struct HeaderFields {
  int32_t major = 0;
  int32_t minor = 0;
  uint32_t check = 0;
  uint32_t node_count = 0;
};

// Node line fields. parent_id starts at ffffffff: a line that does not
// parse that far names "no parent", which makes the block unreadable.
struct LineFields {
  uint32_t parent_id = 0xFFFFFFFFu;
  uint32_t node_id = 0;
  int32_t kind = 0;
  uint32_t record_length = 0;
};

// Writes the 50-byte header block: the text of "version=%02d.%02d %04x
// %08x\n" (check masked to 16 bits), a zero byte, zero filler.
void format_header_block(const HeaderFields& h, uint8_t out[kHeaderBlockSize]);
// Writes the 36-byte node line: the text of "item=%08x %08x %d %08x"
// (cut to 35 characters if an odd kind makes it longer), a zero byte, zero
// filler. The saver passes kind 0 or 1 only.
void format_node_line(const LineFields& l, uint8_t out[kNodeLineSize]);

// The tag tests that come before parsing: the first 8 (5) bytes equal
// "version=" ("item=") in any letter case.
bool has_header_tag(const uint8_t block[kHeaderBlockSize]);
bool has_line_tag(const uint8_t line[kNodeLineSize]);

// Parse a block or line with its format and the scanf rules, within its
// 50 (36) bytes and up to its first zero byte. Fields from the first one
// that does not fit on keep the values they had in *out; as the format
// starts with the tag matched exactly, "VERSION=" or "Item=" yields no
// field. Returns how many fields were read (0 to 4).
int parse_header_block(const uint8_t block[kHeaderBlockSize], HeaderFields* out);
int parse_node_line(const uint8_t line[kNodeLineSize], LineFields* out);

// ---- Reading blocks (read.cpp) ------------------------------------------

// Why a node block was or was not read.
enum class BlockStatus {
  kReadable,     // read whole; parent id is not ffffffff
  kShortLine,    // fewer than 36 bytes were left
  kBadTag,       // the line does not begin with "item=" (any letter case)
  kZeroLength,   // record length 0, also when the line does not parse so far
  kShortRecord,  // the record runs past the end of the file: not read, not counted
  kNoParent,     // parent id reads as ffffffff: record read and counted, block dropped
  kNoMemory,     // the record's buffer could not be had (building passes only)
};
const char* block_status_text(BlockStatus s);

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

// Reads the next node block. With a node (fresh from make_node, standing
// in no list) it fills the node's kind, saved_id, record and record_size
// (the record buffer from mem_alloc, owned by the node); with node ==
// nullptr it reads the same bytes without keeping anything (checking).
// A record the node held before is released first. Continues *fcs (when
// given) over the record when it was read whole. Returns the parent id the
// line names, or -1 when no block could be read (also for parent id
// ffffffff); *line and *status (when given) get the parsed line and the
// case. `seen` (when given) is called with ctx and the parsed line of a
// block that has a record to follow, before the record is read, so that
// the caller can prepare for placing the node meanwhile. Caller holds the
// lock of the node's store.
using LineSeen = void (*)(void* ctx, const LineFields& line);
int32_t read_node_block(Node* node, BlockReader& in, uint16_t* fcs, LineFields* line,
                        BlockStatus* status, LineSeen seen = nullptr, void* ctx = nullptr);

// The first node of start's subtree, start included, whose saved_id is
// `id`, searched depth first in pre-order; items are compared but not
// searched below. nullptr when there is none. Iterative. Caller holds the
// lock.
Node* find_by_saved_id(const Store& store, Node* start, uint32_t id);

// ---- Loading, checking, scanning (load.cpp) -----------------------------

// Where a block went.
enum class BlockPlace {
  kNotBuilt,  // a checking pass: no node was made
  kDropped,   // unreadable (see its status)
  kRoot,      // the first readable block: the loaded root, whatever parent it names
  kAttached,  // appended to the node its parent id found
  kOrphan,    // readable, but no node loaded so far has its parent id
};

// One pass of the loader over one node block, as reported to an observer.
struct BlockReport {
  uint32_t pass = 0;        // 0-based
  uint64_t offset = 0;      // of the node line
  uint64_t end = 0;         // file position after the block
  LineFields line;          // as parsed (defaults where the line did not parse)
  BlockStatus status = BlockStatus::kShortLine;
  BlockPlace place = BlockPlace::kNotBuilt;
  NodeId node = 0;          // the node made for it (kRoot, kAttached), else 0
  NodeId parent = 0;        // the node it was appended to (kAttached), else 0
  const uint8_t* record = nullptr;  // its bytes while the callback runs, when kept
  uint16_t fcs = kFcsInit;  // running FCS after the block
};

class PassObserver {
 public:
  virtual ~PassObserver() = default;
  virtual void on_block(const BlockReport& block) = 0;
};

// What a pass found.
struct PassSummary {
  int32_t result = -2;      // as load_history_file gives it
  bool opened = false;      // opened for update
  uint64_t file_size = 0;
  bool header_read = false; // 50 bytes were there
  bool tag_ok = false;      // and began with "version=" in any case
  HeaderFields header;      // as parsed (fields that did not parse: 0)
  uint16_t fcs = kFcsInit;  // over the records read
  bool check_ok = false;
  uint32_t passes = 0;      // passes made (the loop stops at the end of the file)
  uint64_t end = 0;         // file position where reading stopped
  uint32_t nodes = 0;       // nodes of the tree built (building passes)
  bool no_memory = false;   // a building pass gave up for lack of memory
};

// Loads the file at `path` into `store`, whose StoreRoot is the root slot.
// Holds store.StoreLock for the whole run and never writes to the file.
//  0: the check value matches; the loaded tree replaced the store's tree
//     (the old one is destroyed with every NodeId it had). A file that
//     passes its check but yields no node (node count 0, or no readable
//     block) replaces the tree by a single fresh root without a record.
// -1: the check value does not match; the store keeps its tree.
// -2: the file can't be opened for update, its size can't be had, it is
//     shorter than 50 bytes or does not begin with "version=" in any case;
//     also when memory for a node, a record or the parent index could not
//     be had (everything built is destroyed). The store keeps its tree.
// The header's numbers are written to *major and *minor as far as they
// parse (so they hold a rejected file's numbers after -1); with a result
// of -2 before the header was parsed they keep the caller's values.
int32_t load_history_file(int32_t* major, int32_t* minor, const char* path, Store& store);

// Reads the file as load_history_file would, without building a tree:
// returns the result a load would give (0, -1 or -2; memory never runs
// out here). Takes no lock. *summary (when given) gets the details.
int32_t check_history_file(const char* path, PassSummary* summary);

// Loads the file into a private store (never the library's), reporting
// every pass over a block to `observer` (may be null) with its record
// bytes, and returns the load's result; *summary (when given) gets the
// details. The library's store and its lock are not touched.
int32_t scan_history_file(const char* path, PassObserver* observer, PassSummary* summary);

// ---- Saving (save.cpp) ----------------------------------------------------

// Appends the blocks of `top` and, for a category, of its subtree in
// pre-order: a node without a record is not written and nothing below it
// is, an item's children are not written. `parent_id` is written as top's
// parent; every other node names its parent's NodeId. Continues *fcs (when
// given) over every record written. Stops at the first write that fails
// and sets *failed. Returns the number of blocks written in full. Iterative.
// Caller holds the store's lock.
uint32_t write_node_blocks(Store& store, File& file, Node* top, NodeId parent_id, uint16_t* fcs,
                           bool* failed);

// Writes the store's tree (from the root StoreRoot names) to `path`, with
// major and minor in the header: creates or truncates the file in commit
// mode, writes 50 zero bytes where the header goes and commits, writes the
// node blocks and commits, then seeks back, writes the header and commits
// (so that a power cut leaves the earlier content, a file that begins with
// zeros, or the new content). Holds store.StoreLock for the whole run. 0
// when every write, the seek, every commit and the close succeeded; -1
// otherwise. *opened (when given) tells whether the file was
// opened at all: when it was not, the file was not touched; when it was
// and the result is -1, the file has lost its earlier content and fails
// the header test (it starts with zeros) unless only the last commit or
// the close failed.
int32_t save_history_file(int32_t major, int32_t minor, const char* path, Store& store,
                          bool* opened = nullptr);

// ---- Format upgrade (upgrade.cpp) -----------------------------------------

// A walk callback: anything but 0 stops the walk.
using WalkCallback = int32_t (*)(Store& store, int32_t major, int32_t minor, Node* node);

// Calls `callback` on start and every node below it in pre-order (below
// every node that has children, whatever its kind). Takes store.StoreLock
// for the whole walk when lock_held is 0. Returns the first non-zero
// result of the callback, or 0. Iterative; the callback may replace
// records but must not change the tree's shape.
int32_t walk_tree(Store& store, Node* start, int32_t major, int32_t minor, WalkCallback callback,
                  int lock_held);

// Brings the node's record from format major.minor to the current layout:
// 0.5 items get value2 = 0 and value3 = ffffffff appended, 1.5 items get
// value3 = ffffffff appended (categories and negative majors with minor 5
// change nothing); any other version cuts a record to the size its own
// length fields give when that is shorter than the record (a record whose
// lengths claim more than it holds stays as it is). A node without a
// record, or a replacement buffer that can't be had, leaves the record
// unchanged. Runs under the walk's hold of the lock. Always returns 0.
int32_t upgrade_record(Store& store, int32_t major, int32_t minor, Node* node);

}  // namespace th

#endif  // TASKHISTORY_HISTORYFILE_HISTORYFILE_H
