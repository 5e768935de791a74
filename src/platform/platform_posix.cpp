// The platform layer on POSIX systems: a recursive mutex, GCC's atomic
// builtins, clock_gettime for the UTC clock and stdio for files, with fsync
// behind flush_commit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace th {

// ---- RecursiveLock: a std::recursive_mutex built inside storage_ ----------

namespace {
using Mutex = std::recursive_mutex;
Mutex& mutex_in(unsigned char* storage) {
  return *std::launder(reinterpret_cast<Mutex*>(storage));
}
}  // namespace

RecursiveLock::RecursiveLock() {
  static_assert(sizeof(Mutex) <= sizeof(storage_), "the mutex fits the lock's storage");
  static_assert(alignof(Mutex) <= 16, "the lock's storage is aligned enough");
  new (storage_) Mutex();
}

RecursiveLock::~RecursiveLock() { mutex_in(storage_).~Mutex(); }

void RecursiveLock::lock() { mutex_in(storage_).lock(); }

void RecursiveLock::unlock() { mutex_in(storage_).unlock(); }

// ---- Atomic counters --------------------------------------------------------

int32_t atomic_increment(int32_t* value) {
  return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

int32_t atomic_decrement(int32_t* value) {
  return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

// ---- Clock ------------------------------------------------------------------

UtcTime real_utc_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  return UtcTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min,         tm.tm_sec,     static_cast<int>(ts.tv_nsec / 1000000)};
}

uint64_t epoch_seconds() { return static_cast<uint64_t>(std::time(nullptr)); }

// ---- Files --------------------------------------------------------------------

namespace {

// The folder that holds `path`: everything before the last '/', "/" for a
// file in the root folder and "." for a bare name.
std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes the folder entry of a newly created file durable.
bool sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

bool exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

class PosixFile final : public StdioFile {
 public:
  // `new_folder` is the folder to sync on the first commit, or empty when
  // the file existed before it was opened.
  PosixFile(std::FILE* f, std::string new_folder, size_t buffer_bytes)
      : StdioFile(f, buffer_bytes), new_folder_(std::move(new_folder)) {}

 private:
  bool seek_to(uint64_t offset) override {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    return ::fseeko(stream(), static_cast<off_t>(offset), SEEK_SET) == 0;
  }
  bool seek_end() override { return ::fseeko(stream(), 0, SEEK_END) == 0; }
  bool tell(uint64_t* out) override {
    const off_t pos = ::ftello(stream());
    if (pos < 0) return false;
    *out = static_cast<uint64_t>(pos);
    return true;
  }
  bool commit() override {
    if (::fsync(::fileno(stream())) != 0) return false;
    if (new_folder_.empty()) return true;
    if (!sync_folder(new_folder_)) return false;
    new_folder_.clear();
    return true;
  }

  std::string new_folder_;
};

class PosixFileSystem final : public FileSystem {
 public:
  std::unique_ptr<File> open_for_update(const char* path) override {
    std::FILE* f = std::fopen(path, "r+b");
    if (f == nullptr) return nullptr;
    return std::make_unique<PosixFile>(f, std::string(), 0);
  }
  std::unique_ptr<File> create_committed(const char* path) override {
    const bool existed = exists(path);
    std::FILE* f = std::fopen(path, "w+b");
    if (f == nullptr) return nullptr;
    return std::make_unique<PosixFile>(f, existed ? std::string() : folder_of(path),
                                       kSaveStreamBuffer);
  }
};

}  // namespace

FileSystem& real_file_system() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace th
