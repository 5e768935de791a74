// The text formats of a history file.
//
// A file is a 50-byte header block ("version=MM.mm cccc nnnnnnnn\n", a zero
// byte, zero filler) followed by one node block per node in pre-order: a
// 36-byte node line ("item=pppppppp iiiiiiii k llllllll", a zero byte, two
// zero filler bytes) and then the node's packed record of l bytes. The check
// value cccc is the ones' complement of the FCS-16 (RFC 1662) over all the
// records in file order (check_value.h); nnnnnnnn counts the node blocks.
//
// The header's filler (bytes 29 to 49), which every reader of the format
// ignores, carries this library's save count: which of the two files of a
// history holds the newer save (see put_save_count).
#ifndef TASKHISTORY_HISTORYFILE_FORMAT_H
#define TASKHISTORY_HISTORYFILE_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace th {

constexpr size_t kHeaderBlockSize = 50;
constexpr size_t kNodeLineSize = 36;
constexpr int32_t kFormatMajor = 2;  // the format the saver writes
constexpr int32_t kFormatMinor = 5;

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
// The version as the header's text writes it ("%02d.%02d"): "02.05" for
// major 2, minor 5. kVersionTextSize holds any two numbers, the dot and
// the zero byte.
constexpr size_t kVersionTextSize = 24;
void format_version(int32_t major, int32_t minor, char out[kVersionTextSize]);

// The tag tests that come before parsing: the first 8 (5) bytes equal
// "version=" ("item=") in any letter case.
bool has_header_tag(const uint8_t block[kHeaderBlockSize]);

// ---- The save count in the header's filler -------------------------------
// Bytes 29 to 49 of the header block: the tag "thsc" (4 bytes), the count
// (8 bytes, little-endian), a check (4 bytes, little-endian: FNV-1a over
// the header's first 29 bytes, its text and zero, then the count's 8
// bytes), and 5 zero bytes. The check ties the count to the header it
// stands in (format, check value, node count), so that filler written by
// another writer of the format, or a counter copied from another file's
// header, does not read as a count. Both files of one flush carry the same
// count, one more than the highest either held before.
constexpr size_t kSaveCountOffset = 29;
// Counts run from 1 up to this; anything above it reads as no count, so
// that a count can always grow by one.
constexpr uint64_t kMaxSaveCount = uint64_t{1} << 62;
// Writes `count` (1 to kMaxSaveCount) into the filler of a header block
// whose text format_header_block wrote; 0 leaves the filler zero.
void put_save_count(uint8_t block[kHeaderBlockSize], uint64_t count);
// The count a header block carries: 0 when its filler holds none (zeros,
// another writer's bytes, a check that does not match, a count out of
// range).
uint64_t save_count_of(const uint8_t block[kHeaderBlockSize]);
bool has_line_tag(const uint8_t line[kNodeLineSize]);

// Parse a block or line with its format and the scanf rules, within its
// 50 (36) bytes and up to its first zero byte. Fields from the first one
// that does not fit on keep the values they had in *out; as the format
// starts with the tag matched exactly, "VERSION=" or "Item=" yields no
// field. Returns how many fields were read (0 to 4).
int parse_header_block(const uint8_t block[kHeaderBlockSize], HeaderFields* out);
int parse_node_line(const uint8_t line[kNodeLineSize], LineFields* out);

}  // namespace th

#endif  // TASKHISTORY_HISTORYFILE_FORMAT_H
