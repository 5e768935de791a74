// Validation of records: every length field against its capacity, in the
// fixed form or in the packed form, with the codes verify_data returns.
#ifndef TASKHISTORY_RECORDS_VERIFY_H
#define TASKHISTORY_RECORDS_VERIFY_H

#include <cstdint>

namespace th {

// Checks a fixed record of `size` bytes; returns 0 or the first failing
// code (the kind's fixed codes: the layout table of layout.h). A wrong
// size is reported before the record is read; a null record returns the
// size code.
int32_t verify_fixed(int32_t kind, const void* record, uint32_t size);

// Checks a fixed record as an add stores it: its uid replaced by a fresh
// 20-digit one, so that the uid length the caller left does not count.
// Returns 0 or the first failing code of the other fields, as
// verify_fixed returns them.
int32_t verify_fixed_as_added(int32_t kind, const void* record, uint32_t size);

// Checks a packed record of `size` bytes; returns 0 or the first failing
// code (the kind's packed codes: the layout table of layout.h). Never
// reads past size: a length word that would lie past the end returns the
// size code (packed_size_code), and so does a null record.
int32_t verify_packed(int32_t kind, const uint8_t* record, uint32_t size);

// The code verify_packed returns for a record whose size does not match its
// lengths (the kind's packed_size_code in layout.h).
int32_t packed_size_code(int32_t kind);

// What a failing code of verify_fixed or verify_packed tests, from the
// same table: true with *field set to the length field's name
// ("text3_len") and *limit to its capacity, or with *field null for a size
// code (the record's size, or its lengths against it); false for a code
// that is none of these.
bool describe_verify_code(int32_t code, const char** field, uint32_t* limit);

}  // namespace th

#endif  // TASKHISTORY_RECORDS_VERIFY_H
