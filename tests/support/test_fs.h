// TestFs: the tests' in-memory FileSystem, with faults, kills and power
// cuts.
//
// Files are byte vectors kept by name. Every file has two contents: `now`,
// what a running process sees (every write so far), and `durable`, what
// the disk holds for certain (the content at its last flush_commit). The
// operations since the last commit are kept as a list (`pending`: a
// creation, a cut to some length, or a write at an offset), from which a
// crash is turned into the disks a next start may find. A file that did
// not exist is durable only from its first commit on (its folder entry is
// committed with it). A replace (rename) and a remove are atomic and
// durable at once, as the platform makes them (it commits the folder).
//
// Every operation has a kind (FsOp, one bit each). Kinds are counted
// together through masks:
// - Faults: fail(mask, k, persistent) makes the k-th operation among the
//   kinds in mask (1-based, counted from the call) fail without effect,
//   and every later one too when persistent. A failing write may still
//   put a prefix of its bytes in the file (set_failed_write_prefix), as a
//   full disk does.
// - Crash: crash_at(k, mask) makes the k-th operation among the kinds in
//   mask (kDiskOps, every one that touches the disk, for a kill;
//   kChangeOps, every one that changes it, for a power cut) and everything
//   after it fail: the process goes on against a dead disk. Then either
//   restart(loss) gives the disk of the next start (kKeepWritten: every
//   write before the crash stays, as when the process was killed;
//   kDurableOnly: every file goes back to its durable content),
//   restart_partial(keep) applies only the pending operations that keep()
//   selects, or after_crash(outcomes) builds a new file system in which
//   each pending piece (a creation, a cut, or the part of a write that
//   falls into one 512-byte sector) was applied, dropped, garbled or
//   zeroed.
// Paths can be made unwritable (a read-only file or one in a read-only
// folder: it can be read, but not opened for update, created, replaced
// or removed) or special (a folder, a FIFO or a device in place of the
// file: it is no regular file, and nothing opens it). Reads and size
// queries fail after a crash too; reads count as kRead.
//
// Not thread-safe. Install it with UseFs for one scope.
#ifndef TASKHISTORY_TESTS_SUPPORT_TEST_FS_H
#define TASKHISTORY_TESTS_SUPPORT_TEST_FS_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/failure.h"
#include "platform/platform.h"
#include "test_hooks/file_system.h"

namespace th_test {

using Bytes = std::vector<uint8_t>;

enum FsOp : unsigned {
  kOpen = 1,    // any open or create call
  kCreate = 2,  // create_committed, or open_committed of a missing file
  kWrite = 4,
  kSeek = 8,
  kCommit = 16,  // flush_commit
  kClose = 32,
  kCut = 64,  // File::truncate
  kReplace = 128,
  kRemove = 256,
  kRead = 512,
};
// Every operation that touches the disk (a kill can stop at any of them).
constexpr unsigned kDiskOps =
    kOpen | kCreate | kWrite | kSeek | kCommit | kClose | kCut | kReplace | kRemove;
// Every operation that changes the disk (a power cut falls between them).
constexpr unsigned kChangeOps = kCreate | kWrite | kCommit | kCut | kReplace | kRemove;

enum class Loss { kKeepWritten, kDurableOnly };
enum Outcome : uint8_t { kApply = 0, kDrop = 1, kGarble = 2, kZero = 3 };
constexpr uint64_t kSector = 512;

class TestFs final : public th::FileSystem {
 public:
  struct Pending {
    enum Kind : uint8_t { kMake, kCutTo, kPut } kind;  // created (length 0), cut, written
    uint64_t offset;  // where a write goes; the length a cut leaves
    Bytes data;
  };
  struct FileState {
    bool exists = false;  // seen by the running process
    Bytes now;
    bool durable_exists = false;  // on the disk for certain
    Bytes durable;
    std::vector<Pending> pending;  // since the last commit, in order
    bool unwritable = false;
    bool read_only = false;  // its own mode only: its folder may still rename or remove it
    bool special = false;
    uint64_t identity = 0;  // a new one for every file made
    uint64_t changed = 0;   // the clock at the last change
  };

