// HistoryBytes builds history files in code for the tests that feed the
// loader: blocks with any fields, raw bytes, and a header whose check value
// and node count are computed from the blocks unless a test sets them.
#ifndef TASKHISTORY_TESTS_SUPPORT_HISTORY_BYTES_H
#define TASKHISTORY_TESTS_SUPPORT_HISTORY_BYTES_H

#include <cstdint>
#include <string>
#include <vector>

#include "historyfile/check_value.h"
#include "historyfile/format.h"

namespace th_test {

using Bytes = std::vector<uint8_t>;

// A history file built block by block.
class HistoryBytes {
 public:
  HistoryBytes& version(int32_t major, int32_t minor) {
    header_.major = major;
    header_.minor = minor;
    return *this;
  }
  // A block: its line from the fields, then the record; counted and run
  // through the check value.
  HistoryBytes& block(uint32_t parent, uint32_t id, int32_t kind, const Bytes& record) {
    th::LineFields l;
    l.parent_id = parent;
    l.node_id = id;
    l.kind = kind;
    l.record_length = static_cast<uint32_t>(record.size());
    uint8_t line[th::kNodeLineSize];
    th::format_node_line(l, line);
    body_.insert(body_.end(), line, line + th::kNodeLineSize);
    return counted(record);
  }
  // Bytes that are part of no counted block (a damaged or odd line).
  HistoryBytes& raw(const Bytes& bytes) {
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // Record bytes run through the check value, without a line or a count.
  HistoryBytes& counted(const Bytes& record) {
    body_.insert(body_.end(), record.begin(), record.end());
    fcs_ = th::fcs16_run(fcs_, record.data(), record.size());
    ++count_;
    return *this;
  }
  HistoryBytes& check(uint32_t value) {
    check_set_ = true;
    header_.check = value;
    return *this;
  }
  HistoryBytes& count(uint32_t value) {
    count_set_ = true;
    header_.node_count = value;
    return *this;
  }
  uint16_t fcs() const { return fcs_; }
  Bytes build() const {
    th::HeaderFields h = header_;
    if (!check_set_) h.check = th::check_value_of(fcs_);
    if (!count_set_) h.node_count = count_;
    uint8_t head[th::kHeaderBlockSize];
    th::format_header_block(h, head);
    Bytes out(head, head + th::kHeaderBlockSize);
    out.insert(out.end(), body_.begin(), body_.end());
    return out;
  }

 private:
  th::HeaderFields header_{2, 5, 0, 0};
  Bytes body_;
  uint16_t fcs_ = th::kFcsInit;
  uint32_t count_ = 0;
  bool check_set_ = false;
  bool count_set_ = false;
};

// The bytes of a text, for records and raw lines in tests.
inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace th_test

#endif  // TASKHISTORY_TESTS_SUPPORT_HISTORY_BYTES_H
