// scan_file: the loader's own pass (scan_history_file), turned into the
// FileScan that the commands read.
#include "file_scan.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "historyfile/block_reader.h"
#include "historyfile/format.h"
#include "historyfile/load.h"
#include "historyfile/upgrade.h"
#include "platform/memory.h"
#include "records/record.h"
#include "records/verify.h"

namespace taskhist {
namespace {

// Runs the loader's pass over a history file and gathers its reports into one FileScan. scan_file
// hands a Collector to scan_history_file; blocks arrive through on_block and are appended in the
// order reported, while header and totals come back in a PassSummary and are copied over
// afterwards. A parent is found by the index it got when it was appended, so it must be reported
// before its children. converted_record and record_problem need no scan: they take the bytes of
// one record and put them through the library's own upgrade and check.
std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(v));
  return buf;
}

// Collects the blocks of a scan, linking each to the block of its parent
// through the node ids of the scan's private store.
class Collector : public th::BlockObserver {
 public:
  Collector(FileScan* scan, bool keep) : scan_(scan), keep_(keep) {}

  void on_block(const th::BlockReport& r) override {
    ScannedBlock b;
    b.offset = r.offset;
    b.parent_id = r.line.parent_id;
    b.node_id = r.line.node_id;
    b.kind = r.line.kind;
    b.record_length = r.line.record_length;
    b.readable = r.status == th::BlockStatus::kReadable;
    b.attached = r.place == th::BlockPlace::kRoot || r.place == th::BlockPlace::kAttached;
    if (!b.readable) b.problem = th::block_status_text(r.status);
    // Set after the status text, so for an orphan this message is the one that stays.
    if (r.place == th::BlockPlace::kOrphan) {
      b.problem = "parent " + hex8(b.parent_id) + " is not among the blocks read before it";
    }
    link(r, &b);
    // The bytes are copied so that the FileScan owns them. has_record tells a kept record of
    // length 0 from one that was not kept.
    if (keep_ && b.readable && r.record != nullptr) {
      b.record.assign(r.record, r.record + r.line.record_length);
      b.has_record = true;
    }
    // Taken before the push_back, size() is the index this block is about to get: 0 for the first.
    // After the push it would point one too far.
    if (r.node != 0) block_of_[r.node] = scan_->blocks.size();
    scan_->blocks.push_back(std::move(b));
  }

 private:
  // Looks the parent up by its NodeId in the store, not by the parent_id read from the file.
  // Blocks that are not attached, or whose parent was not entered in block_of_, keep the defaults
  // of ScannedBlock.
  void link(const th::BlockReport& r, ScannedBlock* b) {
    if (r.place != th::BlockPlace::kAttached) return;
    auto it = block_of_.find(r.parent);
    if (it == block_of_.end()) return;
    b->parent_block = static_cast<int64_t>(it->second);
    b->below_item = scan_->blocks[it->second].kind != 0;
  }

  FileScan* scan_;
  bool keep_;
  std::unordered_map<NodeId, size_t> block_of_;
};

// The first reason that applies wins, so the order counts: with the header test first, a file that
// did not open would be called too short.
std::string unusable_reason(const th::PassSummary& s) {
  if (!s.opened) return "cannot be opened for reading and writing (the library opens "
                        "history files for update)";
  if (s.no_memory) return "out of memory while reading it";
  if (!s.header_read) return "shorter than the 50-byte header (" + std::to_string(s.file_size) +
                             " bytes)";
  if (!s.tag_ok) return "does not begin with \"version=\": not a history file";
  return "";
}

}  // namespace

