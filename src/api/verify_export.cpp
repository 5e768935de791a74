// verify_data: checks a record in fixed form in the caller's memory, or
// the packed record that a node of the tree holds. Changes nothing.
#include "api/api_internal.h"
#include "records/verify.h"

namespace th {
namespace {

// Checks the packed record of the node `id` as a record of `kind` (the
// caller's choice, not the node's). A node id that names no live node and
// a node that holds no record return the packed check's size code. Caller
// holds the store's lock, so the record cannot be replaced or released
// during the check.
int32_t verify_node(const Store& store, int32_t kind, NodeId id) {
  store.lock.assert_held();
  const Node* n = store.lookup(id);
  if (n == nullptr) return packed_size_code(kind);
  uint32_t size = 0;
  const uint8_t* record = Store::get_record(n, &size);
  if (record == nullptr) return packed_size_code(kind);
  return verify_packed(kind, record, size);
}

}  // namespace
}  // namespace th

extern "C" TH_API int32_t TH_CALL verify_data(int32_t mode, int32_t kind, const void* record,
                                              uint32_t size_or_id) {
  if (mode == 0) return th::verify_fixed(kind, record, size_or_id);
  using th::api::exported_result;
  // The record check's own codes, or the status exports' numbers when it
  // cannot run.
  constexpr th::api::Fallback<int32_t> fallback{exported_result(th::api::kNoStore),
                                                exported_result(th::api::kNoMemory),
                                                exported_result(th::api::kUnexpected)};
  return th::api::run_locked(
      fallback, [=](th::Store& store) { return th::verify_node(store, kind, size_or_id); });
}
