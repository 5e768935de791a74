// The API fuzz case: the input bytes decode into a sequence of export
// calls (tests/support/model_ops.h), each checked against the reference model
// as it runs: every result, every record read back, every child order.
// The history files live in an in-memory file system, so the sequence may
// flush, uninit and init as often as it likes.
//
// run_api_case gives true when the library agreed with the model
// throughout, false (with the disagreement in *error) otherwise. It uses
// the library's global store and file system hook: one case at a time.
#ifndef TASKHISTORY_FUZZ_API_CASE_H
#define TASKHISTORY_FUZZ_API_CASE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "model_ops.h"
#include "test_fs.h"

namespace fuzzing {

inline bool run_api_case(const uint8_t* data, size_t size, std::string* error) {
  th_test::TestFs fs;
  th_test::UseFs use(fs);
  ::uninit();
  model::Checked c;
  c.path = "h";
  bool ok = c.do_init(true);
  model::SpanSource src(data, size);
  model::OpDecoder ops(src, c, model::OpLimits{200, true});
  while (ok && !src.done()) ok = ops.step();
  if (ok && c.store) ok = c.check_all();
  ::uninit();
  if (!ok) *error = c.error;
  return ok;
}

}  // namespace fuzzing

#endif  // TASKHISTORY_FUZZ_API_CASE_H
