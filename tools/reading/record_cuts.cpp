// The parts of a packed record that its fixed form cannot hold; see
// record_cuts.h.
#include "reading/record_cuts.h"

#include <algorithm>

#include "reading/library.h"

namespace taskhist {

RecordCuts record_cuts(int32_t kind, const std::vector<uint8_t>& packed) {
  RecordCuts cuts;
  const th::RecordLayout& layout = th::record_layout(kind);
  const uint64_t size = packed.size();
  uint64_t pos = 0;
  for (const th::FieldLayout* f = layout.begin; f != layout.end; ++f) {
    if (!f->is_text()) {
      pos += f->packed_fixed();
      continue;
    }
    // A length word that lies past the end leaves the field (and every
    // one after it) empty: nothing of the record is dropped.
    if (pos + 4 > size) break;
    const uint64_t length = th::load_le32(packed.data() + pos);
    const uint64_t shown = std::min<uint64_t>({length, f->capacity, size - pos - 4});
    if (shown < length) cuts.fields.push_back(FieldCut{f->name, length, shown});
    pos += 4 + length;
  }
  if (pos < size) cuts.past_lengths = size - pos;
  return cuts;
}

std::string record_cuts_text(const RecordCuts& cuts) {
  std::string text;
  for (const FieldCut& c : cuts.fields) {
    if (!text.empty()) text += "; ";
    text += std::string(c.field) + " holds " + std::to_string(c.stored) + " bytes by its length, " +
            std::to_string(c.shown) + " shown (" + std::to_string(c.stored - c.shown) + " cut)";
  }
  if (cuts.past_lengths > 0) {
    if (!text.empty()) text += "; ";
    text += std::to_string(cuts.past_lengths) +
            " bytes after the last field that the record's lengths give, not shown";
  }
  return text;
}

}  // namespace taskhist
