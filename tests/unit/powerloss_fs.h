// An in-memory FileSystem for tests that can lose power and fail on
// demand.
//
// Every file has a durable content (what the disk holds for certain) and
// the content the running process sees. Creating or truncating a file and
// every write since the file's last commit (flush_commit) are kept as
// pending operations; a commit makes the file's content durable. A file
// that did not exist is durable only from its first commit on (its folder
// entry is committed with it).
//
// Crash: arm_crash(k) makes the k-th event (a create, write or commit;
// 1-based, counted from the arming) and everything after it fail, as if
// the power went at that moment; the process keeps running against a dead
// disk. after_crash(outcomes) then gives the file system found at the next
// start: for each pending piece (a truncation, or the part of a write that
// falls into one 512-byte sector) independently, its outcome: applied,
// dropped, garbled (random bytes) or zeroed (the sector reached the disk
// as zeros). Applied in the order they were issued.
//
// Faults: fail_at(mask, k, persistent) makes the k-th operation among the
// kinds in mask fail (and every later one when persistent), with no crash.
//
// Not thread-safe; a test installs it with th::set_file_system_for_testing
// and removes it before it goes out of scope.
#ifndef TASKHISTORY_TESTS_UNIT_POWERLOSS_FS_H
#define TASKHISTORY_TESTS_UNIT_POWERLOSS_FS_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace thp {

using Bytes = std::vector<uint8_t>;

enum Op : unsigned { kOpen = 1, kCreate = 2, kWrite = 4, kCommit = 8, kClose = 16, kRead = 32 };
enum Outcome : uint8_t { kApply = 0, kDrop = 1, kGarble = 2, kZero = 3 };
constexpr uint64_t kSector = 512;

class MemFs final : public th::FileSystem {
 public:
  struct Pending {
    bool truncate;  // a create over an existing file (or a new file)
    uint64_t off;
    Bytes data;
  };
  struct FileData {
    bool durable_exists = false;
    Bytes durable;
    bool exists = false;
    Bytes now;
    std::vector<Pending> pending;
  };

  std::map<std::string, FileData> files;
  uint64_t events = 0;   // crash events since arming
  uint64_t counted = 0;  // operations of the fault mask since arming
  bool crashed = false;
  // With keep_log, every operation in order with the file it went to.
  bool keep_log = false;
  std::vector<std::pair<Op, std::string>> log;

  // ---- Setting up and inspecting --------------------------------------------

  void put(const std::string& name, const Bytes& content) {
    FileData& f = files[name];
    f.durable_exists = f.exists = true;
    f.durable = f.now = content;
    f.pending.clear();
  }
  bool has(const std::string& name) const {
    const auto it = files.find(name);
    return it != files.end() && it->second.exists;
  }
  const Bytes& content(const std::string& name) { return files[name].now; }
  void remove(const std::string& name) { files.erase(name); }

  void arm_crash(uint64_t k) {
    crash_at_ = k;
    events = 0;
    crashed = false;
  }
  void fail_at(unsigned mask, uint64_t k, bool persistent) {
    mask_ = mask;
    fail_at_ = k;
    persistent_ = persistent;
    counted = 0;
  }
  void disarm() {
    crash_at_ = fail_at_ = 0;
    crashed = false;
  }

  // ---- After a crash -----------------------------------------------------------

  struct Piece {
    std::string file;
    size_t op;   // index into the file's pending list
    uint64_t from, to;
    bool truncate;
  };
  // Every pending piece of every file, in a fixed order.
  std::vector<Piece> pieces() const {
    std::vector<Piece> out;
    for (const auto& [name, f] : files)
      for (size_t i = 0; i < f.pending.size(); ++i) split(name, i, f.pending[i], &out);
    return out;
  }

  // The file system at the next start, with outcome[i] for pieces()[i]
  // (missing entries: applied); `seed` drives the garbage bytes.
  MemFs after_crash(const std::vector<uint8_t>& outcome, uint64_t seed) const {
    const std::vector<Piece> ps = pieces();
    MemFs out;
    for (const auto& [name, f] : files) {
      if (f.durable_exists) out.put(name, f.durable);
    }
    std::map<std::string, bool> unborn;  // created, but the creation was lost
    for (size_t i = 0; i < ps.size(); ++i) {
      const Outcome o = i < outcome.size() ? Outcome(outcome[i]) : kApply;
      const Piece& p = ps[i];
      if (p.truncate) unborn[p.file] = o == kDrop && !out.has(p.file);
      if (!unborn[p.file]) apply(out, p, o, seed + i);
    }
    for (auto& [name, f] : out.files) f.durable = f.now;
    return out;
  }

