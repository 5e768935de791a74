// Pieces shared by the per-OS implementation files of the platform layer;
// nothing outside src/platform/ includes this header.
#ifndef TASKHISTORY_PLATFORM_PLATFORM_INTERNAL_H
#define TASKHISTORY_PLATFORM_PLATFORM_INTERNAL_H

#include <cstdio>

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

// A File over a C stdio stream, which it owns and closes. It inserts the
// positioning call that stdio requires between a read and a following
// write (and the reverse), and remembers a failed write or flush so that
// close() reports it. The OS file supplies 64-bit positioning and the step
// that commits flushed data to the disk.
//
// A stream that a history is saved to gets a buffer of its own in front of
// stdio (freed when the file is closed): the save writes a line and a
// record per call, and the buffer gathers them into few calls of stdio
// (whose every call takes the stream's lock) and few, large writes of the
// OS. It is handed to the stream before anything else is done with the
// file. Without memory for it every write goes to stdio as it comes.
// Reading streams have none: their readers ask for large pieces, which
// stdio hands over directly.
constexpr size_t kSaveStreamBuffer = size_t{1} << 20;

class StdioFile : public File {
 public:
  // buffer_bytes: the size of the buffer in front of the stream, 0 for none.
  StdioFile(std::FILE* f, size_t buffer_bytes);
  ~StdioFile() override { close_quietly(); }
  StdioFile(const StdioFile&) = delete;
  StdioFile& operator=(const StdioFile&) = delete;

  size_t read(void* buf, size_t n) override;
  bool write(const void* buf, size_t n) override;
  bool seek(uint64_t offset) override;
  bool size(uint64_t* out) override;
  bool truncate(uint64_t length) override;
  bool flush_commit() override;
  bool close() override;

 protected:
  std::FILE* stream() const { return f_; }
  // Closes the stream, if still open, ignoring the outcome.
  void close_quietly();
  // Hands what the buffer gathered to the stream; false when that fails.
  bool drain();

 private:
  enum class Op { kNone, kRead, kWrite };
  virtual bool seek_to(uint64_t offset) = 0;
  virtual bool seek_end() = 0;
  virtual bool tell(uint64_t* out) = 0;
  // Hands what the stream holds to the OS and drops what it read ahead,
  // without committing anything to the disk: fflush, unless an OS's
  // fflush also commits.
  virtual bool hand_over() { return std::fflush(f_) == 0; }
  // Sets the length of the OS file (the stream has been handed over).
  virtual bool cut(uint64_t length) = 0;
  // Commits what fflush handed to the OS to the disk.
  virtual bool commit() = 0;
  bool switch_to(Op op);

  std::FILE* f_;
  char* buffer_ = nullptr;  // the buffer in front of the stream, owned
  size_t capacity_ = 0;
  size_t held_ = 0;  // bytes gathered in it
  Op last_ = Op::kNone;
  bool failed_ = false;
};

}  // namespace th

#endif  // TASKHISTORY_PLATFORM_PLATFORM_INTERNAL_H
