// The tool's view of history files; see inspect.h.
#include "historyfile/inspect.h"

#include <algorithm>

#include "historyfile/block_reader.h"
#include "historyfile/check_value.h"
#include "historyfile/history_files.h"
#include "historyfile/upgrade.h"
#include "platform/memory.h"
#include "records/record.h"
#include "records/verify.h"

namespace th {

// Peeks at the node line to bound the read, then rewinds and lets the loader's own read_node_block
// judge the block, using a scratch node that lives only for this call.
BlockAt read_block_at(File& file, uint64_t file_size, uint64_t offset) {
  BlockAt at;
  at.offset = offset;
  if (offset >= file_size || !file.seek(offset)) return at;
  // The block's own line tells how far to read: no record can be longer
  // than the fixed form, so a line that claims more is refused unread and a
  // damaged file costs no more than its size times a record's.
  uint8_t line[kNodeLineSize];
  const uint64_t left = file_size - offset;
  // Stays at the whole rest of the file when the line is short or lacks its tag; read_node_block
  // then meets the same fault and names it in the status.
  uint64_t window = left;
  if (left >= kNodeLineSize && file.read(line, kNodeLineSize) == kNodeLineSize &&
      has_line_tag(line)) {
    LineFields fields;
    parse_node_line(line, &fields);
    if (fields.record_length > sizeof(ItemInfo)) {
      at.line = fields;
      at.status = BlockStatus::kShortRecord;
      at.too_long = true;
      return at;
    }
    // With 120 bytes left and a record length of 100, the window is min(120, 136) = 120, so the
    // reader finds 84 record bytes and reports a short record.
    window = std::min<uint64_t>(left, kNodeLineSize + uint64_t{fields.record_length});
  }
  // The peek moved the file position, and BlockReader starts wherever the file stands.
  if (!file.seek(offset)) return at;
  Store store;
  LockGuard guard(store.lock);
  Node* node = store.make_node(kCategoryKind);
  if (node == nullptr) {
    at.status = BlockStatus::kNoMemory;
    return at;
  }
  BlockReader in(file, window);
  at.status = read_node_block(&store, node, in, nullptr, &at.line);
  // The reader counts from the start of the window, so the offset turns its position into one in
  // the file.
  at.end = offset + in.position();
  if ((at.status == BlockStatus::kReadable || at.status == BlockStatus::kNoParent) &&
      node->record != nullptr) {
    // Copied out here because the node owns these bytes and is destroyed below.
    at.record.assign(node->record, node->record + node->record_size);
  }
  store.destroy_node(node);
  return at;
}

std::vector<uint8_t> record_as_loaded(int32_t major, int32_t minor, int32_t kind,
                                      const std::vector<uint8_t>& record) {
  if (major == kFormatMajor && minor == kFormatMinor) return record;
  Store store;
  LockGuard guard(store.lock);
  Node* node = store.make_node(kind);
  uint8_t* buf = store.new_record(static_cast<uint32_t>(record.size()));
  // Without memory the record comes back unconverted, and the caller gets no sign of it.
  if (node == nullptr || buf == nullptr) {
    if (node != nullptr) store.destroy_node(node);
    store.free_record(buf);
    return record;
  }
  std::copy(record.begin(), record.end(), buf);
  store.set_record(node, buf, static_cast<uint32_t>(record.size()), record_fcs(buf, record.size()));
  upgrade_record(store, major, minor, node);
  uint32_t size = 0;
  // Fetched anew, since the upgrade may have put another buffer of another size in place of buf.
  const uint8_t* out = Store::get_record(node, &size);
  std::vector<uint8_t> result(out, out + size);
  store.destroy_node(node);
  return result;
}

void record_to_fixed(int32_t kind, const std::vector<uint8_t>& packed, void* dest) {
  unpack_record(kind, packed.data(), static_cast<uint32_t>(packed.size()), dest);
}

uint32_t packed_size_of(int32_t kind, const void* fixed) {
  // With a null destination pack_record only works out the size.
  return pack_record(kind, fixed, nullptr);
}

int32_t check_packed_record(int32_t kind, const std::vector<uint8_t>& packed) {
  return verify_packed(kind, packed.data(), static_cast<uint32_t>(packed.size()));
}

std::string record_check_text(int32_t code) {
  const char* field = nullptr;
  uint32_t limit = 0;
  if (!describe_verify_code(code, &field, &limit)) return "its fields do not fit";
  // Must precede the last return, as a std::string cannot be built from a null pointer.
  if (field == nullptr) return "the lengths do not add up to the record's size";
  return std::string(field) + " exceeds " + std::to_string(limit);
}

std::vector<std::string> kept_file_names(const std::string& name) {
  std::vector<std::string> names;
  for (int k = 0; k < kMaxKeptCopies; ++k) names.push_back(HistoryFiles::kept_name(name, k));
  return names;
}

}  // namespace th
