// The platform layer on POSIX systems: a recursive mutex, GCC's atomic
// builtins, clock_gettime for the UTC clock and descriptors for files,
// with fdatasync (fsync) behind flush_commit.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "platform/mix64.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace th {

// ---- RecursiveLock: a std::recursive_mutex built inside storage_ ----------

namespace {
using Mutex = std::recursive_mutex;
Mutex& mutex_in(unsigned char* storage) { return *std::launder(reinterpret_cast<Mutex*>(storage)); }
}  // namespace

RecursiveLock::RecursiveLock() {
  static_assert(sizeof(Mutex) <= sizeof(storage_), "the mutex fits the lock's storage");
  static_assert(alignof(Mutex) <= 16, "the lock's storage is aligned enough");
  new (storage_) Mutex();
}

RecursiveLock::~RecursiveLock() { mutex_in(storage_).~Mutex(); }

void RecursiveLock::lock() {
  mutex_in(storage_).lock();
  note_taken();
}

void RecursiveLock::unlock() {
  note_releasing();
  mutex_in(storage_).unlock();
}

// ---- Atomic counters --------------------------------------------------------

int32_t atomic_increment(int32_t* value) { return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST); }

int32_t atomic_decrement(int32_t* value) { return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST); }

// ---- Clock ------------------------------------------------------------------

UtcTime real_utc_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  return UtcTime{tm.tm_year + 1900,
                 tm.tm_mon + 1,
                 tm.tm_mday,
                 tm.tm_hour,
                 tm.tm_min,
                 tm.tm_sec,
                 static_cast<int>(ts.tv_nsec / 1000000)};
}

uint64_t fine_clock_reading() {
  timespec wall{};
  timespec steady{};
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &steady);
  const auto ns = [](const timespec& ts) {
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  };
  return ns(wall) + ns(steady);
}

uint32_t process_id() { return static_cast<uint32_t>(::getpid()); }

void real_sleep_ms(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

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

// Fills *out from a stat result.
void fill_stamp(const struct stat& st, FileStamp* out) {
  out->exists = true;
  out->regular = S_ISREG(st.st_mode);
  out->size = static_cast<uint64_t>(st.st_size);
#if defined(__linux__)
  const uint64_t modified = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                            static_cast<uint64_t>(st.st_mtim.tv_nsec);
  const uint64_t status = static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000u +
                          static_cast<uint64_t>(st.st_ctim.tv_nsec);
#else
  const uint64_t modified = static_cast<uint64_t>(st.st_mtime);
  const uint64_t status = static_cast<uint64_t>(st.st_ctime);
#endif
  // Both times in one value: a change of either shows.
  out->changed = modified ^ (status * kGoldenGamma);
  out->volume = static_cast<uint64_t>(st.st_dev);
  out->index = static_cast<uint64_t>(st.st_ino);
}

// Bytes written between two write-back starts: the one place that says how
// often a save's data starts on its way to the disk.
constexpr uint64_t kWritebackStep = uint64_t{4} << 20;

// A file over its descriptor, which it owns and closes: read and write
// in loops until all is moved (a signal may cut a call short), lseek,
// fstat, ftruncate, and fdatasync behind the commit.
class PosixFile final : public BufferedFile {
 public:
  // `new_folder` is the folder to sync on the first commit, or empty when
  // the file existed before it was opened.
  PosixFile(int fd, std::string new_folder, size_t buffer_bytes)
      : BufferedFile(buffer_bytes), fd_(fd), new_folder_(std::move(new_folder)) {}
  ~PosixFile() override { close_quietly(); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  // Starts the write-back of what lies between the last start and the
  // position, once that is at least a step long; a call before that costs
  // a comparison.
  void start_writeback() override {
#if defined(__linux__)
    if (unstarted_ < kWritebackStep) return;
    unstarted_ = 0;
    if (fd_ < 0 || !drain() || position_ < written_back_ + kWritebackStep) return;
    ::sync_file_range(fd_, static_cast<off_t>(written_back_),
                      static_cast<off_t>(position_ - written_back_), SYNC_FILE_RANGE_WRITE);
    written_back_ = position_;
#endif
  }

  bool write(const void* buf, size_t n) override {
    unstarted_ += n;
    return BufferedFile::write(buf, n);
  }

 private:
  size_t os_read(void* buf, size_t n) override {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd_, static_cast<char*>(buf) + got, n - got);
      if (r > 0) {
        got += static_cast<size_t>(r);
      } else if (r == 0 || errno != EINTR) {
        break;
      }
    }
    position_ += got;
    return got;
  }
  bool os_write(const void* buf, size_t n) override {
    size_t put = 0;
    while (put < n) {
      const ssize_t r = ::write(fd_, static_cast<const char*>(buf) + put, n - put);
      if (r > 0) {
        put += static_cast<size_t>(r);
      } else if (r == 0 || errno != EINTR) {
        break;
      }
    }
    position_ += put;
    return put == n;
  }
  bool os_seek(uint64_t offset) override {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    written_back_ = 0;
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return false;
    position_ = offset;
    return true;
  }
  bool os_size(uint64_t* out) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    *out = static_cast<uint64_t>(st.st_size);
    return true;
  }
  bool os_cut(uint64_t length) override {
    if (length > static_cast<uint64_t>(INT64_MAX)) return false;
    return ::ftruncate(fd_, static_cast<off_t>(length)) == 0;
  }
  // fdatasync where there is one: it commits the data and what is needed
  // to read it back (the length), not the times.
  bool os_commit() override {
#if defined(__linux__)
    if (::fdatasync(fd_) != 0) return false;
#else
    if (::fsync(fd_) != 0) return false;
#endif
    if (new_folder_.empty()) return true;
    if (!sync_folder(new_folder_)) return false;
    new_folder_.clear();
    return true;
  }
  bool os_close() override {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  bool os_open() const override { return fd_ >= 0; }

  int fd_;
  std::string new_folder_;
  uint64_t position_ = 0;      // the descriptor's offset
  uint64_t written_back_ = 0;  // write-back was started up to here
  uint64_t unstarted_ = 0;     // bytes written since the last start
};

