// The platform layer on Windows: a Win32 critical section, the Interlocked
// functions, GetSystemTime, and the C runtime's stdio in commit mode ("c"),
// in which a flush also commits the file to the disk. Operations on a
// history file that another program holds for a moment are tried again
// (see kHeldFileWaitMs), and the folder of a file made or replaced is
// committed where the file system allows it.
#include <io.h>
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace th {

// ---- RecursiveLock: a critical section built inside storage_ ----------------

namespace {
CRITICAL_SECTION* section_in(unsigned char* storage) {
  return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage));
}
}  // namespace

RecursiveLock::RecursiveLock() {
  static_assert(sizeof(CRITICAL_SECTION) <= sizeof(storage_),
                "the critical section fits the lock's storage");
  static_assert(alignof(CRITICAL_SECTION) <= 16, "the lock's storage is aligned enough");
  InitializeCriticalSection(new (storage_) CRITICAL_SECTION);
}

RecursiveLock::~RecursiveLock() { DeleteCriticalSection(section_in(storage_)); }

void RecursiveLock::lock() {
  EnterCriticalSection(section_in(storage_));
  note_taken();
}

void RecursiveLock::unlock() {
  note_releasing();
  LeaveCriticalSection(section_in(storage_));
}

// ---- Atomic counters --------------------------------------------------------

static_assert(sizeof(LONG) == sizeof(int32_t), "LONG is a 32-bit counter");

int32_t atomic_increment(int32_t* value) {
  return InterlockedIncrement(reinterpret_cast<volatile LONG*>(value));
}

int32_t atomic_decrement(int32_t* value) {
  return InterlockedDecrement(reinterpret_cast<volatile LONG*>(value));
}

// ---- Clock ------------------------------------------------------------------