FileScan scan_file(const std::string& path, bool keep_records) {
  FileScan scan;
  scan.path = path;
  std::error_code ec;
  // With an error_code the call does not throw; a path that cannot be looked at gives false and is
  // reported as missing too.
  scan.exists = std::filesystem::exists(std::filesystem::u8path(path), ec);
  if (!scan.exists) {
    scan.problem = "no such file";
    return scan;
  }
  th::PassSummary s;
  Collector collector(&scan, keep_records);
  scan.load_result = th::scan_history_file(path.c_str(), &collector, &s);
  scan.opened = s.opened;
  scan.file_size = s.file_size;
  // Stricter than the summary's own flag: a header without the right tag counts as not read.
  scan.header_read = s.header_read && s.tag_ok;
  scan.major = s.header.major;
  scan.minor = s.header.minor;
  scan.stored_check = s.header.check;
  scan.node_count = s.header.node_count;
  scan.computed_fcs = s.fcs;
  scan.check_ok = s.check_ok;
  scan.end_offset = s.end;
  // Result -1 leaves problem empty; load_problem in history.cpp words that case from the two check
  // values.
  if (scan.load_result == -2) scan.problem = unusable_reason(s);
  return scan;
}

// Gives the record back unchanged when it is in the current format already, or when no node or
// buffer could be had.
std::vector<uint8_t> converted_record(int32_t major, int32_t minor, int32_t kind,
                                      const std::vector<uint8_t>& record) {
  if (major == th::kFormatMajor && minor == th::kFormatMinor) return record;
  th::Store store;
  // Declared after store, so the lock is released before the store that holds it is destroyed.
  th::LockGuard guard(store.lock);
  th::Node* node = store.make_node(kind);
  // The extra byte keeps the request above zero for an empty record.
  auto* buf = static_cast<uint8_t*>(th::mem_alloc(record.size() + 1));
  if (node == nullptr || buf == nullptr) {
    if (node != nullptr) store.destroy_node(node);
    th::mem_free(buf);
    return record;
  }
  std::copy(record.begin(), record.end(), buf);
  store.set_record(node, buf, static_cast<uint32_t>(record.size()));
  th::upgrade_record(store, major, minor, node);
  uint32_t size = 0;
  const uint8_t* out = th::Store::get_record(node, &size);
  // out points at the node's record, so the bytes must be copied before destroy_node. The size is
  // read after the upgrade because that may change it.
  std::vector<uint8_t> result(out, out + size);
  store.destroy_node(node);
  return result;
}

std::string record_problem(int32_t kind, const std::vector<uint8_t>& record) {
  static const char* const kWhat[] = {
      "uid_len exceeds 20",     "name_len exceeds 256",   "path_len exceeds 1024",
      "key_len exceeds 256",    "the lengths do not add up to the record's size",
      "uid_len exceeds 20",     "text1_len exceeds 1024", "text2_len exceeds 1024",
      "text3_len exceeds 8192", "",                       "",
      "code1_len exceeds 20",   "text4_len exceeds 1024", "text5_len exceeds 256",
      "text6_len exceeds 256",  "text7_len exceeds 256",  "text8_len exceeds 256",
      "code2_len exceeds 20",   "the lengths do not add up to the record's size"};
  int32_t code = th::verify_packed(kind, record.data(), static_cast<uint32_t>(record.size()));
  if (code == 0) return "";
  // Code -19 is the category's uid test; items start at -24.
  int index = -code - 19;
  // The table covers -19 to -37: code -30 gives index 11, "code1_len exceeds 20". Codes outside
  // it, and -28 and -29 with their empty entries, get the general wording.
  std::string what = index >= 0 && index < 19 ? kWhat[index] : "";
  if (what.empty()) what = "its fields do not fit";
  return what + " (code " + std::to_string(code) + ")";
}

std::string version_text(int32_t major, int32_t minor) {
  char buf[32];
  // Pads to two digits: 3 and 7 give "03.07". Two ints of 11 characters, the dot and the
  // terminator need 24 bytes at most.
  std::snprintf(buf, sizeof buf, "%02d.%02d", static_cast<int>(major), static_cast<int>(minor));
  return buf;
}

}  // namespace taskhist
