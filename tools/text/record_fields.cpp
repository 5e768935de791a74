// The field tables of CategoryInfo and ItemInfo; see record_fields.h.
#include "text/record_fields.h"

#include <cstring>

#include "reading/library.h"

namespace taskhist {
namespace {

// A category's display name is GBK; every other text is read byte by byte.
TextSort sort_of(int32_t kind, std::string_view name) {
  return kind == kCategory && name == "name" ? TextSort::Gbk : TextSort::EightBit;
}

// The tool's view of the library's layout table of a kind.
std::vector<Field> fields_of(int32_t kind) {
  std::vector<Field> fields;
  const th::RecordLayout& layout = th::record_layout(kind);
  for (const th::FieldLayout* f = layout.begin; f != layout.end; ++f) {
    if (f->is_text()) {
      // The length word takes the first 4 bytes of a string field: a layout offset of 100 gives
      // length_offset 100 and offset 104.
      fields.push_back(
          {f->name, true, f->offset, f->offset + 4u, f->capacity, 0, sort_of(kind, f->name)});
    } else {
      fields.push_back({f->name, false, 0, f->offset, 0, f->words, TextSort::EightBit});
    }
  }
  return fields;
}

// Built once during static initialization, so static initializers in other source files must not
// rely on these tables. find_field hands out pointers into them, which stay valid because the
// vectors never change.
const std::vector<Field> kCategoryFields = fields_of(kCategory);
const std::vector<Field> kItemFields = fields_of(kItem);

uint32_t read_word(const void* record, size_t offset) {
  return th::load_le32(static_cast<const uint8_t*>(record) + offset);
}

void write_word(void* record, size_t offset, uint32_t v) {
  th::store_le32(static_cast<uint8_t*>(record) + offset, v);
}

}  // namespace

const std::vector<Field>& record_fields(int32_t kind) {
  // Every kind other than kCategory gets the item table, with no check for unknown values.
  return kind == kCategory ? kCategoryFields : kItemFields;
}

const Field* find_field(int32_t kind, std::string_view name) {
  for (const Field& f : record_fields(kind)) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

uint32_t field_length(const void* record, const Field& f) {
  return read_word(record, f.length_offset);
}

std::string_view field_bytes(const void* record, const Field& f) {
  uint32_t n = field_length(record, f);
  // Limits the view, not the stored word: a length of 9000 with a capacity of 8192 yields 8192
  // bytes, while field_length still returns 9000.
  if (n > f.capacity) n = f.capacity;
  return std::string_view(static_cast<const char*>(record) + f.offset, n);
}

void set_field_bytes(void* record, const Field& f, std::string_view bytes) {
  write_word(record, f.length_offset, static_cast<uint32_t>(bytes.size()));
  uint8_t* dst = static_cast<uint8_t*>(record) + f.offset;
  // Clears the whole array so that no tail of a longer earlier value stays behind the new bytes.
  std::memset(dst, 0, f.capacity);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(dst, bytes.data(), bytes.size());
}

uint32_t field_word(const void* record, const Field& f, uint32_t i) {
  // Words lie 4 bytes apart: with offset 100, word 2 is read at 108. i is not checked against
  // f.words.
  return read_word(record, f.offset + 4u * i);
}

void set_field_word(void* record, const Field& f, uint32_t i, uint32_t value) {
  write_word(record, f.offset + 4u * i, value);
}

const char* kind_name(int32_t kind) { return kind == kCategory ? "category" : "item"; }

}  // namespace taskhist
