// Pieces shared by the per-OS implementation files of the platform layer;
// nothing outside src/platform/ includes this header.
#ifndef TASKHISTORY_PLATFORM_PLATFORM_INTERNAL_H
#define TASKHISTORY_PLATFORM_PLATFORM_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace th {

// The operating system's UTC clock; utc_now() calls it unless a test put
// its own clock in place.
UtcTime real_utc_now();

// The operating system's wait; sleep_ms() calls it unless a test put its
// own in place.
void real_sleep_ms(uint32_t ms);

// The operating system's file system; file_system() returns it unless a
// test put its own in place.
FileSystem& real_file_system();

// Copies n bytes with moves the compiler expands in place: pieces of 16
// bytes, the last one overlapping the one before, and for fewer than 16
// bytes two overlapping pieces of 8, 4 or 2. A save copies a node line
// and a record at a time into its buffer; with the C library's memcpy
// each would be a call (in the DLL one into msvcrt.dll). The areas must
// not overlap.
inline void copy_bytes(unsigned char* to, const unsigned char* from, size_t n) {
  if (n >= 16) {
    size_t at = 0;
    // One piece a step, as the compiler's own moves (GCC would turn a
    // plain loop into a call of memcpy again).
    for (; at + 16 <= n; at += 16) __builtin_memcpy(to + at, from + at, 16);
    if (at < n) __builtin_memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    __builtin_memcpy(to, from, 8);
    __builtin_memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    __builtin_memcpy(to, from, 4);
    __builtin_memcpy(to + n - 4, from + n - 4, 4);
  } else if (n >= 2) {
    __builtin_memcpy(to, from, 2);
    __builtin_memcpy(to + n - 2, from + n - 2, 2);
  } else if (n == 1) {
    to[0] = from[0];
  }
}

// The buffer of a file that a history is saved to (freed when the file is
// closed): the save writes a line and a record per call, and the buffer
// gathers them into writes of the OS of exactly its size (the last one of
// a file shorter), each handed to the OS in one call (write, WriteFile). Without memory for it
// every write goes to the OS as it comes. Files opened for reading have none: their readers ask for
// large pieces, which go to the OS directly.
constexpr size_t kSaveBuffer = size_t{1} << 20;

// A File over an OS file (a descriptor, a handle), with a buffer of its
// own in front of the writes. It remembers a failed write, cut or commit
// so that close() reports it. The OS file supplies the calls below, each
// on the OS file directly, and closes itself in its destructor through
// close_quietly(). Not thread-safe: one thread uses a file at a time.
class BufferedFile : public File {
 public:
  // buffer_bytes: the size of the write buffer, 0 for none.
  explicit BufferedFile(size_t buffer_bytes);
  ~BufferedFile() override;
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  size_t read(void* buf, size_t n) override;
  bool write(const void* buf, size_t n) override;
  bool seek(uint64_t offset) override;
  bool size(uint64_t* out) override;
  bool truncate(uint64_t length) override;
  bool flush_commit() override;
  bool close() override;

 protected:
  // Hands what the buffer gathered to the OS; false when that fails.
  bool drain();
  // Closes the OS file, if still open, after writing out what the buffer
  // holds, ignoring the outcome. The OS file's destructor calls it.
  void close_quietly();

 private:
  // The OS file's calls. Each acts at the OS file's own position, which
  // reads and writes move; none is called once os_close was.
  // Reads up to n bytes, as many as there are before the end; fewer only
  // at the end of the file or on an error.
  virtual size_t os_read(void* buf, size_t n) = 0;
  // Writes all n bytes; false when fewer were written.
  virtual bool os_write(const void* buf, size_t n) = 0;
  virtual bool os_seek(uint64_t offset) = 0;
  virtual bool os_size(uint64_t* out) = 0;
  // Sets the file's length; the position stays where it was.
  virtual bool os_cut(uint64_t length) = 0;
  // Commits what was written to the disk.
  virtual bool os_commit() = 0;
  // Closes the OS file; true when that succeeded.
  virtual bool os_close() = 0;
  virtual bool os_open() const = 0;

  unsigned char* buffer_ = nullptr;  // the write buffer, owned
  size_t capacity_ = 0;
  size_t held_ = 0;  // bytes gathered in it
  bool failed_ = false;
};

}  // namespace th

#endif  // TASKHISTORY_PLATFORM_PLATFORM_INTERNAL_H
