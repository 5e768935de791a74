// Records: the fixed forms CategoryInfo and ItemInfo (public header) and
// the packed form that nodes and history files keep, with the operations
// that convert and measure them. The fields of both forms are described in
// layout.h, record unique ids are in uid.h, the checks of a record's
// lengths in verify.h.
#ifndef TASKHISTORY_RECORDS_RECORD_H
#define TASKHISTORY_RECORDS_RECORD_H

#include <cstdint>

#include "records/layout.h"
#include "taskhistory.h"

namespace th {

// The sizes of either kind's two forms (their values: layout.h).
constexpr uint32_t kCategoryFixedSize = sizeof(CategoryInfo);
constexpr uint32_t kItemFixedSize = sizeof(ItemInfo);
constexpr uint32_t kCategoryPackedFixed = kCategoryRecord.packed_fixed;
constexpr uint32_t kItemPackedFixed = kItemRecord.packed_fixed;

// Packs the fixed record `record` (a CategoryInfo for kind 0, else an
// ItemInfo) and returns the packed size. With dest == nullptr only the size
// is computed; otherwise exactly that many bytes are written to dest.
// A length larger than its field's capacity is packed as the capacity (the
// record is cut to what its arrays hold), so nothing outside the fixed form
// is read; the exports refuse such records before packing anyway.
uint32_t pack_record(int32_t kind, const void* record, uint8_t* dest);

// Unpacks `size` bytes of packed record into the fixed form at dest
// (zero-filled first) and returns the fixed size (kCategoryFixedSize or
// kItemFixedSize); with dest == nullptr nothing is read. Bytes outside
// [packed, packed + size) are never read and nothing past the fixed form
// is written. Rule for lengths that lie: a length is stored and copied as
// min(length, capacity, bytes left in the record); the next field is
// taken from after the declared length; a field that starts past the
// record's end stays zero.
uint32_t unpack_record(int32_t kind, const uint8_t* packed, uint32_t size, void* dest);

// The size that a packed record's own length words give.
struct PackedSize {
  uint64_t bytes = 0;      // the packed fixed part plus the kind's text lengths
  bool truncated = false;  // some length word lies past the end (counted as 0)
};

// Measures the packed record by its own length words, as a 64-bit sum
// (lengths of hostile records may add up past 32 bits). Only bytes within
// [packed, packed + size) are read.
PackedSize packed_record_size(int32_t kind, const uint8_t* packed, uint32_t size);

}  // namespace th

#endif  // TASKHISTORY_RECORDS_RECORD_H
