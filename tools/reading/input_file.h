// The tool's own reading of files: opened for reading only, by their UTF-8
// names (wide names on Windows), so that a history the user may read but
// not write, or whose name the ANSI code page cannot hold, still opens.
#ifndef TASKHIST_INPUT_FILE_H
#define TASKHIST_INPUT_FILE_H

#include <cstdio>
#include <memory>
#include <string>

#include "reading/library.h"

namespace taskhist {

// A file open for reading only, as a File for the library's reading pass.
// write and flush_commit fail. "-" is standard input: read whole into
// memory the first time it is opened (a history is read twice, by the scan
// and by the walk) and served from there.
class InputFile : public th::File {
 public:
  // Opens `path`; nullptr with *why set ("is a directory", "no such file",
  // "cannot be opened for reading: Permission denied"). Throws ToolError
  // (kExitUsage) when standard input cannot be read, std::bad_alloc when
  // it does not fit in memory.
  static std::unique_ptr<InputFile> open(const std::string& path, std::string* why);
  ~InputFile() override;
  size_t read(void* buf, size_t n) override;
  bool write(const void*, size_t) override { return false; }
  bool truncate(uint64_t) override { return false; }
  bool seek(uint64_t offset) override;
  bool size(uint64_t* out) override;
  bool flush_commit() override { return false; }
  bool close() override;

 private:
  explicit InputFile(std::FILE* f) : f_(f) {}
  explicit InputFile(const std::string* bytes) : f_(nullptr), bytes_(bytes) {}
  std::FILE* f_;
  const std::string* bytes_ = nullptr;  // standard input's bytes, owned by the process
  uint64_t at_ = 0;                     // where the next read of bytes_ starts
};

// For tests and fuzz targets only: `hook` (nullptr: none) runs with
// `context` before InputFile opens a file by its name and before each
// seek of such a file, so that a test can change the file between the
// tool's reads of it, as another program may.
void set_input_file_hook_for_testing(void (*hook)(void* context), void* context);

// Opens `path` for reading only; nullptr with *why set as for
// InputFile::open.
std::FILE* open_for_reading(const std::string& path, std::string* why);

// Opens `path` for reading, or returns stdin for "-". Throws ToolError
// (kExitUsage) naming the file and the reason when it cannot be opened.
std::FILE* open_input(const std::string& path);

// A file opened by open_input for as long as the object lives: closed on
// every path out of the scope that holds it (standard input is never
// closed).
class InputStream {
 public:
  // Opens as open_input does, and throws as it does.
  explicit InputStream(const std::string& path) : f_(open_input(path)) {}
  ~InputStream() { close(); }
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;
  std::FILE* get() const { return f_; }
  // Closes the file now (nothing when closed already or standard input).
  void close();

 private:
  std::FILE* f_;
};

// "standard input" for "-", else the path.
std::string input_name(const std::string& path);

// Fails (ToolError, kExitUsage) when `path` is "-": for the commands that
// work on a history file and its copy by name.
void require_file_name(const std::string& path, const std::string& command);

// What the file at `path` seems to hold, from its first bytes, for the
// hint after a wrong kind of argument: kHistory when it begins with the
// header tag "version=" (any letter case), kJson when its first byte
// other than white space is "{". kOther for anything else, for "-" and
// for a file that cannot be read.
enum class FileLooks { kHistory, kJson, kOther };
FileLooks what_file_looks_like(const std::string& path);

// Reads a whole file, or standard input for "-". Throws ToolError
// (kExitUsage) naming the file and the reason when it cannot be read.
std::string read_whole_file(const std::string& path);

}  // namespace taskhist

#endif  // TASKHIST_INPUT_FILE_H