// ---- The history's lock ----------------------------------------------------------
//
// Byte 0 of the lock file is the lock, byte 1 the pending byte (see
// FileSystem::request_lock). On Linux both are open file description
// locks: they belong to the open file, so that two descriptors of one
// process exclude each other as two processes do, and wineserver's
// fcntl record locks behind LockFileEx meet them on the same bytes.
// Elsewhere byte 0 is flock and there is no pending byte.

constexpr off_t kLockByte = 0;
constexpr off_t kPendingByte = 1;

// Closes a descriptor, if one is open.
void close_fd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// A byte lock of the open lock file without waiting: F_WRLCK, F_RDLCK or
// F_UNLCK.
LockTry lock_byte(int fd, off_t byte, short type) {
#if defined(F_OFD_SETLK)
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  int r = 0;
  while ((r = ::fcntl(fd, F_OFD_SETLK, &fl)) != 0 && errno == EINTR) {
  }
  if (r == 0) return LockTry::kTaken;
  return errno == EAGAIN || errno == EACCES ? LockTry::kBusy : LockTry::kUnavailable;
#else
  if (byte == kPendingByte) return LockTry::kTaken;  // none here
  const int kind = type == F_UNLCK ? LOCK_UN : type == F_RDLCK ? LOCK_SH : LOCK_EX;
  int r = 0;
  while ((r = ::flock(fd, kind | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (r == 0) return LockTry::kTaken;
  return errno == EWOULDBLOCK ? LockTry::kBusy : LockTry::kUnavailable;
#endif
}

// flock's exclusive lock of the open folder, without waiting.
LockTry flock_now(int fd) {
  int r = 0;
  while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (r == 0) return LockTry::kTaken;
  return errno == EWOULDBLOCK ? LockTry::kBusy : LockTry::kUnavailable;
}

// The descriptor `fd` and the path name the same file.
bool names_open_file(int fd, const char* path) {
  struct stat open_one {};
  struct stat named {};
  return ::fstat(fd, &open_one) == 0 && ::lstat(path, &named) == 0 &&
         open_one.st_dev == named.st_dev && open_one.st_ino == named.st_ino;
}

// Opens the lock file at `path` as a regular file of this process, never
// through a link: for a writer for reading and writing, made (empty) when
// missing; for a reader for reading only, never made. -1 when that fails
// or it is no regular file.
int open_lock_fd(const char* path, LockMode mode) {
  const int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  const int fd = mode == LockMode::kExclusive ? ::open(path, O_RDWR | O_CREAT | flags, 0666)
                                              : ::open(path, O_RDONLY | flags);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A hold: the lock file's descriptor with byte 0 locked, and for a
// writer the folder's with its flock; both released when closed.
class HistoryHold final : public ProcessLock {
 public:
  HistoryHold(int file, int folder) : file_(file), folder_(folder) {}
  // The folder goes first: a writer waiting with the pending byte, which
  // then finds byte 0 free, finds the folder free too.
  ~HistoryHold() override {
    close_fd(&folder_);
    close_fd(&file_);
  }
  HistoryHold(const HistoryHold&) = delete;
  HistoryHold& operator=(const HistoryHold&) = delete;

 private:
  int file_;
  int folder_;
};

// Attempts that find the lock file removed or replaced under its name
// right after each lock, before one gives kBusy and the caller waits.
constexpr int kRenamedAttempts = 3;

class PosixLockRequest final : public LockRequest {
 public:
  PosixLockRequest(std::string path, LockMode mode) : path_(std::move(path)), mode_(mode) {}
  ~PosixLockRequest() override { close_fd(&pending_); }
  PosixLockRequest(const PosixLockRequest&) = delete;
  PosixLockRequest& operator=(const PosixLockRequest&) = delete;

  LockTry attempt(std::unique_ptr<ProcessLock>* out) override {
    const bool writer = mode_ == LockMode::kExclusive;
    int file = -1;
    LockTry in_file = LockTry::kUnavailable;
    for (int i = 0;; ++i) {
      in_file = lock_file(&file);
      if (in_file == LockTry::kBusy) return LockTry::kBusy;
      if (in_file != LockTry::kTaken || names_open_file(file, path_.c_str())) break;
      // Removed or replaced since it was opened: it guards nothing that
      // another process opens at that name now.
      close_fd(&file);
      if (i + 1 == kRenamedAttempts) return LockTry::kBusy;
    }
    if (!writer) {
      if (in_file != LockTry::kTaken) return in_file;
      lock_byte(file, kPendingByte, F_UNLCK);
      *out = std::make_unique<HistoryHold>(file, -1);
      return LockTry::kTaken;
    }
    int folder = ::open(folder_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    LockTry in_folder = folder >= 0 ? flock_now(folder) : LockTry::kUnavailable;
    if (in_folder != LockTry::kTaken) close_fd(&folder);
    if (in_folder == LockTry::kBusy) {
      // Byte 0 goes, the pending byte stays claimed: the next holder is
      // still this request.
      if (file >= 0) lock_byte(file, kLockByte, F_UNLCK);
      pending_ = file;
      return LockTry::kBusy;
    }
    if (file >= 0) lock_byte(file, kPendingByte, F_UNLCK);
    if (in_file != LockTry::kTaken && in_folder != LockTry::kTaken) return LockTry::kUnavailable;
    *out = std::make_unique<HistoryHold>(file, folder);
    return LockTry::kTaken;
  }

 private:
  // Opens the lock file and takes byte 0, through the pending byte, which
  // stays held (the caller lets it go); the descriptor in *file when
  // kTaken.
  LockTry lock_file(int* file) {
    const bool writer = mode_ == LockMode::kExclusive;
    int fd = -1;
    if (pending_ >= 0 && names_open_file(pending_, path_.c_str())) {
      std::swap(fd, pending_);  // the file whose pending byte this request keeps
    } else {
      close_fd(&pending_);
      fd = open_lock_fd(path_.c_str(), mode_);
      if (fd < 0) return LockTry::kUnavailable;
      const LockTry p = lock_byte(fd, kPendingByte, writer ? F_WRLCK : F_RDLCK);
      if (p != LockTry::kTaken) {
        ::close(fd);
        return p;
      }
    }
    const LockTry got = lock_byte(fd, kLockByte, writer ? F_WRLCK : F_RDLCK);
    if (got == LockTry::kBusy && writer) {
      pending_ = fd;  // kept: the next holder is this request
      return got;
    }
    if (got != LockTry::kTaken) {
      ::close(fd);
      return got;
    }
    *file = fd;
    return LockTry::kTaken;
  }

  std::string path_;
  LockMode mode_;
  int pending_ = -1;  // the lock file with its pending byte held between attempts
};

// A descriptor open_regular_or_create opened, and whether it made the file.
struct OpenedFd {
  static constexpr int kNone = -1;  // nothing was opened
  int fd = kNone;
  bool created = false;
};

// Opens `path` for update without truncating it when it names a regular
// file, or creates it when it names nothing. A FIFO is opened without
// waiting for a peer and then refused; fd is kNone whenever nothing usable
// was opened.
OpenedFd open_regular_or_create(const char* path) {
  OpenedFd opened;
  int fd = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    opened.created = fd >= 0;
  }
  if (fd < 0) return OpenedFd{};
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return OpenedFd{};
  }
  opened.fd = fd;
  return opened;
}

// Opens an existing regular file for reading (`update`: and writing)
// without waiting: a FIFO or a device at the path is opened without
// blocking for a peer, and then refused. -1 when no regular file could be
// opened.
int open_existing_regular(const char* path, bool update) {
  const int fd = ::open(path, (update ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class PosixFileSystem final : public FileSystem {
 public:
  std::unique_ptr<File> open_for_reading(const char* path) override {
    const int fd = open_existing_regular(path, false);
    if (fd < 0) return nullptr;
    return std::make_unique<PosixFile>(fd, std::string(), 0);
  }
  std::unique_ptr<File> open_for_update(const char* path) override {
    const int fd = open_existing_regular(path, true);
    if (fd < 0) return nullptr;
    return std::make_unique<PosixFile>(fd, std::string(), 0);
  }
  // As fopen's "w+b" makes it: created or cut to nothing, mode 0666 less
  // the umask.
  std::unique_ptr<File> create_committed(const char* path) override {
    const bool existed = exists(path);
    const int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    return std::make_unique<PosixFile>(fd, existed ? std::string() : folder_of(path), kSaveBuffer);
  }
  std::unique_ptr<File> open_committed(const char* path) override {
    const OpenedFd opened = open_regular_or_create(path);
    if (opened.fd == OpenedFd::kNone) return nullptr;
    return std::make_unique<PosixFile>(opened.fd, opened.created ? folder_of(path) : std::string(),
                                       kSaveBuffer);
  }
  bool stamp(const char* path, FileStamp* out) override {
    *out = FileStamp();
    struct stat st {};
    if (::stat(path, &st) == 0) {
      fill_stamp(st, out);
      return true;
    }
    return errno == ENOENT || errno == ENOTDIR;
  }
  // A stat first, so that nothing but a regular file is opened; then the
  // stamp of what was opened, which the bytes come from.
  bool look(const char* path, FileStamp* out, void* head, size_t n, size_t* got) override {
    *got = 0;
    if (!stamp(path, out)) return false;
    if (!out->regular) return true;
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return true;  // unreadable: the stamp alone
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      fill_stamp(st, out);
      while (out->regular && *got < n) {
        const ssize_t r =
            ::pread(fd, static_cast<char*>(head) + *got, n - *got, static_cast<off_t>(*got));
        if (r > 0) {
          *got += static_cast<size_t>(r);
        } else if (r == 0 || errno != EINTR) {
          break;
        }
      }
    }
    ::close(fd);
    return true;
  }
  bool replace(const char* from, const char* to) override {
    if (::rename(from, to) != 0) return false;
    sync_folder(folder_of(to));  // the rename has happened; a failed sync is not undone
    return true;
  }
  bool remove(const char* path) override { return ::unlink(path) == 0; }
  bool link(const char* from, const char* to) override {
    if (::link(from, to) != 0) return false;
    sync_folder(folder_of(to));
    return true;
  }
  std::unique_ptr<LockRequest> request_lock(const char* path, LockMode mode) override {
    return std::make_unique<PosixLockRequest>(path, mode);
  }
  std::string resolve(const char* path) override {
    std::string at = path;
    // A bounded number of links, as the system follows them (a loop of
    // links ends there).
    for (int hops = 0; hops < 40; ++hops) {
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      const ssize_t n = ::readlink(at.c_str(), &target[0], target.size());
      if (n <= 0 || static_cast<size_t>(n) >= target.size()) return path;
      target.resize(static_cast<size_t>(n));
      if (target[0] != '/') {
        const size_t slash = at.find_last_of('/');
        if (slash != std::string::npos) target = at.substr(0, slash + 1) + target;
      }
      at = target;
    }
    return path;
  }
  void take_mode(const char* from, const char* to) override {
    struct stat old {};
    struct stat now {};
    if (::stat(from, &old) != 0 || ::stat(to, &now) != 0) return;
    if ((old.st_uid != now.st_uid || old.st_gid != now.st_gid) &&
        ::chown(to, old.st_uid, old.st_gid) != 0) {
      // Not allowed to give it away: it keeps this process's owner.
    }
    // Its owner may always read it: a history that no load can open is
    // none (a file of mode 000 gives 0400).
    ::chmod(to, (old.st_mode & 07777) | S_IRUSR);
  }
};

}  // namespace

FileSystem& real_file_system() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace th
