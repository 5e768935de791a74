// FaultFs: an in-memory FileSystem for tests, with faults and crashes.
//
// Files are byte vectors kept by name. Every file has two contents: `now`,
// what a running process sees (every write so far), and `durable`, what
// the disk holds for certain (the content at its last flush_commit). The
// operations since the last commit are also kept as a list (`pending`: a
// truncation or a write at an offset), so that a power-loss simulator can
// derive from `durable` and `pending` whatever outcome it wants to model.
// A file created by create_committed exists durably only from its first
// commit on.
//
// Faults: fail_nth(op, k) makes the k-th call of that kind (1-based,
// counted from the call of fail_nth) fail without effect, and every later
// one too when persistent. A failing write may still put a prefix of its
// bytes in the file (set_failed_write_prefix), as a full disk does.
// Paths can be made unwritable (open and create fail: a folder or a
// read-only file in its place).
//
// Crash: crash_at(k) makes the k-th operation that touches the disk (an
// open, create, write, seek, commit or close, all kinds counted together
// from the call of crash_at) and everything after it fail without effect:
// the process goes on against a dead disk. restart() then brings the disk
// back for the next "process": with kKeepWritten every write before the
// crash stays (the process was killed, the OS kept its data); with
// kDurableOnly every file goes back to its durable content (the power
// went); restart_partial(keep) applies only the pending operations that
// keep() selects, in order (parts of the writes reached the disk, others
// did not). Reads and size queries fail after a crash too but are not
// counted.
//
// Not thread-safe. Install it with ScopedFileSystem for one test.
//
// HistoryBytes builds history files in code for the tests that feed the
// loader: blocks with any fields, raw bytes, and a header whose check value
// and node count are computed from the blocks unless a test sets them.
#ifndef TASKHISTORY_TESTS_UNIT_FAULT_FS_H
#define TASKHISTORY_TESTS_UNIT_FAULT_FS_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "historyfile/check_value.h"
#include "historyfile/format.h"
#include "platform/platform.h"

namespace th_test {

using Bytes = std::vector<uint8_t>;

enum class FsOp { kOpen, kCreate, kWrite, kSeek, kFlushCommit, kClose, kCount };

enum class Loss { kKeepWritten, kDurableOnly };

class FaultFs : public th::FileSystem {
 public:
  struct Pending {
    bool truncate;  // the file was created or cut to length 0
    uint64_t offset;
    Bytes data;
  };
  struct FileState {
    bool exists = false;          // seen by the running process
    Bytes now;
    bool durable_exists = false;  // on the disk for certain
    Bytes durable;
    std::vector<Pending> pending;  // since the last commit, in order
    bool unwritable = false;       // open and create fail
  };

  // ---- Contents ----------------------------------------------------------
  // A durable file with these bytes.
  void put(const std::string& path, const Bytes& bytes) {
    FileState& f = files_[path];
    f.exists = f.durable_exists = true;
    f.now = f.durable = bytes;
    f.pending.clear();
  }
  bool exists(const std::string& path) const {
    auto it = files_.find(path);
    return it != files_.end() && it->second.exists;
  }
  Bytes bytes(const std::string& path) const {
    auto it = files_.find(path);
    return it == files_.end() ? Bytes() : it->second.now;
  }
  void remove(const std::string& path) { files_.erase(path); }
  void set_unwritable(const std::string& path, bool on = true) { files_[path].unwritable = on; }
  FileState& state(const std::string& path) { return files_[path]; }
  const std::map<std::string, FileState>& files() const { return files_; }