  // ---- th::FileSystem ------------------------------------------------------------

  std::unique_ptr<th::File> open_for_update(const char* path) override {
    if (!tick(kOpen, path) || !has(path)) return nullptr;
    return std::make_unique<MemFile>(this, path);
  }
  std::unique_ptr<th::File> create_committed(const char* path) override {
    if (!tick(kCreate, path)) return nullptr;
    FileData& f = files[path];
    f.exists = true;
    f.now.clear();
    f.pending.push_back(Pending{true, 0, Bytes()});
    return std::make_unique<MemFile>(this, path);
  }

 private:
  class MemFile final : public th::File {
   public:
    MemFile(MemFs* fs, std::string name) : fs_(fs), name_(std::move(name)) {}
    size_t read(void* buf, size_t n) override {
      if (!fs_->tick(kRead, name_)) return 0;
      const Bytes& c = fs_->files[name_].now;
      const size_t got = pos_ >= c.size() ? 0 : std::min<size_t>(n, c.size() - size_t(pos_));
      if (got != 0) std::memcpy(buf, c.data() + pos_, got);
      pos_ += got;
      return got;
    }
    bool write(const void* buf, size_t n) override {
      if (!fs_->tick(kWrite, name_)) return false;
      FileData& f = fs_->files[name_];
      const auto* p = static_cast<const uint8_t*>(buf);
      if (f.now.size() < pos_ + n) f.now.resize(size_t(pos_ + n), 0);
      std::copy(p, p + n, f.now.begin() + long(pos_));
      f.pending.push_back(Pending{false, pos_, Bytes(p, p + n)});
      pos_ += n;
      return true;
    }
    bool seek(uint64_t offset) override {
      pos_ = offset;
      return !fs_->crashed;
    }
    bool size(uint64_t* out) override {
      *out = fs_->files[name_].now.size();
      return !fs_->crashed;
    }
    bool flush_commit() override {
      if (!fs_->tick(kCommit, name_)) return false;
      FileData& f = fs_->files[name_];
      f.durable = f.now;
      f.durable_exists = true;
      f.pending.clear();
      return true;
    }
    bool close() override { return fs_->tick(kClose, name_); }

   private:
    MemFs* fs_;
    std::string name_;
    uint64_t pos_ = 0;
  };

  // Counts one operation; false when it is to fail (crash or fault).
  bool tick(Op op, const std::string& file) {
    if (keep_log) log.push_back({op, file});
    if (crashed) return false;
    if (op == kCreate || op == kWrite || op == kCommit) {
      ++events;
      if (crash_at_ != 0 && events == crash_at_) {
        crashed = true;
        return false;
      }
    }
    if ((mask_ & op) == 0 || fail_at_ == 0) return true;
    ++counted;
    return !(counted == fail_at_ || (persistent_ && counted > fail_at_));
  }

  static void split(const std::string& name, size_t i, const Pending& p, std::vector<Piece>* out) {
    if (p.truncate) {
      out->push_back(Piece{name, i, 0, 0, true});
      return;
    }
    for (uint64_t at = p.off; at < p.off + p.data.size();) {
      const uint64_t end = std::min<uint64_t>((at / kSector + 1) * kSector, p.off + p.data.size());
      out->push_back(Piece{name, i, at, end, false});
      at = end;
    }
  }

  void apply(MemFs& out, const Piece& piece, Outcome o, uint64_t seed) const {
    if (o == kDrop) return;
    FileData& f = out.files[piece.file];
    if (piece.truncate) {
      f.exists = f.durable_exists = true;
      f.now.clear();
      return;
    }
    const Pending& p = files.at(piece.file).pending[piece.op];
    f.exists = f.durable_exists = true;
    if (f.now.size() < piece.to) f.now.resize(size_t(piece.to), 0);
    for (uint64_t at = piece.from; at < piece.to; ++at) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      f.now[at] = o == kApply ? p.data[at - p.off] : o == kZero ? 0 : uint8_t(seed >> 56);
    }
  }

  uint64_t crash_at_ = 0;
  unsigned mask_ = 0;
  uint64_t fail_at_ = 0;
  bool persistent_ = false;
};

// Installs a file system for the library for one scope.
class UseFs {
 public:
  explicit UseFs(th::FileSystem* fs) { th::set_file_system_for_testing(fs); }
  ~UseFs() { th::set_file_system_for_testing(nullptr); }
  UseFs(const UseFs&) = delete;
  UseFs& operator=(const UseFs&) = delete;
};

}  // namespace thp

#endif  // TASKHISTORY_TESTS_UNIT_POWERLOSS_FS_H
