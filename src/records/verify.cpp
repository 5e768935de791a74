// Validation of records: every length field against its capacity, in the
// fixed form (caller's memory) or in the packed form (a node's buffer),
// and for a packed record that its lengths add up to its stored size.
// Reads length words and sizes only, changes nothing, keeps no state and
// takes no lock. Each check returns the code of the first test that fails.
#include <cstddef>
#include <initializer_list>

#include "platform/byte_order.h"
#include "records/record.h"
#include "records/verify.h"

namespace th {
namespace {

// The fixed-form checks from `first` on: every length against its capacity.
int32_t verify_fixed_from(const RecordLayout& layout, const FieldLayout* first, const void* record,
                          uint32_t size) {
  if (size != layout.fixed_size || record == nullptr) return layout.fixed_size_code;
  const auto* fixed = static_cast<const uint8_t*>(record);
  for (const FieldLayout* f = first; f != layout.end; ++f) {
    if (f->is_text() && load_le32(fixed + f->offset) > f->capacity) return f->fixed_code;
  }
  return 0;
}

// The uid is the first field of either kind.
static_assert(kCategoryLayout[0].offset == offsetof(CategoryInfo, uid_len), "uid first");
static_assert(kItemLayout[0].offset == offsetof(ItemInfo, uid_len), "uid first");

}  // namespace

int32_t verify_fixed(int32_t kind, const void* record, uint32_t size) {
  const RecordLayout& layout = record_layout(kind);
  return verify_fixed_from(layout, layout.begin, record, size);
}

int32_t verify_fixed_as_added(int32_t kind, const void* record, uint32_t size) {
  const RecordLayout& layout = record_layout(kind);
  return verify_fixed_from(layout, layout.begin + 1, record, size);
}

// Each length word is read only once the lengths before it have passed, so
// its place is known to be small; a place past the end of the record returns
// the size code without reading.
int32_t verify_packed(int32_t kind, const uint8_t* record, uint32_t size) {
  const RecordLayout& layout = record_layout(kind);
  if (record == nullptr) return layout.packed_size_code;
  uint64_t pos = 0;
  for (const FieldLayout* f = layout.begin; f != layout.end; ++f) {
    if (!f->is_text()) {
      pos += f->packed_fixed();
      continue;
    }
    if (pos + 4 > size) return layout.packed_size_code;
    const uint32_t len = load_le32(record + pos);
    if (len > f->capacity) return f->packed_code;
    pos += 4 + static_cast<uint64_t>(len);
  }
  return pos == size ? 0 : layout.packed_size_code;
}

int32_t packed_size_code(int32_t kind) { return record_layout(kind).packed_size_code; }

bool describe_verify_code(int32_t code, const char** field, uint32_t* limit) {
  for (int32_t kind : {kCategoryKind, kItemKind}) {
    const RecordLayout& layout = record_layout(kind);
    if (code == layout.fixed_size_code || code == layout.packed_size_code) {
      *field = nullptr;
      *limit = 0;
      return true;
    }
    for (const FieldLayout* f = layout.begin; f != layout.end; ++f) {
      if (f->is_text() && (code == f->fixed_code || code == f->packed_code)) {
        *field = f->length_name;
        *limit = f->capacity;
        return true;
      }
    }
  }
  return false;
}

}  // namespace th
