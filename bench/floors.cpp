// The physical floors: plain stdio writes with fsync, bare copies, and the
// allocator's own overhead (the streaming read with the check value is in
// read_floor.cpp).
#include "floors.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "historyfile/format.h"

namespace bench {
namespace {

// Opens with truncation, so the file's old contents are dropped before the new bytes arrive.
bool write_one(const std::vector<uint8_t>& bytes, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w+b");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // The call stands before `&& ok`, so the flush, the sync and the close run even after a short
  // write, and one failure still makes the result false.
  ok = std::fflush(f) == 0 && ok;
  ok = ::fsync(::fileno(f)) == 0 && ok;
  return std::fclose(f) == 0 && ok;
}

// "r+b" neither creates nor truncates: a missing file makes this return false, so the file has to
// exist beforehand.
bool write_one_in_place(const std::vector<uint8_t>& bytes, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = std::fflush(f) == 0 && ok;
  // Cuts off the tail that a longer previous file would leave behind the new bytes.
  ok = ::ftruncate(::fileno(f), static_cast<off_t>(bytes.size())) == 0 && ok;
  ok = ::fsync(::fileno(f)) == 0 && ok;
  return std::fclose(f) == 0 && ok;
}

// Overwrites the header block and each patched range with filler, so the file is no history
// afterwards. Commits three times: header, patches, header again.
bool patch_one(const std::string& path, const std::vector<uint64_t>& offsets, uint32_t size) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // Sized for the larger of the two writes, because put always takes its bytes from the start of
  // this buffer.
  std::vector<uint8_t> bytes(size > th::kHeaderBlockSize ? size : th::kHeaderBlockSize, 0x5a);
  const auto put = [&](uint64_t at, size_t n) {
    return ::pwrite(fd, bytes.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
  };
  bool ok = put(0, th::kHeaderBlockSize) && ::fdatasync(fd) == 0;
  for (uint64_t at : offsets) ok = ok && put(at, size);
  // The && chain keeps the order: the second header write starts only once the patches are
  // committed.
  ok = ok && ::fdatasync(fd) == 0 && put(0, th::kHeaderBlockSize) && ::fdatasync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// fflush comes first because fsync covers only what has already left the stdio buffer.
bool commit(std::FILE* f) { return std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0; }

// Needs at least kHeaderBlockSize bytes: the body length is an unsigned subtraction. Zeros hold
// the header's place until the body is committed, then the real header replaces them.
bool write_one_committed(const std::vector<uint8_t>& bytes, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w+b");
  if (f == nullptr) return false;
  const uint8_t zeros[th::kHeaderBlockSize] = {};
  const size_t head = th::kHeaderBlockSize;
  bool ok = std::fwrite(zeros, 1, head, f) == head && commit(f);
  ok = ok && std::fwrite(bytes.data() + head, 1, bytes.size() - head, f) == bytes.size() - head;
  ok = ok && commit(f) && std::fseek(f, 0, SEEK_SET) == 0;
  ok = ok && std::fwrite(bytes.data(), 1, head, f) == head && commit(f);
  return std::fclose(f) == 0 && ok;
}

}  // namespace

// If the first file fails, the second is not touched.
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

// No record may be larger than ItemInfo, or the length of the zero fill wraps. A record of 442
// bytes is copied, the rest of the struct is zeroed, and byte 221 is added to the sum.
uint64_t copy_records(const std::vector<PackedRef>& records, ItemInfo* out) {
  auto* dest = reinterpret_cast<uint8_t*>(out);
  uint64_t seen = 0;
  for (const PackedRef& r : records) {
    std::memcpy(dest, r.bytes, r.size);
    std::memset(dest + r.size, 0, sizeof(ItemInfo) - r.size);
    asm volatile("" : : "r"(dest) : "memory");  // the copy is observed
    seen += dest[r.size / 2];
  }
  return seen;
}

uint64_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  // Blocks that malloc maps separately are counted in hblkhd, not in uordblks, so both are needed.
  return m.uordblks + m.hblkhd;
}

// The pointer array is allocated before the first reading and so stays out of the growth. If sizes
// 100 and 200 grow the heap by 320, the result is (320 - 300) / 2 = 10 bytes per block.
double allocator_overhead(const std::vector<uint32_t>& sizes) {
  std::vector<void*> blocks(sizes.size());
  uint64_t asked = 0;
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

// statm counts in pages, hence the multiplication; 0 means the reading failed.
uint64_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return n == 2 ? resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace bench
