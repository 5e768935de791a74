// Repairs the check value of a mutated history file, so that a fuzzer's
// mutations of node lines and records get past the loader's check and
// reach the tree building: the file is walked block by block as the loader
// reads it (node count bounded by what the file holds), the FCS-16 runs
// over every record that can be read whole, and its check value is
// written into the header text at bytes 14 to 17. A save count tagged in
// the filler gets its check sealed anew over the header as it now stands,
// so that mutated counts reach init's choice between the two files. A
// file without the "version=" tag, or too short for a header, is left
// alone.
#ifndef TASKHISTORY_FUZZ_FIX_CHECKS_H
#define TASKHISTORY_FUZZ_FIX_CHECKS_H

#include <cstdint>
#include <vector>

#include "historyfile/check_value.h"
#include "historyfile/format.h"

namespace fuzzing {

inline void fix_check_value(std::vector<uint8_t>* file) {
  std::vector<uint8_t>& f = *file;
  if (f.size() < th::kHeaderBlockSize || !th::has_header_tag(f.data())) return;
  th::HeaderFields h;
  th::parse_header_block(f.data(), &h);
  uint16_t fcs = th::kFcsInit;
  size_t at = th::kHeaderBlockSize;
  for (uint32_t block = 0; int32_t(block) < int32_t(h.node_count); ++block) {
    if (f.size() - at < th::kNodeLineSize) break;
    const uint8_t* line = f.data() + at;
    at += th::kNodeLineSize;
    th::LineFields l;
    if (!th::has_line_tag(line)) continue;
    th::parse_node_line(line, &l);
    if (l.record_length == 0 || l.record_length > f.size() - at) continue;
    fcs = th::fcs16_run(fcs, f.data() + at, l.record_length);
    at += l.record_length;
  }
  static const char* hex = "0123456789abcdef";
  const uint16_t check = th::check_value_of(fcs);
  for (int i = 0; i < 4; ++i) f[14 + i] = uint8_t(hex[(check >> (12 - 4 * i)) & 15]);
  const uint8_t* tag = f.data() + th::kSaveCountOffset;
  if (tag[0] == 't' && tag[1] == 'h' && tag[2] == 's' && tag[3] == 'c') {
    uint64_t count = 0;
    for (int i = 0; i < 8; ++i) count |= uint64_t{tag[4 + i]} << (8 * i);
    th::put_save_count(f.data(), count);
  }
}

}  // namespace fuzzing

#endif  // TASKHISTORY_FUZZ_FIX_CHECKS_H
