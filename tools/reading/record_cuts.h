// What of a packed record the fixed form cannot hold, so that no command
// cuts a field without a word: a text field whose length word is over its
// capacity or runs past the record's end (the fixed form holds the bytes
// up to the smaller of the two), and bytes after the last field that the
// record's own lengths give. Judged by the library's layout table and its
// rule for lengths that lie (records/record.h, unpack_record).
#ifndef TASKHIST_RECORD_CUTS_H
#define TASKHIST_RECORD_CUTS_H

#include <cstdint>
#include <string>
#include <vector>

namespace taskhist {

struct FieldCut {
  const char* field;  // the field's name
  uint64_t stored;    // the bytes its length word gives
  uint64_t shown;     // the bytes the fixed form holds
};

struct RecordCuts {
  std::vector<FieldCut> fields;
  uint64_t past_lengths = 0;  // bytes after the last field
  bool any() const { return !fields.empty() || past_lengths > 0; }
};

// The cuts of the packed record `packed` of a node of `kind`.
RecordCuts record_cuts(int32_t kind, const std::vector<uint8_t>& packed);

// "text5 holds 556 bytes by its length, 256 shown (300 cut)", ...,
// joined by "; ".
std::string record_cuts_text(const RecordCuts& cuts);

}  // namespace taskhist

#endif  // TASKHIST_RECORD_CUTS_H
