// The platform layer on Windows: a Win32 critical section, the Interlocked
// functions, GetSystemTime, and the C runtime's stdio in commit mode ("c"),
// in which a flush also commits the file to the disk.
#include <io.h>
#include <windows.h>
#include <winternl.h>

#include <cstdio>
#include <new>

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

void real_sleep_ms(uint32_t ms) { Sleep(ms); }

// ---- Files --------------------------------------------------------------------

namespace {

class WindowsFile final : public StdioFile {
 public:
  // `commit_mode`: the stream was opened with "c", so fflush commits it.
  WindowsFile(std::FILE* f, bool commit_mode)
      : StdioFile(f, commit_mode ? kSaveStreamBuffer : 0), commit_mode_(commit_mode) {}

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
  // committed through its descriptor.
  bool commit() override { return commit_mode_ || _commit(_fileno(stream())) == 0; }

  bool commit_mode_;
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
    std::FILE* f = std::fopen(path, "w+bc");
    if (f == nullptr) return nullptr;
    return std::make_unique<WindowsFile>(f, true);
  }
  std::unique_ptr<File> open_committed(const char* path) override {
    FileStamp st;
    if (!stamp(path, &st) || (st.exists && !st.regular)) return nullptr;
    std::FILE* f = std::fopen(path, st.exists ? "r+bc" : "w+bc");
    if (f == nullptr) return nullptr;
    return std::make_unique<WindowsFile>(f, true);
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
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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
  bool replace(const char* from, const char* to) override {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  }
  bool remove(const char* path) override { return DeleteFileA(path) != 0; }
  bool link(const char* from, const char* to) override {
    return CreateHardLinkA(to, from, nullptr) != 0;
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
    std::FILE* f = std::fopen(path, mode);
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
