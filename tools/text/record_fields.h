// The fields of the two record kinds, in the order of the packed form, as
// the library's own layout table gives them, so that every command (show,
// export, import, find, CSV) walks the same list instead of naming fields
// one by one.
#ifndef TASKHIST_RECORD_FIELDS_H
#define TASKHIST_RECORD_FIELDS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "reading/library.h"
#include "text/text_form.h"

namespace taskhist {

// The node kinds are the library's own (records/layout.h).
using th::is_category;
constexpr int32_t kCategory = th::kCategoryKind;
constexpr int32_t kItem = th::kItemKind;

// A string field (length word + byte array) or a run of `words` 32-bit
// words (1 for flag and the values, 7 for block1, 15 for block2).
struct Field {
  const char* name;
  bool is_string;
  size_t length_offset;  // string: offset of the length word
  size_t offset;         // string: offset of the bytes; words: first word
  uint32_t capacity;     // string: largest length allowed
  uint32_t words;        // words: how many
  TextSort sort;         // string: how its bytes are read as text
};

// The fields of a kind (0: CategoryInfo, else ItemInfo) in packed order.
// Never holds id, item_count or sub_category_count (not stored in files).
const std::vector<Field>& record_fields(int32_t kind);

// The field called `name` of a kind, or nullptr.
const Field* find_field(int32_t kind, std::string_view name);

// A fixed record of either kind, zero-filled on construction.
struct Record {
  int32_t kind = kCategory;
  CategoryInfo category{};
  ItemInfo item{};

  void* data() { return kind == kCategory ? static_cast<void*>(&category) : &item; }
  const void* data() const {
    return kind == kCategory ? static_cast<const void*>(&category) : &item;
  }
};

// The stored length of a string field (may exceed its capacity in a record
// that lies; see field_bytes).
uint32_t field_length(const void* record, const Field& f);

// The bytes of a string field, at most its capacity (a larger length is
// never followed outside the array).
std::string_view field_bytes(const void* record, const Field& f);

// Writes a string field; the caller has checked bytes.size() <= capacity.
void set_field_bytes(void* record, const Field& f, std::string_view bytes);

// Word i of a words field.
uint32_t field_word(const void* record, const Field& f, uint32_t i);
void set_field_word(void* record, const Field& f, uint32_t i, uint32_t value);

// "category" or "item".
const char* kind_name(int32_t kind);

}  // namespace taskhist

#endif  // TASKHIST_RECORD_FIELDS_H
