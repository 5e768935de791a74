// The field tables of CategoryInfo and ItemInfo; see record_fields.h.
#include "record_fields.h"

#include <cstring>

#include "historyfile/inspect.h"

namespace taskhist {
namespace {

// The stringized member name is what find_field compares, so renaming a struct member also renames
// the field. The length is taken from the member of the same name with _len appended, which must
// exist.
#define TH_STRING(T, f, cap, sort) \
  Field { #f, true, offsetof(T, f##_len), offsetof(T, f), cap, 0, sort }
// A run of n 32-bit words starting at f. It has no length member or capacity, so the string
// accessors don't apply to it.
#define TH_WORDS(T, f, n) \
  Field { #f, false, 0, offsetof(T, f), 0, n, TextSort::EightBit }

const std::vector<Field> kCategoryFields = {
    TH_STRING(CategoryInfo, uid, TH_UID_CAP, TextSort::EightBit),
    TH_STRING(CategoryInfo, name, TH_NAME_CAP, TextSort::Gbk),
    TH_STRING(CategoryInfo, path, TH_PATH_CAP, TextSort::EightBit),
    TH_STRING(CategoryInfo, key, TH_KEY_CAP, TextSort::EightBit),
    TH_WORDS(CategoryInfo, flag, 1),
};

const std::vector<Field> kItemFields = {
    TH_STRING(ItemInfo, uid, TH_UID_CAP, TextSort::EightBit),
    TH_STRING(ItemInfo, text1, TH_TEXT_CAP, TextSort::EightBit),
    TH_STRING(ItemInfo, text2, TH_TEXT_CAP, TextSort::EightBit),
    TH_STRING(ItemInfo, text3, TH_TEXT3_CAP, TextSort::EightBit),
    TH_WORDS(ItemInfo, block1, 7),
    TH_STRING(ItemInfo, code1, TH_CODE_CAP, TextSort::EightBit),
    TH_STRING(ItemInfo, text4, TH_TEXT_CAP, TextSort::EightBit),
    TH_STRING(ItemInfo, text5, TH_SHORT_CAP, TextSort::EightBit),
    TH_STRING(ItemInfo, text6, TH_SHORT_CAP, TextSort::EightBit),
    TH_WORDS(ItemInfo, block2, 15),
    TH_STRING(ItemInfo, text7, TH_SHORT_CAP, TextSort::EightBit),
    TH_STRING(ItemInfo, text8, TH_SHORT_CAP, TextSort::EightBit),
    TH_WORDS(ItemInfo, value1, 1),
    TH_STRING(ItemInfo, code2, TH_CODE_CAP, TextSort::EightBit),
    TH_WORDS(ItemInfo, value2, 1),
    TH_WORDS(ItemInfo, value3, 1),
};

#undef TH_STRING
#undef TH_WORDS

// Copies through memcpy because record is untyped bytes: this needs no alignment and breaks no
// aliasing rule.
uint32_t read_word(const void* record, size_t offset) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(record) + offset, sizeof v);
  return v;
}

void write_word(void* record, size_t offset, uint32_t v) {
  std::memcpy(static_cast<uint8_t*>(record) + offset, &v, sizeof v);
}

}  // namespace

// Every kind other than kCategory gets the item table.
const std::vector<Field>& record_fields(int32_t kind) {
  return kind == kCategory ? kCategoryFields : kItemFields;
}

// Exact, case-sensitive match within one kind's table: "text1" is found for kItem but gives
// nullptr for kCategory. The pointer refers into the static table, so callers may keep it.
const Field* find_field(int32_t kind, std::string_view name) {
  for (const Field& f : record_fields(kind)) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// The length as stored, not clipped to the capacity; field_bytes does the clipping.
uint32_t field_length(const void* record, const Field& f) {
  return read_word(record, f.length_offset);
}

// A view into the record, valid only while the record lives and is unchanged. A stored length of
// capacity + 5 gives capacity bytes, so the view stays inside the field.
std::string_view field_bytes(const void* record, const Field& f) {
  uint32_t n = field_length(record, f);
  if (n > f.capacity) n = f.capacity;
  return std::string_view(static_cast<const char*>(record) + f.offset, n);
}

// bytes must fit in f.capacity and must not view this same field, which is zeroed before the copy.
// The zeroing leaves no tail of a longer earlier value.
void set_field_bytes(void* record, const Field& f, std::string_view bytes) {
  write_word(record, f.length_offset, static_cast<uint32_t>(bytes.size()));
  uint8_t* dst = static_cast<uint8_t*>(record) + f.offset;
  std::memset(dst, 0, f.capacity);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(dst, bytes.data(), bytes.size());
}

// i counts words from 0 and must stay below the field's word count: for block1, with 7 words, the
// last is i = 6, at byte 24 of the field.
uint32_t field_word(const void* record, const Field& f, uint32_t i) {
  return read_word(record, f.offset + 4u * i);
}

void set_field_word(void* record, const Field& f, uint32_t i, uint32_t value) {
  write_word(record, f.offset + 4u * i, value);
}

uint64_t packed_size(int32_t kind, const void* record) { return th::packed_size_of(kind, record); }

const char* kind_name(int32_t kind) { return kind == kCategory ? "category" : "item"; }

}  // namespace taskhist
