// The floors of a load (floors.h): one streaming read of a history file
// with the check value over its records, and the same keeping each record
// in a heap block of its own. Portable, so that the 32-bit DLL's load is
// measured against the same floor (th_init_floor) under Wine.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "floors.h"
#include "historyfile/check_value.h"
#include "historyfile/format.h"

namespace bench {
namespace {

constexpr size_t kReadBlock = 1 << 20;

// Walks the blocks of a history file as its bytes stream past: node
// lines are gathered (they may straddle two reads) to learn the record
// lengths, and the FCS runs over the record bytes only.
class RecordStream {
 public:
  explicit RecordStream(std::vector<void*>* kept = nullptr) : kept_(kept) {}
  void feed(const uint8_t* p, size_t n) {
    while (n > 0) {
      const size_t take = n < want_ ? n : want_;
      if (in_record_) {
        fcs_ = th::fcs16_run(fcs_, p, take);
        if (kept_ != nullptr) keep(p, take);
      } else {
        std::memcpy(line_ + have_, p, take);
        have_ += take;
      }
      want_ -= take;
      p += take;
      n -= take;
      if (want_ == 0) next_part();
    }
  }
  uint16_t fcs() const { return fcs_; }

 private:
  // Copies record bytes into the record's own block, made at its start.
  void keep(const uint8_t* p, size_t n) {
    if (record_at_ == 0) kept_->push_back(std::malloc(record_len_));
    std::memcpy(static_cast<uint8_t*>(kept_->back()) + record_at_, p, n);
    record_at_ += n;
  }

  void next_part() {
    if (in_record_ || header_) {
      header_ = false;
      in_record_ = false;
      want_ = th::kNodeLineSize;
    } else {
      // The record length is the line's fourth field, 8 hex digits at 25
      // (the saver writes kind 0 or 1, one digit).
      char hex[9] = {};
      std::memcpy(hex, line_ + 25, 8);
      const uint32_t len = static_cast<uint32_t>(std::strtoul(hex, nullptr, 16));
      in_record_ = len != 0;
      want_ = len != 0 ? len : th::kNodeLineSize;
      record_len_ = len;
      record_at_ = 0;
    }
    have_ = 0;
  }

  std::vector<void*>* kept_;
  size_t record_len_ = 0;
  size_t record_at_ = 0;

  uint8_t line_[th::kHeaderBlockSize] = {};
  size_t have_ = 0;
  size_t want_ = th::kHeaderBlockSize;
  bool header_ = true;
  bool in_record_ = false;
  uint16_t fcs_ = th::kFcsInit;
};

}  // namespace

int32_t read_and_check(const std::string& path) { return read_check_and_keep(path, nullptr); }

int32_t read_check_and_keep(const std::string& path, std::vector<void*>* kept) {
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  if (f == nullptr) return -1;
  static std::unique_ptr<uint8_t[]> block(new uint8_t[kReadBlock]);
  RecordStream stream(kept);
  size_t got = 0;
  while ((got = std::fread(block.get(), 1, kReadBlock, f)) > 0) stream.feed(block.get(), got);
  std::fclose(f);
  return th::check_value_of(stream.fcs());
}

}  // namespace bench
