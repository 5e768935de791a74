// Whole files read and written at once, for the tests, the tool's test
// helper and the benchmarks: a file's bytes as a vector, and a file made
// to hold given bytes (created, or cut to them).
#ifndef TASKHISTORY_TESTS_SUPPORT_FILE_BYTES_H
#define TASKHISTORY_TESTS_SUPPORT_FILE_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace th_test {

using Bytes = std::vector<uint8_t>;

// Every byte of the file at `path` into *out; false (and *out empty) when
// it cannot be opened or read to its end.
inline bool read_file(const std::string& path, Bytes* out) {
  out->clear();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  uint8_t buf[1 << 16];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + got);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  if (!ok) out->clear();
  return ok;
}

// Every byte of the file at `path`; nothing when it cannot be read.
inline Bytes read_file(const std::string& path) {
  Bytes b;
  read_file(path, &b);
  return b;
}

// Makes the file at `path` hold the `size` bytes at `data` (created when
// missing, cut to them when longer); false when any step fails.
inline bool write_file(const std::string& path, const void* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}
inline bool write_file(const std::string& path, const Bytes& bytes) {
  return write_file(path, bytes.data(), bytes.size());
}
inline bool write_file(const std::string& path, const std::string& bytes) {
  return write_file(path, bytes.data(), bytes.size());
}

}  // namespace th_test

#endif  // TASKHISTORY_TESTS_SUPPORT_FILE_BYTES_H
