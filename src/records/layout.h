// The layout of the two record kinds, written once: the fields of
// CategoryInfo and ItemInfo in the order of the packed form, each a counted
// string (a length word and an array of fixed capacity) or a run of 32-bit
// words, with the codes the record checks return for a length over its
// capacity. Packing, unpacking, the record checks and the command-line tool
// all walk these tables.
//
// The fixed form's `id` and a category's two child counts are not in the
// tables: they are never packed. Nothing here allocates, takes a lock or
// fails.
#ifndef TASKHISTORY_RECORDS_LAYOUT_H
#define TASKHISTORY_RECORDS_LAYOUT_H

#include <cstddef>
#include <cstdint>

#include "taskhistory.h"

namespace th {

// Node kinds: 0 is a category; any other value is an item (the library
// writes 1).
constexpr int32_t kCategoryKind = 0;
constexpr int32_t kItemKind = 1;
constexpr bool is_category(int32_t kind) { return kind == kCategoryKind; }

enum class FieldKind : uint8_t {
  kText,   // a length word at `offset`, then `capacity` bytes
  kWords,  // `words` 32-bit words from `offset`
};

struct FieldLayout {
  const char* name;         // the field's name in the fixed form: "uid", "block1"
  const char* length_name;  // text: the name of its length word, "uid_len"; words: null
  FieldKind kind;
  uint32_t offset;    // in the fixed form: the length word, or the first word
  uint32_t capacity;  // text: the bytes its array holds; words: 0
  uint32_t words;     // words: how many; text: 0
  // Text only: the codes of the record checks (verify.h) when the length
  // is over the capacity, in the fixed form and in the packed form.
  int32_t fixed_code;
  int32_t packed_code;

  constexpr bool is_text() const { return kind == FieldKind::kText; }
  // The bytes the field takes in a packed record when it is empty: its
  // length word, or its words.
  constexpr uint32_t packed_fixed() const { return is_text() ? 4 : 4 * words; }
};

constexpr FieldLayout text_field(const char* name, const char* length_name, size_t offset,
                                 size_t capacity, int32_t fixed_code, int32_t packed_code) {
  return {name,
          length_name,
          FieldKind::kText,
          static_cast<uint32_t>(offset),
          static_cast<uint32_t>(capacity),
          0,
          fixed_code,
          packed_code};
}

constexpr FieldLayout words_field(const char* name, size_t offset, size_t bytes) {
  return {name,
          nullptr,
          FieldKind::kWords,
          static_cast<uint32_t>(offset),
          0,
          static_cast<uint32_t>(bytes / 4),
          0,
          0};
}

#define TH_TEXT(T, f, fixed, packed) \
  text_field(#f, #f "_len", offsetof(T, f##_len), sizeof(T::f), fixed, packed)
#define TH_WORDS(T, f) words_field(#f, offsetof(T, f), sizeof(T::f))

inline constexpr FieldLayout kCategoryLayout[] = {
    TH_TEXT(CategoryInfo, uid, -2, -19),  TH_TEXT(CategoryInfo, name, -3, -20),
    TH_TEXT(CategoryInfo, path, -4, -21), TH_TEXT(CategoryInfo, key, -5, -22),
    TH_WORDS(CategoryInfo, flag),
};

inline constexpr FieldLayout kItemLayout[] = {
    TH_TEXT(ItemInfo, uid, -7, -24),    TH_TEXT(ItemInfo, text1, -8, -25),
    TH_TEXT(ItemInfo, text2, -9, -26),  TH_TEXT(ItemInfo, text3, -10, -27),
    TH_WORDS(ItemInfo, block1),         TH_TEXT(ItemInfo, code1, -13, -30),
    TH_TEXT(ItemInfo, text4, -14, -31), TH_TEXT(ItemInfo, text5, -15, -32),
    TH_TEXT(ItemInfo, text6, -16, -33), TH_WORDS(ItemInfo, block2),
    TH_TEXT(ItemInfo, text7, -17, -34), TH_TEXT(ItemInfo, text8, -18, -35),
    TH_WORDS(ItemInfo, value1),         TH_TEXT(ItemInfo, code2, -19, -36),
    TH_WORDS(ItemInfo, value2),         TH_WORDS(ItemInfo, value3),
};

#undef TH_TEXT
#undef TH_WORDS

// The fields of one kind, with the sizes and codes of the whole record.
struct RecordLayout {
  const FieldLayout* begin;
  const FieldLayout* end;
  uint32_t fixed_size;       // sizeof the fixed form: 1588 or 12496
  uint32_t packed_fixed;     // a packed record with every text empty: 20 or 144
  int32_t fixed_size_code;   // the fixed check's code for a wrong size: -1 or -6
  int32_t packed_size_code;  // the packed check's code for a wrong size: -23 or -37
};

template <size_t N>
constexpr RecordLayout layout_over(const FieldLayout (&fields)[N], uint32_t fixed_size,
                                   int32_t fixed_size_code, int32_t packed_size_code) {
  uint32_t packed_fixed = 0;
  for (const FieldLayout& f : fields) packed_fixed += f.packed_fixed();
  return {fields, fields + N, fixed_size, packed_fixed, fixed_size_code, packed_size_code};
}

inline constexpr RecordLayout kCategoryRecord =
    layout_over(kCategoryLayout, sizeof(CategoryInfo), -1, -23);
inline constexpr RecordLayout kItemRecord = layout_over(kItemLayout, sizeof(ItemInfo), -6, -37);

static_assert(kCategoryRecord.packed_fixed == 20, "4 length words and the flag");
static_assert(kItemRecord.packed_fixed == 144, "11 length words, 22 block words, 3 values");

// The layout of a kind.
constexpr const RecordLayout& record_layout(int32_t kind) {
  return is_category(kind) ? kCategoryRecord : kItemRecord;
}

}  // namespace th

#endif  // TASKHISTORY_RECORDS_LAYOUT_H
