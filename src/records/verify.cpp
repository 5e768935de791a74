// Validation of records: every length field against its capacity, in the
// fixed form (caller's memory) or in the packed form (a node's buffer),
// and for a packed record that its lengths add up to its stored size.
// Reads length words and sizes only, changes nothing, keeps no state and
// takes no lock. The first failing test gives its code.
#include <cstddef>
#include <iterator>

#include "platform/byte_order.h"
#include "records/record.h"
#include "records/verify.h"

namespace th {
namespace {

// One length field: where it stands in the fixed form, its base offset in
// the packed form (to which the lengths before it are added), its limit,
// and the codes its test gives in each form.
struct LengthCheck {
  const char* name;  // of the length field, e.g. "text3_len"
  uint32_t fixed_offset;
  uint32_t packed_base;
  uint32_t limit;
  int32_t fixed_code;
  int32_t packed_code;
};

#define TH_LEN(T, f, base, fixed_code, packed_code) \
  LengthCheck{#f "_len", offsetof(T, f##_len), base, sizeof(T::f), fixed_code, packed_code}

constexpr LengthCheck kCategoryChecks[] = {
    TH_LEN(CategoryInfo, uid, 0, -2, -19),
    TH_LEN(CategoryInfo, name, 4, -3, -20),
    TH_LEN(CategoryInfo, path, 8, -4, -21),
    TH_LEN(CategoryInfo, key, 12, -5, -22),
};

constexpr LengthCheck kItemChecks[] = {
    TH_LEN(ItemInfo, uid, 0, -7, -24),      TH_LEN(ItemInfo, text1, 4, -8, -25),
    TH_LEN(ItemInfo, text2, 8, -9, -26),    TH_LEN(ItemInfo, text3, 12, -10, -27),
    TH_LEN(ItemInfo, code1, 44, -13, -30),  TH_LEN(ItemInfo, text4, 48, -14, -31),
    TH_LEN(ItemInfo, text5, 52, -15, -32),  TH_LEN(ItemInfo, text6, 56, -16, -33),
    TH_LEN(ItemInfo, text7, 120, -17, -34), TH_LEN(ItemInfo, text8, 124, -18, -35),
    TH_LEN(ItemInfo, code2, 132, -19, -36),
};

#undef TH_LEN

struct Checks {
  const LengthCheck* begin;
  const LengthCheck* end;
  uint32_t fixed_size;
  int32_t fixed_size_code;
  uint32_t packed_fixed;
  int32_t packed_size_code;
};

// Kind 0 is a category; every other kind is an item.
Checks checks_of(int32_t kind) {
  if (is_category(kind)) {
    return {std::begin(kCategoryChecks), std::end(kCategoryChecks), kCategoryFixedSize, -1,
            kCategoryPackedFixed, -23};
  }
  return {std::begin(kItemChecks), std::end(kItemChecks), kItemFixedSize, -6, kItemPackedFixed,
          -37};
}

// The first check of either table is the uid's.
static_assert(kCategoryChecks[0].fixed_offset == offsetof(CategoryInfo, uid_len), "uid first");
static_assert(kItemChecks[0].fixed_offset == offsetof(ItemInfo, uid_len), "uid first");

// The fixed-form checks from `first` on.
int32_t verify_fixed_from(const Checks& checks, const LengthCheck* first, const void* record,
                          uint32_t size) {
  if (size != checks.fixed_size || record == nullptr) return checks.fixed_size_code;
  const auto* fixed = static_cast<const uint8_t*>(record);
  for (const LengthCheck* c = first; c != checks.end; ++c) {
    if (load_le32(fixed + c->fixed_offset) > c->limit) return c->fixed_code;
  }
  return 0;
}

}  // namespace

int32_t verify_fixed(int32_t kind, const void* record, uint32_t size) {
  const Checks checks = checks_of(kind);
  return verify_fixed_from(checks, checks.begin, record, size);
}

int32_t verify_fixed_as_added(int32_t kind, const void* record, uint32_t size) {
  const Checks checks = checks_of(kind);
  return verify_fixed_from(checks, checks.begin + 1, record, size);
}

// Each length word is read only once the lengths before it have passed, so
// its place is known to be small; a place past the end of the record gives
// the size code without reading.
int32_t verify_packed(int32_t kind, const uint8_t* record, uint32_t size) {
  const Checks checks = checks_of(kind);
  if (record == nullptr) return checks.packed_size_code;
  uint64_t sum = 0;
  for (const LengthCheck* c = checks.begin; c != checks.end; ++c) {
    const uint64_t pos = c->packed_base + sum;
    if (pos + 4 > size) return checks.packed_size_code;
    const uint32_t len = load_le32(record + pos);
    if (len > c->limit) return c->packed_code;
    sum += len;
  }
  return checks.packed_fixed + sum == size ? 0 : checks.packed_size_code;
}

bool describe_verify_code(int32_t code, const char** field, uint32_t* limit) {
  for (int32_t kind : {kCategoryKind, kItemKind}) {
    const Checks checks = checks_of(kind);
    if (code == checks.fixed_size_code || code == checks.packed_size_code) {
      *field = nullptr;
      *limit = 0;
      return true;
    }
    for (const LengthCheck* c = checks.begin; c != checks.end; ++c) {
      if (code == c->fixed_code || code == c->packed_code) {
        *field = c->name;
        *limit = c->limit;
        return true;
      }
    }
  }
  return false;
}

}  // namespace th
