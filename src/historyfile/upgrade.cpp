// The format upgrade: bringing records of older formats to the current
// layout.
#include <cstring>

#include "historyfile/upgrade.h"

#include "historyfile/check_value.h"
#include "platform/memory.h"
#include "records/record.h"

namespace th {
namespace {

// Replaces the node's record by its first `keep` bytes followed by the
// `extra` bytes of `tail`; leaves it as it is when no buffer can be allocated.
void rebuild_record(Store& store, Node* n, uint32_t keep, const uint8_t* tail, uint32_t extra)
    TH_REQUIRES(store.lock) {
  const uint64_t size = uint64_t{keep} + extra;
  if (size > UINT32_MAX) return;
  uint8_t* buf = store.new_record(static_cast<uint32_t>(size));
  if (buf == nullptr) return;
  std::memcpy(buf, n->record, keep);
  if (extra != 0) std::memcpy(buf + keep, tail, extra);
  store.set_record(n, buf, static_cast<uint32_t>(size), record_fcs(buf, static_cast<size_t>(size)));
}

// 0.5 items lack value2 and value3, 1.5 items lack value3.
void append_missing_values(Store& store, Node* n, int32_t major) TH_REQUIRES(store.lock) {
  static const uint8_t kValue2And3[8] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t* tail = major == 0 ? kValue2And3 : kValue2And3 + 4;
  rebuild_record(store, n, n->record_size, tail, major == 0 ? 8 : 4);
}

// Cuts the record to the size its own length fields give, when shorter.
void cut_to_own_size(Store& store, Node* n) TH_REQUIRES(store.lock) {
  const uint64_t own = packed_record_size(n->kind, n->record, n->record_size).bytes;
  if (own < n->record_size) rebuild_record(store, n, static_cast<uint32_t>(own), nullptr, 0);
}
}  // namespace

void upgrade_record(Store& store, int32_t major, int32_t minor, Node* node) {
  if (node->record == nullptr || node->record_size == 0) return;
  if (minor == 5 && major < 2) {
    if (major >= 0 && !is_category(node->kind)) append_missing_values(store, node, major);
    return;
  }
  cut_to_own_size(store, node);
}

void upgrade_tree(Store& store, int32_t major, int32_t minor) {
  Node* root = store.root();
  for (Node* n = root; n != nullptr; n = store.next_preorder(n, root, true)) {
    upgrade_record(store, major, minor, n);
  }
}

}  // namespace th
