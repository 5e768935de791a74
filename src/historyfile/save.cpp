// Saving: the tree in one pre-order pass behind a placeholder header, then
// the real header written over the placeholder. Every write, the seek,
// every commit and the close are checked.
//
// Three commits order what a power cut can leave: the placeholder is made
// durable before any block is written (so no earlier header can survive
// in front of new blocks), and the blocks before the real header is
// written (so a header never stands in front of blocks that did not reach
// the disk). Until the last commit the file on the disk is its earlier
// content, or begins with 50 zero bytes, which the loader refuses.
#include <memory>

#include "historyfile/check_value.h"
#include "historyfile/format.h"
#include "historyfile/save.h"

namespace th {
namespace {

// One node's block: its line and its record.
bool write_block(File& file, const Node* n, NodeId parent_id) {
  LineFields line;
  line.parent_id = parent_id;
  line.node_id = n->id;
  line.kind = n->kind != 0 ? 1 : 0;
  line.record_length = n->record_size;
  uint8_t bytes[kNodeLineSize];
  format_node_line(line, bytes);
  return file.write(bytes, kNodeLineSize) && file.write(n->record, n->record_size);
}

bool holds_record(const Node* n) { return n->record != nullptr && n->record_size != 0; }

// The placeholder, the blocks and the header, with the commits between
// them; false at the first failure.
bool write_contents(int32_t major, int32_t minor, File& file, Store& store) {
  const uint8_t placeholder[kHeaderBlockSize] = {};
  if (!file.write(placeholder, kHeaderBlockSize) || !file.flush_commit()) return false;
  HeaderFields h;
  uint16_t fcs = kFcsInit;
  Node* root = store.root();
  if (root != nullptr) {
    bool failed = false;
    h.node_count = write_node_blocks(store, file, root, root->id, &fcs, &failed);
    if (failed) return false;
  }
  if (!file.flush_commit()) return false;
  h.major = major;
  h.minor = minor;
  h.check = check_value_of(fcs);
  uint8_t header[kHeaderBlockSize];
  format_header_block(h, header);
  return file.seek(0) && file.write(header, kHeaderBlockSize);
}

}  // namespace

uint32_t write_node_blocks(Store& store, File& file, Node* top, NodeId parent_id, uint16_t* fcs,
                           bool* failed) {
  uint32_t count = 0;
  for (Node* n = top; n != nullptr;) {
    const bool written = holds_record(n);
    if (written) {
      const NodeId parent = n == top ? parent_id : store.parent_of(n)->id;
      if (!write_block(file, n, parent)) {
        *failed = true;
        return count;
      }
      if (fcs != nullptr) *fcs = fcs16_run(*fcs, n->record, n->record_size);
      ++count;
    }
    n = store.next_preorder(n, top, written && n->kind == 0);
  }
  return count;
}

int32_t save_history_file(int32_t major, int32_t minor, const char* path, Store& store,
                          bool* opened) {
  LockGuard guard(store.lock);
  if (opened != nullptr) *opened = false;
  std::unique_ptr<File> file = file_system().create_committed(path);
  if (file == nullptr) return -1;
  if (opened != nullptr) *opened = true;
  bool ok = write_contents(major, minor, *file, store);
  ok = file->flush_commit() && ok;
  ok = file->close() && ok;
  return ok ? 0 : -1;
}

}  // namespace th