  // ---- Faults and crashes ---------------------------------------------------
  void fail_nth(FsOp op, uint64_t k, bool persistent = false) {
    Fault& f = faults_[static_cast<int>(op)];
    f = Fault{k, persistent, 0};
  }
  void set_failed_write_prefix(size_t n) { failed_write_prefix_ = n; }
  void clear_faults() {
    for (Fault& f : faults_) f = Fault{};
  }
  void crash_at(uint64_t k) {
    crash_at_ = k;
    crash_counter_ = 0;
  }
  bool crashed() const { return crashed_; }
  // Disk operations counted since the last crash_at (or since the start).
  uint64_t disk_ops() const { return crash_counter_; }
  // Calls of one kind since the last reset_counts, failed ones included.
  uint64_t op_count(FsOp op) const { return op_counts_[static_cast<int>(op)]; }
  void reset_counts() {
    for (uint64_t& c : op_counts_) c = 0;
  }
  void restart(Loss loss) {
    crashed_ = false;
    crash_at_ = 0;
    clear_faults();
    if (loss == Loss::kDurableOnly) drop_pending();
  }
  // A power cut after which only some of the pending operations reached
  // the disk: keep(path, i) tells whether the i-th pending operation of
  // that file did; they are applied in order over the durable content.
  template <typename Keep>
  void restart_partial(Keep keep) {
    crashed_ = false;
    crash_at_ = 0;
    clear_faults();
    for (auto& [path, f] : files_) {
      Bytes b = f.durable;
      bool exists = f.durable_exists;
      for (size_t i = 0; i < f.pending.size(); ++i) {
        if (keep(path, i)) apply(f.pending[i], &b, &exists);
      }
      f.now = f.durable = b;
      f.exists = f.durable_exists = exists;
      f.pending.clear();
    }
  }
  // Every file back to its durable content; files never committed vanish.
  void drop_pending() {
    for (auto it = files_.begin(); it != files_.end();) {
      FileState& f = it->second;
      f.exists = f.durable_exists;
      f.now = f.durable;
      f.pending.clear();
      if (!f.exists && !f.unwritable) {
        it = files_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Names of the files in the order their first write of the latest run
  // came, for checks of the save order.
  const std::vector<std::string>& write_order() const { return write_order_; }
  void clear_write_order() { write_order_.clear(); }

  // ---- FileSystem -------------------------------------------------------------
  std::unique_ptr<th::File> open_for_update(const char* path) override {
    if (!step(FsOp::kOpen)) return nullptr;
    auto it = files_.find(path);
    if (it == files_.end() || !it->second.exists || it->second.unwritable) return nullptr;
    return std::make_unique<MemFile>(*this, path);
  }
  std::unique_ptr<th::File> create_committed(const char* path) override {
    if (!step(FsOp::kCreate)) return nullptr;
    FileState& f = files_[path];
    if (f.unwritable) return nullptr;
    f.exists = true;
    f.now.clear();
    f.pending.push_back(Pending{true, 0, Bytes()});
    return std::make_unique<MemFile>(*this, path);
  }

 private:
  struct Fault {
    uint64_t k = 0;
    bool persistent = false;
    uint64_t seen = 0;
  };

  class MemFile : public th::File {
   public:
    MemFile(FaultFs& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
    size_t read(void* buf, size_t n) override {
      if (fs_.crashed_ || closed_) return 0;
      const Bytes& data = fs_.files_[path_].now;
      if (pos_ >= data.size()) return 0;
      const size_t got = static_cast<size_t>(std::min<uint64_t>(n, data.size() - pos_));
      std::memcpy(buf, data.data() + pos_, got);
      pos_ += got;
      return got;
    }
    bool write(const void* buf, size_t n) override {
      if (closed_) return false;
      if (!fs_.step(FsOp::kWrite)) {
        if (!fs_.crashed_) put(buf, std::min(n, fs_.failed_write_prefix_));
        return false;
      }
      put(buf, n);
      return true;
    }
    bool seek(uint64_t offset) override {
      if (closed_ || !fs_.step(FsOp::kSeek)) return false;
      pos_ = offset;
      return true;
    }
    bool size(uint64_t* out) override {
      if (fs_.crashed_ || closed_) return false;
      *out = fs_.files_[path_].now.size();
      return true;
    }
    bool flush_commit() override {
      if (closed_ || !fs_.step(FsOp::kFlushCommit)) return false;
      FileState& f = fs_.files_[path_];
      f.durable = f.now;
      f.durable_exists = f.exists;
      f.pending.clear();
      return true;
    }
    bool close() override {
      if (closed_) return false;
      closed_ = true;
      return fs_.step(FsOp::kClose);
    }

   private:
    void put(const void* buf, size_t n) {
      if (n == 0) return;
      FileState& f = fs_.files_[path_];
      if (f.now.size() < pos_ + n) f.now.resize(static_cast<size_t>(pos_ + n));
      std::memcpy(f.now.data() + pos_, buf, n);
      const auto* p = static_cast<const uint8_t*>(buf);
      f.pending.push_back(Pending{false, pos_, Bytes(p, p + n)});
      fs_.note_write(path_);
      pos_ += n;
    }

    FaultFs& fs_;
    std::string path_;
    uint64_t pos_ = 0;
    bool closed_ = false;
  };

  static void apply(const Pending& p, Bytes* b, bool* exists) {
    *exists = true;
    if (p.truncate) {
      b->clear();
      return;
    }
    if (b->size() < p.offset + p.data.size()) b->resize(static_cast<size_t>(p.offset + p.data.size()));
    std::copy(p.data.begin(), p.data.end(), b->begin() + static_cast<std::ptrdiff_t>(p.offset));
  }

  // Counts one operation; false when it is to fail (a fault or the crash).
  bool step(FsOp op) {
    if (crashed_) return false;
    ++crash_counter_;
    ++op_counts_[static_cast<int>(op)];
    if (crash_at_ != 0 && crash_counter_ >= crash_at_) {
      crashed_ = true;
      return false;
    }
    Fault& f = faults_[static_cast<int>(op)];
    if (f.k == 0) return true;
    ++f.seen;
    return !(f.seen == f.k || (f.persistent && f.seen > f.k));
  }
  void note_write(const std::string& path) {
    if (std::find(write_order_.begin(), write_order_.end(), path) == write_order_.end()) {
      write_order_.push_back(path);
    }
  }

  std::map<std::string, FileState> files_;
  Fault faults_[static_cast<int>(FsOp::kCount)];
  uint64_t op_counts_[static_cast<int>(FsOp::kCount)] = {};
  size_t failed_write_prefix_ = 0;
  uint64_t crash_at_ = 0;
  uint64_t crash_counter_ = 0;
  bool crashed_ = false;
  std::vector<std::string> write_order_;
};

// Installs a file system for the scope of one test.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(th::FileSystem& fs) { th::set_file_system_for_testing(&fs); }
  ~ScopedFileSystem() { th::set_file_system_for_testing(nullptr); }
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;
};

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

#endif  // TASKHISTORY_TESTS_UNIT_FAULT_FS_H