UtcTime real_utc_now() {
  SYSTEMTIME st;
  GetSystemTime(&st);
  return UtcTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

uint64_t fine_clock_reading() {
  LARGE_INTEGER count;
  if (!QueryPerformanceCounter(&count)) count.QuadPart = 0;
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const uint64_t wall = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return wall + static_cast<uint64_t>(count.QuadPart);
}

uint32_t process_id() { return static_cast<uint32_t>(GetCurrentProcessId()); }

void real_sleep_ms(uint32_t ms) { Sleep(ms); }

// ---- Files --------------------------------------------------------------------

namespace {

// The errors that another program's hold of a file gives an operation
// that its sharing bars: an open for access it does not share, a removal
// or a rename while it shares no deletion, a byte-range lock in the way.
bool held_by_another(DWORD e) { return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION; }

// Runs `attempt` (true on success; false with the error in *error) until
// it succeeds, fails otherwise than `waits_out` says a hold does, or the
// waits between attempts (kHeldFileFirstWaitMs, twice that, ..., through
// sleep_ms) add up to kHeldFileWaitMs. Leaves the last error as the
// thread's last error.
template <typename Attempt, typename WaitsOut>
bool retried(Attempt attempt, WaitsOut waits_out) {
  uint32_t waited = 0;
  for (uint32_t step = kHeldFileFirstWaitMs;; step += kHeldFileFirstWaitMs) {
    DWORD error = ERROR_SUCCESS;
    if (attempt(&error)) return true;
    if (waited >= kHeldFileWaitMs || !waits_out(error)) {
      SetLastError(error);
      return false;
    }
    const uint32_t wait = std::min(step, kHeldFileWaitMs - waited);
    sleep_ms(wait);
    waited += wait;
  }
}

template <typename Attempt>
bool retried(Attempt attempt) {
  return retried(attempt, held_by_another);
}

// fopen, tried again while another program holds the file. The C runtime
// (msvcrt) reports the failed CreateFile of its fopen in _doserrno, the
// documented place for the operating system's error of a failed call, and
// maps it to errno (EACCES for a sharing violation, as for a denied
// access, so errno cannot tell them apart). ERROR_ACCESS_DENIED is not
// waited on here: an open that another program's sharing refuses gives a
// sharing violation, while a denied access is a read-only file, a folder
// in the file's place or the file's permissions, none of which passes
// (and a read-only main file is a state a history may stay in for good:
// every flush would wait out the bound for it).
std::FILE* open_stream(const char* path, const char* mode) {
  std::FILE* f = nullptr;
  retried([&](DWORD* error) {
    _doserrno = 0;
    f = std::fopen(path, mode);
    *error = static_cast<DWORD>(_doserrno);
    return f != nullptr;
  });
  return f;
}

// CreateFileA, tried again while another program holds the file.
HANDLE create_file(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  HANDLE h = INVALID_HANDLE_VALUE;
  retried([&](DWORD* error) {
    h = CreateFileA(path, access, share, nullptr, disposition, flags, nullptr);
    *error = GetLastError();
    return h != INVALID_HANDLE_VALUE;
  });
  return h;
}

// True when `path` names something whose own attributes explain a denied
// access for good: a read-only file or a folder.
bool read_only_or_folder(const char* path) {
  const DWORD a = GetFileAttributesA(path);
  return a != INVALID_FILE_ATTRIBUTES &&
         (a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0;
}

// Whether a rename, removal or link of `a` (and `b`) that failed with
// `error` is waited on. Besides the sharing and lock violations: NTFS
// refuses to rename a file over one that is open, and to remove or rename
// a file whose removal another handle holds pending, with
// ERROR_ACCESS_DENIED (under Wine too, a rename over a file held open
// gives it); a read-only file or a folder gives the same error for good,
// so a denied access is waited on only when neither name is one. A folder
// whose permissions deny the change (rare for a history's folder) makes
// each such operation wait out the bound once, then fail.
bool name_change_waits_out(DWORD error, const char* a, const char* b) {
  if (held_by_another(error)) return true;
  return error == ERROR_ACCESS_DENIED && !read_only_or_folder(a) &&
         (b == nullptr || !read_only_or_folder(b));
}

// The folder that holds `path`, whichever separator ends the folder's
// name: the root itself for a file at a root (C:\h.dat, \h.dat), "C:." for
// a file in a drive's current folder (C:h.dat), "." for a bare name.
std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  const bool drive = path.size() >= 2 && path[1] == ':';
  if (slash == std::string::npos) return drive ? path.substr(0, 2) + "." : std::string(".");
  if (slash == 0 || (drive && slash == 2)) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

// Commits the folder's entries (a file made or renamed in it): a handle
// of the folder opened for writing (FlushFileBuffers takes no other, and
// a folder opens only with FILE_FLAG_BACKUP_SEMANTICS), flushed. Only
// where the file system allows it: a folder that cannot be opened so (its
// permissions, a share that refuses it) or flushed is left as it is, and
// the operation whose entry it holds still succeeds. Under Wine the flush
// is an fsync of the folder (doc/crash-safety.md).
void commit_folder(const std::string& folder) {
  const HANDLE h = CreateFileA(folder.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  FlushFileBuffers(h);
  CloseHandle(h);
}

class WindowsFile final : public StdioFile {
 public:
  // `commit_mode`: the stream was opened with "c", so fflush commits it.
  // `new_folder`: the folder to commit with the first commit (the file was
  // made by this open), or empty.
  WindowsFile(std::FILE* f, bool commit_mode, std::string new_folder = std::string())
      : StdioFile(f, commit_mode ? kSaveStreamBuffer : 0),
        commit_mode_(commit_mode),
        new_folder_(std::move(new_folder)) {}

 private:
  bool seek_to(uint64_t offset) override {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    return _fseeki64(stream(), static_cast<__int64>(offset), SEEK_SET) == 0;
  }
  bool seek_end() override { return _fseeki64(stream(), 0, SEEK_END) == 0; }
  bool tell(uint64_t* out) override {
    const __int64 pos = _ftelli64(stream());
    if (pos < 0) return false;
    *out = static_cast<uint64_t>(pos);
    return true;
  }
  // fflush of a commit-mode stream commits too; a seek to where the
  // stream stands writes its buffer out and drops its read-ahead without
  // committing, so a save's cut costs no commit of its own.
  bool hand_over() override {
    if (!commit_mode_) return std::fflush(stream()) == 0;
    const __int64 here = _ftelli64(stream());
    return here >= 0 && _fseeki64(stream(), here, SEEK_SET) == 0;
  }
  bool cut(uint64_t length) override {
    if (length > static_cast<uint64_t>(INT64_MAX)) return false;
    return _chsize_s(_fileno(stream()), static_cast<__int64>(length)) == 0;
  }
  // A stream in commit mode was committed by its fflush; any other one is
  // committed through its descriptor. The folder of a file this open made
  // is committed with the first commit.
  bool commit() override {
    if (!commit_mode_ && _commit(_fileno(stream())) != 0) return false;
    if (!new_folder_.empty()) {
      commit_folder(new_folder_);
      new_folder_.clear();
    }
    return true;
  }

  bool commit_mode_;
  std::string new_folder_;
};

// LockFileEx over the lock file's first byte, released when the handle
// is closed. Byte-range locks on Windows bar others from the bytes they
// cover; the lock file is read by no one.
class RangeLock final : public ProcessLock {
 public:
  explicit RangeLock(HANDLE h) : h_(h) {}
  ~RangeLock() override { CloseHandle(h_); }
  RangeLock(const RangeLock&) = delete;
  RangeLock& operator=(const RangeLock&) = delete;

 private:
  HANDLE h_;
};

// Opens the lock file at `path` (made, empty, when missing) for reading and
// writing with the sharing given; INVALID_HANDLE_VALUE when that fails or
// it is no file on a disk (GetLastError tells which: ERROR_SUCCESS for the
// latter).
HANDLE open_lock_handle(const char* path, DWORD share) {
  const HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    SetLastError(ERROR_SUCCESS);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// LockFileEx over the lock file's first byte, without waiting: the
// exclusive lock, or with `shared` one that other shared locks of the
// byte coexist with.
LockTry lock_range(HANDLE h, bool shared = false) {
  OVERLAPPED at{};
  const DWORD kind = shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK;
  if (LockFileEx(h, kind | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0) {
    return LockTry::kTaken;
  }
  const DWORD e = GetLastError();
  return e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING ? LockTry::kBusy
                                                            : LockTry::kUnavailable;
}

// The lock file kept open: a handle that shares reading and writing but
// no delete access, so that while it is open no process can remove the
// lock file or rename it, or another file over it: the path names the
// open file for as long as it stays open. An open that the sharing of
// another handle refuses (one with delete access, as a removal in progress
// has) gives kBusy: that hold goes through an open of its own.
class KeptRangeLock final : public LockFileOps {
 public:
  KeptRangeLock() = default;
  ~KeptRangeLock() override { close(); }
  KeptRangeLock(const KeptRangeLock&) = delete;
  KeptRangeLock& operator=(const KeptRangeLock&) = delete;

  LockTry open(const char* path) override {
    h_ = open_lock_handle(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (h_ != INVALID_HANDLE_VALUE) return LockTry::kTaken;
    return GetLastError() == ERROR_SHARING_VIOLATION ? LockTry::kBusy : LockTry::kUnavailable;
  }
  bool is_open() const override { return h_ != INVALID_HANDLE_VALUE; }
  void close() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  LockTry lock() override { return lock_range(h_); }
  void unlock() override {
    OVERLAPPED at{};
    UnlockFileEx(h_, 0, 1, 0, &at);
  }
  bool named_by(const char*) override { return true; }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

uint64_t join(DWORD high, DWORD low) { return (static_cast<uint64_t>(high) << 32) | low; }

// The file index (NTFS's file reference number), from ntdll, which every
// process has loaded: kernel32 gives it only beside the volume's serial
// number, which under Wine is asked of the mount manager, another process,
// at a few hundred microseconds a call (most of what a flush that writes
// nothing cost). Null when ntdll has none (never on Windows).
using QueryFileFn = LONG(WINAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, FILE_INFORMATION_CLASS);
QueryFileFn query_file() {
  static const QueryFileFn fn = [] {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    FARPROC proc = ntdll != nullptr ? GetProcAddress(ntdll, "NtQueryInformationFile") : nullptr;
    // Through the generic function type, which a cast to any other takes.
    return reinterpret_cast<QueryFileFn>(reinterpret_cast<void (*)()>(proc));
  }();
  return fn;
}

// Fills *out (exists set) from an open handle: the kind, length and times
// of the file, and its index as its identity. The volume is left 0: the
// two names a flush compares are the main file and its copy beside it, and
// a file swapped in from another volume under the same name still shows
// in its times and length, and in the header a flush reads back.
void stamp_of(HANDLE h, FileStamp* out) {
  out->exists = true;
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (GetFileType(h) != FILE_TYPE_DISK ||
      GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) == 0 ||
      GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) == 0) {
    return;
  }
  out->regular = (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && !standard.Directory;
  out->size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
  // The last write time, which any program may set, and the change time,
  // which only the file system sets (where it keeps one).
  out->changed = static_cast<uint64_t>(basic.LastWriteTime.QuadPart) ^
                 static_cast<uint64_t>(basic.ChangeTime.QuadPart) * 0x9E3779B97F4A7C15ull;
  FILE_INTERNAL_INFORMATION internal;
  IO_STATUS_BLOCK io;
  const QueryFileFn query = query_file();
  if (query != nullptr && query(h, &io, &internal, sizeof internal, FileInternalInformation) >= 0) {
    out->index = static_cast<uint64_t>(internal.IndexNumber.QuadPart);
    return;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(h, &info) != 0) {
    out->index = join(info.nFileIndexHigh, info.nFileIndexLow);
  }
}

class WindowsFileSystem final : public FileSystem {
 public:
  std::unique_ptr<File> open_for_reading(const char* path) override {
    std::FILE* f = open_regular(path, "rb");
    if (f == nullptr) return nullptr;
    return std::make_unique<WindowsFile>(f, false);
  }
  std::unique_ptr<File> open_for_update(const char* path) override {
    std::FILE* f = open_regular(path, "r+b");
    if (f == nullptr) return nullptr;
    return std::make_unique<WindowsFile>(f, false);
  }
  std::unique_ptr<File> create_committed(const char* path) override {
    const bool existed = GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
    std::FILE* f = open_stream(path, "w+bc");
    if (f == nullptr) return nullptr;
    return std::make_unique<WindowsFile>(f, true, existed ? std::string() : folder_of(path));
  }
  std::unique_ptr<File> open_committed(const char* path) override {
    FileStamp st;
    if (!stamp(path, &st) || (st.exists && !st.regular)) return nullptr;
    std::FILE* f = open_stream(path, st.exists ? "r+bc" : "w+bc");
    if (f == nullptr) return nullptr;
    return std::make_unique<WindowsFile>(f, true, st.exists ? std::string() : folder_of(path));
  }
  bool stamp(const char* path, FileStamp* out) override {
    *out = FileStamp();
    const HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD e = GetLastError();
      return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
    }
    stamp_of(h, out);
    CloseHandle(h);
    return true;
  }
  // Opened for reading, so that the stamp and the bytes come through one
  // handle; a path that cannot be read (its access, another program's
  // sharing) gives the stamp alone, through an open without access.
  bool look(const char* path, FileStamp* out, void* head, size_t n, size_t* got) override {
    *got = 0;
    *out = FileStamp();
    const HANDLE h =
        create_file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD e = GetLastError();
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return true;
      return stamp(path, out);
    }
    stamp_of(h, out);
    while (out->regular && *got < n) {
      DWORD r = 0;
      const DWORD want = static_cast<DWORD>(n - *got);
      if (ReadFile(h, static_cast<char*>(head) + *got, want, &r, nullptr) == 0 || r == 0) break;
      *got += r;
    }
    CloseHandle(h);
    return true;
  }
  // MOVEFILE_WRITE_THROUGH covers a move made as a copy and a removal;
  // the rename within a folder is committed through the folder, where the
  // file system allows it (a failed commit does not undo the rename).
  bool replace(const char* from, const char* to) override {
    const bool moved = retried(
        [&](DWORD* error) {
          if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
            return true;
          }
          *error = GetLastError();
          return false;
        },
        [&](DWORD error) { return name_change_waits_out(error, from, to); });
    if (moved) commit_folder(folder_of(to));
    return moved;
  }
  bool remove(const char* path) override {
    return retried(
        [&](DWORD* error) {
          if (DeleteFileA(path) != 0) return true;
          *error = GetLastError();
          return false;
        },
        [&](DWORD error) { return name_change_waits_out(error, path, nullptr); });
  }
  bool link(const char* from, const char* to) override {
    const bool linked = retried(
        [&](DWORD* error) {
          if (CreateHardLinkA(to, from, nullptr) != 0) return true;
          *error = GetLastError();
          return false;
        },
        [&](DWORD error) { return name_change_waits_out(error, from, nullptr); });
    if (linked) commit_folder(folder_of(to));
    return linked;
  }
  LockTry try_lock(const char* path, std::unique_ptr<ProcessLock>* out) override {
    const HANDLE h = open_lock_handle(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (h == INVALID_HANDLE_VALUE) return LockTry::kUnavailable;
    const LockTry r = lock_range(h);
    if (r != LockTry::kTaken) {
      CloseHandle(h);
      return r;
    }
    *out = std::make_unique<RangeLock>(h);
    return LockTry::kTaken;
  }
  LockTry try_lock_shared(const char* path, std::unique_ptr<ProcessLock>* out) override {
    // Reading only, of a file that exists, sharing reading and writing as
    // the writer's kept handle does, so that the two open beside each other
    // in either order; sharing no deletion, so that no process removes the
    // lock file or renames another over it while a reader holds it.
    const HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      // A handle whose sharing refuses this one (a removal in progress):
      // busy for a moment, as for a writer's hold.
      return GetLastError() == ERROR_SHARING_VIOLATION ? LockTry::kBusy : LockTry::kUnavailable;
    }
    const LockTry r =
        GetFileType(h) == FILE_TYPE_DISK ? lock_range(h, true) : LockTry::kUnavailable;
    if (r != LockTry::kTaken) {
      CloseHandle(h);
      return r;
    }
    *out = std::make_unique<RangeLock>(h);
    return LockTry::kTaken;
  }
  std::unique_ptr<LockFile> keep_lock_file() override {
    return make_kept_lock_file(*this, std::make_unique<KeptRangeLock>());
  }

 private:
  // Opens an existing file with the mode and keeps it only when it is a
  // file on a disk: a pipe or a device is closed again at once (opening
  // either does not wait on Windows; reading it would).
  static std::FILE* open_regular(const char* path, const char* mode) {
    std::FILE* f = open_stream(path, mode);
    if (f == nullptr) return nullptr;
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) {
      std::fclose(f);
      return nullptr;
    }
    return f;
  }
};

}  // namespace

FileSystem& real_file_system() {
  static WindowsFileSystem fs;
  return fs;
}

}  // namespace th
