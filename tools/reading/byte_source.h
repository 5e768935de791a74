// The bytes of a document that import reads, from a stream (a file or
// standard input), through a buffer of 64 KiB: one byte at a time for the
// JSON reader, or a line at a time for JSON Lines. Counts what it has
// handed out, for progress.
#ifndef TASKHIST_BYTE_SOURCE_H
#define TASKHIST_BYTE_SOURCE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace taskhist {

class ByteSource {
 public:
  explicit ByteSource(std::FILE* f) : f_(f) {}
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  // True when every byte has been handed out (reads the next buffer when
  // the current one is used up).
  bool at_end();
  char peek() { return at_end() ? '\0' : buf_[at_]; }
  void advance() {
    if (!at_end()) ++at_, ++consumed_;
  }

  // The next line, without its line feed (and without a carriage return
  // before it). False at the end, when no byte is left. A line of more
  // than `max` bytes is not kept whole: *line holds its first `max` bytes,
  // *too_long is set and the rest of the line is skipped.
  bool read_line(std::string* line, size_t max, bool* too_long);

  // The bytes read ahead and not yet handed out: at least the first
  // buffer's worth at the start (fewer only when the stream holds fewer).
  std::string_view ahead();

  uint64_t consumed() const { return consumed_; }
  bool failed() const { return std::ferror(f_) != 0; }

 private:
  std::FILE* f_;
  char buf_[1 << 16];
  size_t at_ = 0, end_ = 0;
  uint64_t consumed_ = 0;
  bool ended_ = false;
};

}  // namespace taskhist

#endif  // TASKHIST_BYTE_SOURCE_H
