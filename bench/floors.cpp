// The physical floors: plain stdio writes with fsync, one streaming read
// with the check value, bare copies, and the allocator's own overhead.
#include "floors.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "historyfile/check_value.h"
#include "historyfile/format.h"

namespace bench {
namespace {

// Gives the lower bounds that the library's timings are measured against, doing the same file and
// memory work without a tree. The writers put the caller's bytes in two files, one after the
// other, and differ in whether they truncate and how often they sync. The reader passes blocks of
// the file to RecordStream, which finds the record bytes and folds them into one FCS, copying them
// out if asked. The heap helpers report process-wide figures, so only the difference between two
// readings means anything.
constexpr size_t kReadBlock = 1 << 20;

bool write_one(const std::vector<uint8_t>& bytes, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w+b");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // The call stands before `&& ok` so that flush, sync and close still run after an earlier
  // failure. The flush must precede fsync, which doesn't see bytes still in the stdio buffer.
  ok = std::fflush(f) == 0 && ok;
  ok = ::fsync(::fileno(f)) == 0 && ok;
  return std::fclose(f) == 0 && ok;
}

bool write_one_in_place(const std::vector<uint8_t>& bytes, const std::string& path) {
  // "r+b" keeps the old contents and fails if the file doesn't exist, so the file must have been
  // written before.
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = std::fflush(f) == 0 && ok;
  // Cuts off the tail that a longer earlier file would leave behind.
  ok = ::ftruncate(::fileno(f), static_cast<off_t>(bytes.size())) == 0 && ok;
  ok = ::fsync(::fileno(f)) == 0 && ok;
  return std::fclose(f) == 0 && ok;
}

bool patch_one(const std::string& path, const std::vector<uint64_t>& offsets, uint32_t size) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // One buffer serves both the header and the patches, so it takes the larger of the two sizes.
  std::vector<uint8_t> bytes(size > th::kHeaderBlockSize ? size : th::kHeaderBlockSize, 0x5a);
  const auto put = [&](uint64_t at, size_t n) {
    return ::pwrite(fd, bytes.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
  };
  // The header is committed before and after the patches, and each sync orders the writes around
  // it. A short write counts as failure and stops the later steps.
  bool ok = put(0, th::kHeaderBlockSize) && ::fdatasync(fd) == 0;
  for (uint64_t at : offsets) ok = ok && put(at, size);
  ok = ok && ::fdatasync(fd) == 0 && put(0, th::kHeaderBlockSize) && ::fdatasync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

bool commit(std::FILE* f) { return std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0; }

bool write_one_committed(const std::vector<uint8_t>& bytes, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w+b");
  if (f == nullptr) return false;
  const uint8_t zeros[th::kHeaderBlockSize] = {};
  const size_t head = th::kHeaderBlockSize;
  // A zeroed header reaches the disk first and the real one goes in only after the body is
  // committed. `bytes` must hold at least a header block, as the body's length is the size less
  // `head`.
  bool ok = std::fwrite(zeros, 1, head, f) == head && commit(f);
  ok = ok && std::fwrite(bytes.data() + head, 1, bytes.size() - head, f) == bytes.size() - head;
  ok = ok && commit(f) && std::fseek(f, 0, SEEK_SET) == 0;
  ok = ok && std::fwrite(bytes.data(), 1, head, f) == head && commit(f);
  return std::fclose(f) == 0 && ok;
}

// Walks the blocks of a history file as its bytes stream past: node
// lines are gathered (they may straddle two reads) to learn the record
// lengths, and the FCS runs over the record bytes only.
class RecordStream {
 public:
  explicit RecordStream(std::vector<void*>* kept = nullptr) : kept_(kept) {}
  void feed(const uint8_t* p, size_t n) {
    while (n > 0) {
      // Takes no more than the current part still wants, so a part may end anywhere in a read.
      // With 100 bytes of a 442-byte record left in one read, the next call takes the other 342
      // first.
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
    // An offset of zero marks a new record; later pieces of it go into the same block.
    if (record_at_ == 0) kept_->push_back(std::malloc(record_len_));
    std::memcpy(static_cast<uint8_t*>(kept_->back()) + record_at_, p, n);
    record_at_ += n;
  }

  void next_part() {
    // A node line follows the header and every record; only a finished node line is parsed for a
    // length.
    if (in_record_ || header_) {
      header_ = false;
      in_record_ = false;
      want_ = th::kNodeLineSize;
    } else {
      // The record length is the line's fourth field, 8 hex digits at 25
      // (the saver writes kind 0 or 1, one digit).
      char hex[9] = {};
      // The ninth byte stays zero and ends the string for strtoul: "000001ba" gives 442.
      std::memcpy(hex, line_ + 25, 8);
      const uint32_t len = static_cast<uint32_t>(std::strtoul(hex, nullptr, 16));
      // A node without a record is followed directly by the next node line.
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
  // Never reset between records, so it covers them all in file order.
  uint16_t fcs_ = th::kFcsInit;
};

}  // namespace

bool write_two_files(const std::vector<uint8_t>& bytes, const std::string& a,
                     const std::string& b) {
  return write_one(bytes, a) && write_one(bytes, b);
}

bool write_two_files_in_place(const std::vector<uint8_t>& bytes, const std::string& a,
                              const std::string& b) {
  return write_one_in_place(bytes, a) && write_one_in_place(bytes, b);
}

bool patch_two_files(const std::string& a, const std::string& b,
                     const std::vector<uint64_t>& offsets, uint32_t size) {
  return patch_one(a, offsets, size) && patch_one(b, offsets, size);
}

bool write_two_files_committed(const std::vector<uint8_t>& bytes, const std::string& a,
                               const std::string& b) {
  return write_one_committed(bytes, a) && write_one_committed(bytes, b);
}

int32_t read_and_check(const std::string& path) { return read_check_and_keep(path, nullptr); }

// Returns -1 if the file can't be opened. The blocks put in `kept` come from malloc and pass to
// the caller, who frees them.
int32_t read_check_and_keep(const std::string& path, std::vector<void*>* kept) {
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  if (f == nullptr) return -1;
  // Kept between calls, so only the first one pays for the allocation.
  static std::unique_ptr<uint8_t[]> block(new uint8_t[kReadBlock]);
  RecordStream stream(kept);
  size_t got = 0;
  while ((got = std::fread(block.get(), 1, kReadBlock, f)) > 0) stream.feed(block.get(), got);
  std::fclose(f);
  return th::check_value_of(stream.fcs());
}

uint64_t copy_records(const std::vector<PackedRef>& records, ItemInfo* out) {
  auto* dest = reinterpret_cast<uint8_t*>(out);
  uint64_t seen = 0;
  for (const PackedRef& r : records) {
    std::memcpy(dest, r.bytes, r.size);
    // Clears the rest of the struct, so each record costs a full ItemInfo of writes. No record may
    // be larger than ItemInfo.
    std::memset(dest + r.size, 0, sizeof(ItemInfo) - r.size);
    asm volatile("" : : "r"(dest) : "memory");  // the copy is observed
    seen += dest[r.size / 2];
  }
  return seen;
}

uint64_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  // Large blocks that malloc maps separately are counted only in hblkhd, hence the sum.
  return m.uordblks + m.hblkhd;
}

double allocator_overhead(const std::vector<uint32_t>& sizes) {
  std::vector<void*> blocks(sizes.size());
  uint64_t asked = 0;
  // Read after `blocks` is allocated, so the vector's own memory stays out of the growth. Two
  // blocks of 442 bytes that grow the heap by 928 give (928 - 884) / 2 = 22 bytes each.
  const uint64_t before = heap_in_use();
  for (size_t i = 0; i < sizes.size(); ++i) {
    blocks[i] = std::malloc(sizes[i]);
    asked += sizes[i];
  }
  const uint64_t after = heap_in_use();
  for (void* p : blocks) std::free(p);
  const double grown = static_cast<double>(after) - static_cast<double>(before);
  return sizes.empty() ? 0.0 : (grown - static_cast<double>(asked)) / sizes.size();
}

uint64_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  // statm counts in pages, so 2,500 resident pages of 4,096 bytes give 10,240,000. Zero means that
  // the figure couldn't be read.
  return n == 2 ? resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace bench
