// Conversion between the fixed record forms (CategoryInfo, ItemInfo) and the
// packed form that nodes and history files keep, and the measurement of a
// packed record by its own length words.
//
// Both forms are described by the layout tables (layout.h): the fields in
// packed order, each a counted string or a run of 32-bit words.
//
// Words are little-endian in the packed form and in host order in the fixed
// form; both targets are little-endian, so words and blocks are copied as
// they stand. No function here allocates, takes a lock or fails, and none
// reads or writes outside the fixed form or [packed, packed + size).
#include <cstddef>
#include <cstring>

#include "platform/byte_order.h"
#include "records/record.h"

namespace th {
namespace {

using Field = FieldLayout;

// Stands in for a null fixed record: every length 0, every word 0.
const uint8_t kEmptyRecord[kItemFixedSize] = {};

uint32_t min32(uint64_t a, uint64_t b) { return static_cast<uint32_t>(a < b ? a : b); }

// Bytes the field takes in the packed form of `fixed`: a length over the
// capacity counts as the capacity.
uint32_t packed_field_size(const Field& f, const uint8_t* fixed) {
  if (!f.is_text()) return f.packed_fixed();
  return 4 + min32(load_le32(fixed + f.offset), f.capacity);
}

// Writes the field's packed form to `out`; returns the bytes written.
uint32_t pack_field(const Field& f, const uint8_t* fixed, uint8_t* out) {
  const uint32_t n = packed_field_size(f, fixed);
  if (!f.is_text()) {
    std::memcpy(out, fixed + f.offset, n);
  } else {
    store_le32(out, n - 4);
    std::memcpy(out + 4, fixed + f.offset + 4, n - 4);
  }
  return n;
}

// Copies the whole words of a run that lie within the record.
void unpack_words(const Field& f, const uint8_t* packed, uint32_t size, uint64_t pos,
                  uint8_t* fixed) {
  if (pos >= size) return;
  const uint32_t n = min32(f.packed_fixed(), size - pos) & ~3u;
  std::memcpy(fixed + f.offset, packed + pos, n);
}

// Unpacks the field that starts at `pos` and returns where the next field
// starts, which is after the declared length even when that lies past the
// end. A string keeps min(length, capacity, bytes left) bytes.
uint64_t unpack_field(const Field& f, const uint8_t* packed, uint32_t size, uint64_t pos,
                      uint8_t* fixed) {
  if (!f.is_text()) {
    unpack_words(f, packed, size, pos, fixed);
    return pos + f.packed_fixed();
  }
  if (pos + 4 > size) return pos + 4;  // the length word is missing: field stays empty
  const uint32_t declared = load_le32(packed + pos);
  pos += 4;
  const uint32_t len = min32(min32(declared, f.capacity), size - pos);
  store_le32(fixed + f.offset, len);
  std::memcpy(fixed + f.offset + 4, packed + pos, len);
  return pos + declared;
}

}  // namespace

uint32_t pack_record(int32_t kind, const void* record, uint8_t* dest) {
  const RecordLayout& layout = record_layout(kind);
  const auto* fixed = record != nullptr ? static_cast<const uint8_t*>(record) : kEmptyRecord;
  uint32_t size = 0;
  for (const Field* f = layout.begin; f != layout.end; ++f) {
    size += dest != nullptr ? pack_field(*f, fixed, dest + size) : packed_field_size(*f, fixed);
  }
  return size;
}

uint32_t unpack_record(int32_t kind, const uint8_t* packed, uint32_t size, void* dest) {
  const RecordLayout& layout = record_layout(kind);
  if (dest == nullptr) return layout.fixed_size;
  auto* fixed = static_cast<uint8_t*>(dest);
  std::memset(fixed, 0, layout.fixed_size);
  if (packed == nullptr) size = 0;
  uint64_t pos = 0;
  for (const Field* f = layout.begin; f != layout.end; ++f) {
    pos = unpack_field(*f, packed, size, pos, fixed);
  }
  return layout.fixed_size;
}

// Walks the length words only: runs of words are stepped over, never read.
// Positions and the sum are 64-bit, so hostile lengths cannot wrap them.
PackedSize packed_record_size(int32_t kind, const uint8_t* packed, uint32_t size) {
  const RecordLayout& layout = record_layout(kind);
  if (packed == nullptr) size = 0;
  PackedSize measured;
  uint64_t pos = 0;
  for (const Field* f = layout.begin; f != layout.end; ++f) {
    const uint64_t fixed_part = f->packed_fixed();
    const bool readable = f->is_text() && pos + 4 <= size;
    const uint64_t len = readable ? load_le32(packed + pos) : 0;
    measured.truncated = measured.truncated || (f->is_text() && !readable);
    measured.bytes += fixed_part + len;
    pos += fixed_part + len;
  }
  return measured;
}

}  // namespace th
