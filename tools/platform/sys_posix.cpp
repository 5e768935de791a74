// The operating system for taskhist on POSIX systems; see sys.h.
#include "platform/sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace taskhist {

// Implements sys.h with POSIX calls, handing path bytes to the system unchanged. Failures come
// back as false, nullptr or kMissing, and their reason is taken from errno. last_error_text and
// output_pipe_closed read errno when they are called, so they must follow the failed call before
// another one changes it. The console functions give fixed answers, since text goes out as UTF-8
// bytes.
PathKind path_kind(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathKind::kMissing;
  if (S_ISDIR(st.st_mode)) return PathKind::kDirectory;
  return S_ISREG(st.st_mode) ? PathKind::kFile : PathKind::kOther;
}

// A file opened for reading only must be a regular file: it is opened
// without waiting (a FIFO would wait for a writer) and refused otherwise.
bool may_write(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

std::FILE* open_file(const std::string& path, const char* mode, std::string* why) {
  // Just the exact mode "rb" takes the guarded way below; other modes go straight to fopen.
  if (std::strcmp(mode, "rb") != 0) {
    std::FILE* f = std::fopen(path.c_str(), mode);
    if (f == nullptr && why != nullptr) *why = std::strerror(errno);
    return f;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (why != nullptr) *why = std::strerror(errno);
    return nullptr;
  }
  struct stat st;
  const int flags = ::fcntl(fd, F_GETFL);
  std::FILE* f = nullptr;
  // The type is tested on the open descriptor, so it is that of the very file that will be read.
  // O_NONBLOCK served the opening and is cleared before reads.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 &&
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
    f = ::fdopen(fd, "rb");
  }
  // Without a stream nothing else owns fd, so it is closed here; otherwise fclose on the stream
  // closes it.
  if (f == nullptr) {
    if (why != nullptr) *why = "not a regular file";
    ::close(fd);
  }
  return f;
}

bool replace_file(const std::string& source, const std::string& target, std::string* why) {
  // rename works within one file system; a target on another one fails.
  if (std::rename(source.c_str(), target.c_str()) == 0) return true;
  *why = std::strerror(errno);
  return false;
}

std::string last_error_text() { return std::strerror(errno); }

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool seek_file(std::FILE* f, uint64_t offset) {
  return ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool file_length(std::FILE* f, uint64_t* length) {
  struct stat st;
  // Bytes still in the stdio buffer are not counted; the read position does not move.
  if (::fstat(::fileno(f), &st) != 0) return false;
  *length = static_cast<uint64_t>(st.st_size);
  return true;
}

// fflush comes first because fsync commits just what has already left the stdio buffer.
bool commit_file(std::FILE* f) { return std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0; }

bool library_path(const std::string& path, std::string* narrow, std::string*) {
  *narrow = path;
  return true;
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool is_console(Stream) { return false; }

bool write_console(Stream, std::string_view) { return false; }

bool output_pipe_closed() { return errno == EPIPE; }

double seconds_now() {
  using namespace std::chrono;
  // The clock's starting point is unspecified, so only differences between two results mean
  // anything.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace taskhist