  // ---- Contents ---------------------------------------------------------------
  // A durable file with these bytes, as another program would leave it.
  void put(const std::string& path, const Bytes& bytes) {
    FileState& f = files_[path];
    f.exists = f.durable_exists = true;
    f.now = f.durable = bytes;
    f.pending.clear();
    f.identity = ++clock_;
    f.changed = clock_;
  }
  // New bytes in an existing file whose stamp does not move (the same
  // identity and change time), as a copy over it within the same second
  // of a file system with 1-second times leaves it.
  void overwrite_keeping_stamp(const std::string& path, const Bytes& bytes) {
    FileState& f = files_[path];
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
  // A read-only file in a folder that may be written (chmod 0444): it
  // cannot be opened for update or truncated, but it can be renamed,
  // replaced and removed, as the folder allows.
  void set_read_only(const std::string& path, bool on = true) { files_[path].read_only = on; }
  // The folder takes no new names (a read-only folder whose files may
  // still be written): nothing is created, replaced, renamed or removed,
  // and the files that exist open for update as before.
  void set_folder_closed(bool on = true) { folder_closed_ = on; }
  // Something other than a regular file (a folder, a FIFO) at the path.
  void set_special(const std::string& path, bool on = true) {
    FileState& f = files_[path];
    f.special = on;
    f.exists = f.durable_exists = on || f.exists;
  }
  FileState& state(const std::string& path) { return files_[path]; }
  const std::map<std::string, FileState>& files() const { return files_; }

  // ---- Faults and crashes -----------------------------------------------------
  // A failing operation notes `why` as the platform does (th::note_failure);
  // the refusals of unwritable, read-only, special and missing paths note
  // kNotWritable, kNotRegular and kMissing, a crash kOther.
  void fail(unsigned mask, uint64_t k, bool persistent = false,
            th::Failure why = th::Failure{th::Reason::kOther, 0}) {
    fault_why_ = why;
    fault_mask_ = mask;
    fault_at_ = k;
    fault_persistent_ = persistent;
    fault_seen_ = 0;
  }
  void set_failed_write_prefix(size_t n) { failed_write_prefix_ = n; }
  // Operations of the fault mask since the last fail().
  uint64_t fault_ops_seen() const { return fault_seen_; }
  void crash_at(uint64_t k, unsigned mask = kDiskOps) {
    crash_at_ = k;
    crash_mask_ = mask;
    crash_seen_ = 0;
    crashed_ = false;
  }
  bool crashed() const { return crashed_; }
  // Operations of the crash mask since the last crash_at (or the start).
  uint64_t disk_ops() const { return crash_seen_; }
  // No fault, no crash to come, the disk alive again.
  void disarm() {
    fault_at_ = 0;
    crash_at_ = 0;
    crashed_ = false;
  }
  // Calls of one kind since the last reset_counts, failed ones included.
  uint64_t op_count(FsOp op) const { return op_counts_[slot(op)]; }
  void reset_counts() {
    for (uint64_t& c : op_counts_) c = 0;
  }
  void restart(Loss loss) {
    disarm();
    if (loss == Loss::kDurableOnly) drop_pending();
  }
  // A power cut after which only some of the pending operations reached
  // the disk: keep(path, i) tells whether the i-th pending operation of
  // that file did; they are applied in order over the durable content.
  template <typename Keep>
  void restart_partial(Keep keep) {
    disarm();
    for (auto& [path, f] : files_) {
      Bytes b = f.durable;
      bool exists = f.durable_exists;
      for (size_t i = 0; i < f.pending.size(); ++i) {
        if (keep(path, i)) apply_whole(f.pending[i], &b, &exists);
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

  // ---- Power cut outcomes -----------------------------------------------------
  struct Piece {
    std::string file;
    size_t op;  // index into the file's pending list
    uint64_t from, to;
    bool whole;  // a creation or a cut: it happens whole or not at all
  };
  // Every pending piece of every file, in a fixed order.
  std::vector<Piece> pieces() const {
    std::vector<Piece> out;
    for (const auto& [name, f] : files_)
      for (size_t i = 0; i < f.pending.size(); ++i) split(name, i, f.pending[i], &out);
    return out;
  }
  // The file system at the next start, with outcome[i] for pieces()[i]
  // (missing entries: applied); `seed` drives the garbage bytes.
  TestFs after_crash(const std::vector<uint8_t>& outcome, uint64_t seed) const {
    const std::vector<Piece> ps = pieces();
    TestFs out;
    for (const auto& [name, f] : files_) {
      if (f.durable_exists) out.put(name, f.durable);
      if (f.special || f.unwritable) {
        out.files_[name].special = f.special;
        out.files_[name].unwritable = f.unwritable;
        out.files_[name].read_only = f.read_only;
      }
    }
    std::map<std::string, bool> unborn;  // created, but the creation was lost
    for (size_t i = 0; i < ps.size(); ++i) {
      const Outcome o = i < outcome.size() ? Outcome(outcome[i]) : kApply;
      const Piece& p = ps[i];
      const Pending& op = files_.at(p.file).pending[p.op];
      if (op.kind == Pending::kMake) unborn[p.file] = o == kDrop && !out.exists(p.file);
      if (!unborn[p.file]) apply_piece(out, p, o, seed + i);
    }
    for (auto& [name, f] : out.files_) f.durable = f.now;
    return out;
  }

  // ---- A log of the operations ------------------------------------------------
  // From now on every operation is logged in order with the file it went to.
  void start_log() {
    keep_log_ = true;
    log_.clear();
  }
  const std::vector<std::pair<FsOp, std::string>>& log() const { return log_; }
  // The files in the order of their first write in the log.
  std::vector<std::string> write_order() const {
    std::vector<std::string> out;
    for (const auto& [op, file] : log_) {
      if (op == kWrite && std::find(out.begin(), out.end(), file) == out.end()) out.push_back(file);
    }
    return out;
  }

  // ---- th::FileSystem ---------------------------------------------------------
  std::unique_ptr<th::File> open_for_reading(const char* path) override {
    if (!step(kOpen, path)) return nullptr;
    const auto it = files_.find(path);
    if (it == files_.end() || !it->second.exists) return refused(th::Reason::kMissing);
    if (it->second.special) return refused(th::Reason::kNotRegular);
    return std::make_unique<MemFile>(*this, path, false);
  }
  std::unique_ptr<th::File> open_for_update(const char* path) override {
    if (!step(kOpen, path)) return nullptr;
    if (!writable_file(path)) return refused(why_unwritable(path));
    return std::make_unique<MemFile>(*this, path, true);
  }
  std::unique_ptr<th::File> create_committed(const char* path) override {
    if (!step(kOpen, path)) return nullptr;
    if (!creatable(path)) return refused(why_unwritable(path));
    if (!step(kCreate, path)) return nullptr;
    make(path);
    return std::make_unique<MemFile>(*this, path, true);
  }
  std::unique_ptr<th::File> open_committed(const char* path) override {
    if (!step(kOpen, path)) return nullptr;
    if (exists(path)) {
      if (!writable_file(path)) return refused(why_unwritable(path));
    } else if (!creatable(path)) {
      return refused(why_unwritable(path));
    } else if (!step(kCreate, path)) {
      return nullptr;
    } else {
      make(path);
    }
    return std::make_unique<MemFile>(*this, path, true);
  }
  bool stamp(const char* path, th::FileStamp* out) override {
    *out = th::FileStamp();
    if (crashed_) return false;
    const auto it = files_.find(path);
    if (it == files_.end() || !it->second.exists) return true;
    const FileState& f = it->second;
    out->exists = true;
    out->regular = !f.special;
    out->size = f.now.size();
    out->changed = f.changed;
    out->volume = 1;
    out->index = f.identity;
    return true;
  }
  // The stamp and the first n bytes of a regular file, read as one kRead:
  // the open that a real look reads them through is no operation of its
  // own here, so that the opens of a flush are those of its saves.
  bool look(const char* path, th::FileStamp* out, void* head, size_t n, size_t* got) override {
    *got = 0;
    if (!stamp(path, out)) return false;
    if (!out->regular || !step(kRead, path)) return true;
    const Bytes& data = files_[path].now;
    *got = std::min(n, data.size());
    if (*got > 0) std::memcpy(head, data.data(), *got);
    return true;
  }
  bool replace(const char* from, const char* to) override {
    if (!step(kReplace, to)) return false;
    if (folder_closed_) return refused(th::Reason::kNotWritable);
    const auto src = files_.find(from);
    if (src == files_.end() || !src->second.exists) return refused(th::Reason::kMissing);
    if (src->second.unwritable) return refused(th::Reason::kNotWritable);
    const auto dst = files_.find(to);
    if (dst != files_.end() && dst->second.special) return refused(th::Reason::kNotRegular);
    if (dst != files_.end() && dst->second.unwritable) return refused(th::Reason::kNotWritable);
    FileState moved = src->second;
    files_.erase(src);
    moved.durable = moved.now;  // the platform commits before it renames
    moved.durable_exists = true;
    moved.pending.clear();
    files_[to] = moved;
    return true;
  }
  bool remove(const char* path) override {
    if (!step(kRemove, path)) return false;
    if (folder_closed_) return refused(th::Reason::kNotWritable);
    const auto it = files_.find(path);
    if (it == files_.end() || !it->second.exists) return refused(th::Reason::kMissing);
    if (it->second.unwritable || it->second.special) return refused(th::Reason::kNotWritable);
    files_.erase(it);
    return true;
  }

 private:
  class MemFile final : public th::File {
   public:
    MemFile(TestFs& fs, std::string path, bool writable)
        : fs_(fs), path_(std::move(path)), writable_(writable) {}
    size_t read(void* buf, size_t n) override {
      if (closed_ || !fs_.step(kRead, path_)) return 0;
      const Bytes& data = fs_.files_[path_].now;
      if (pos_ >= data.size()) return 0;
      const size_t got = static_cast<size_t>(std::min<uint64_t>(n, data.size() - pos_));
      std::memcpy(buf, data.data() + pos_, got);
      pos_ += got;
      return got;
    }
    bool write(const void* buf, size_t n) override {
      if (closed_ || !writable_) return false;
      if (!fs_.step(kWrite, path_)) {
        if (!fs_.crashed_) put(buf, std::min(n, fs_.failed_write_prefix_));
        return false;
      }
      put(buf, n);
      return true;
    }
    bool seek(uint64_t offset) override {
      if (closed_ || !fs_.step(kSeek, path_)) return false;
      pos_ = offset;
      return true;
    }
    bool size(uint64_t* out) override {
      if (fs_.crashed_ || closed_) return false;
      *out = fs_.files_[path_].now.size();
      return true;
    }
    bool truncate(uint64_t length) override {
      if (closed_ || !writable_ || !fs_.step(kCut, path_)) return false;
      FileState& f = fs_.files_[path_];
      f.now.resize(static_cast<size_t>(length), 0);
      f.pending.push_back(Pending{Pending::kCutTo, length, Bytes()});
      f.changed = ++fs_.clock_;
      return true;
    }
    bool flush_commit() override {
      if (closed_ || !fs_.step(kCommit, path_)) return false;
      FileState& f = fs_.files_[path_];
      f.durable = f.now;
      f.durable_exists = f.exists;
      f.pending.clear();
      return true;
    }
    bool close() override {
      if (closed_) return false;
      closed_ = true;
      return fs_.step(kClose, path_);
    }

   private:
    void put(const void* buf, size_t n) {
      if (n == 0) return;
      FileState& f = fs_.files_[path_];
      if (f.now.size() < pos_ + n) f.now.resize(static_cast<size_t>(pos_ + n));
      std::memcpy(f.now.data() + pos_, buf, n);
      const auto* p = static_cast<const uint8_t*>(buf);
      f.pending.push_back(Pending{Pending::kPut, pos_, Bytes(p, p + n)});
      f.changed = ++fs_.clock_;
      pos_ += n;
    }

    TestFs& fs_;
    std::string path_;
    bool writable_;
    uint64_t pos_ = 0;
    bool closed_ = false;
  };

  static size_t slot(FsOp op) {
    size_t i = 0;
    for (unsigned bit = op; bit > 1; bit >>= 1) ++i;
    return i;
  }
  // Notes a refusal as the platform does and gives the failed result
  // (nullptr or false).
  struct Refusal {
    template <typename T>
    operator std::unique_ptr<T>() const {  // NOLINT(google-explicit-constructor)
      return nullptr;
    }
    operator bool() const { return false; }  // NOLINT(google-explicit-constructor)
  };
  static Refusal refused(th::Reason why) {
    th::note_failure(why);
    return Refusal{};
  }
  // Why a path cannot be opened for update or made.
  th::Reason why_unwritable(const std::string& path) const {
    const auto it = files_.find(path);
    if (it != files_.end() && it->second.special) return th::Reason::kNotRegular;
    if (it != files_.end() && it->second.exists && !it->second.unwritable &&
        !it->second.read_only) {
      return th::Reason::kNone;
    }
    if (it == files_.end() || !it->second.exists) {
      return folder_closed_ || (it != files_.end() && it->second.unwritable)
                 ? th::Reason::kNotWritable
                 : th::Reason::kMissing;
    }
    return th::Reason::kNotWritable;
  }
  bool writable_file(const std::string& path) const {
    const auto it = files_.find(path);
    return it != files_.end() && it->second.exists && !it->second.unwritable &&
           !it->second.read_only && !it->second.special;
  }
  bool creatable(const std::string& path) const {
    const auto it = files_.find(path);
    if (it == files_.end() || !it->second.exists)
      return !folder_closed_ &&
             (it == files_.end() || (!it->second.unwritable && !it->second.special));
    return !it->second.unwritable && !it->second.read_only && !it->second.special;
  }
  // create_committed's effect: the file exists and is empty; a new file
  // gets a new identity.
  void make(const std::string& path) {
    FileState& f = files_[path];
    if (!f.exists) f.identity = ++clock_;
    f.exists = true;
    f.now.clear();
    f.pending.push_back(Pending{Pending::kMake, 0, Bytes()});
    f.changed = ++clock_;
  }

  static void apply_whole(const Pending& p, Bytes* b, bool* exists) {
    *exists = true;
    if (p.kind == Pending::kMake) {
      b->clear();
    } else if (p.kind == Pending::kCutTo) {
      b->resize(static_cast<size_t>(p.offset), 0);
    } else {
      if (b->size() < p.offset + p.data.size())
        b->resize(static_cast<size_t>(p.offset + p.data.size()));
      std::copy(p.data.begin(), p.data.end(), b->begin() + static_cast<std::ptrdiff_t>(p.offset));
    }
  }

  static void split(const std::string& name, size_t i, const Pending& p, std::vector<Piece>* out) {
    if (p.kind != Pending::kPut) {
      out->push_back(Piece{name, i, p.offset, p.offset, true});
      return;
    }
    for (uint64_t at = p.offset; at < p.offset + p.data.size();) {
      const uint64_t end =
          std::min<uint64_t>((at / kSector + 1) * kSector, p.offset + p.data.size());
      out->push_back(Piece{name, i, at, end, false});
      at = end;
    }
  }

  void apply_piece(TestFs& out, const Piece& piece, Outcome o, uint64_t seed) const {
    if (o == kDrop) return;
    FileState& f = out.files_[piece.file];
    const Pending& p = files_.at(piece.file).pending[piece.op];
    f.exists = f.durable_exists = true;
    if (piece.whole) {
      bool exists = true;
      apply_whole(p, &f.now, &exists);
      return;
    }
    if (f.now.size() < piece.to) f.now.resize(size_t(piece.to), 0);
    for (uint64_t at = piece.from; at < piece.to; ++at) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      f.now[at] = o == kApply ? p.data[at - p.offset] : o == kZero ? 0 : uint8_t(seed >> 56);
    }
  }

  // Counts one operation; false when it is to fail (a fault or the crash).
  bool step(FsOp op, const std::string& path) {
    if (keep_log_) log_.push_back({op, path});
    if (crashed_) return refused(th::Reason::kOther);
    ++op_counts_[slot(op)];
    if ((crash_mask_ & op) != 0) {
      ++crash_seen_;
      if (crash_at_ != 0 && crash_seen_ >= crash_at_) {
        crashed_ = true;
        return refused(th::Reason::kOther);
      }
    }
    if ((fault_mask_ & op) == 0 || fault_at_ == 0) return true;
    ++fault_seen_;
    if (fault_seen_ == fault_at_ || (fault_persistent_ && fault_seen_ > fault_at_)) {
      th::note_failure(fault_why_);
      return false;
    }
    return true;
  }

  std::map<std::string, FileState> files_;
  uint64_t clock_ = 0;
  bool folder_closed_ = false;
  unsigned fault_mask_ = 0;
  uint64_t fault_at_ = 0;
  bool fault_persistent_ = false;
  th::Failure fault_why_{th::Reason::kOther, 0};
  uint64_t fault_seen_ = 0;
  size_t failed_write_prefix_ = 0;
  unsigned crash_mask_ = kDiskOps;
  uint64_t crash_at_ = 0;
  uint64_t crash_seen_ = 0;
  bool crashed_ = false;
  uint64_t op_counts_[10] = {};
  bool keep_log_ = false;
  std::vector<std::pair<FsOp, std::string>> log_;
};

// Installs a file system for the library for one scope, and then puts back
// the one that was in use before.
class UseFs {
 public:
  explicit UseFs(th::FileSystem& fs)
      : before_(&th::file_system() == &th::real_file_system() ? nullptr : &th::file_system()) {
    th::set_file_system_for_testing(&fs);
  }
  ~UseFs() { th::set_file_system_for_testing(before_); }
  UseFs(const UseFs&) = delete;
  UseFs& operator=(const UseFs&) = delete;

 private:
  th::FileSystem* before_;
};

}  // namespace th_test

#endif  // TASKHISTORY_TESTS_SUPPORT_TEST_FS_H
