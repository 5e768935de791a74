// The platform layer on Windows: a Win32 critical section, the Interlocked
// functions, GetSystemTime, and file handles (CreateFileA, ReadFile,
// WriteFile, FlushFileBuffers behind the commit). Operations on a
// history file that another program holds for a moment are tried again
// (see kHeldFileWaitMs), and the folder of a file made or replaced is
// committed where the file system allows it.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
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

// The sharing of every history file this process opens, as the C
// runtime's fopen shares one: other programs may read and write it
// meanwhile, not remove or rename it.
constexpr DWORD kFileSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

// CreateFileA, tried again while another program holds the file.
// ERROR_ACCESS_DENIED is not waited on: an open that another program's
// sharing refuses gives a sharing violation, while a denied access is a
// read-only file, a folder in the file's place or the file's permissions,
// none of which passes (and a read-only main file is a state a history
// may stay in for good: every flush would wait out the bound for it).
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

// A file over its handle, which it owns and closes: ReadFile and WriteFile
// in loops until all is moved (each call takes at most a DWORD's worth),
// SetFilePointerEx, GetFileSizeEx, SetEndOfFile, and FlushFileBuffers
// behind the commit.
class WindowsFile final : public BufferedFile {
 public:
  // `new_folder`: the folder to commit with the first commit (the file was
  // made by this open), or empty.
  WindowsFile(HANDLE h, size_t buffer_bytes, std::string new_folder = std::string())
      : BufferedFile(buffer_bytes), h_(h), new_folder_(std::move(new_folder)) {}
  ~WindowsFile() override { close_quietly(); }
  WindowsFile(const WindowsFile&) = delete;
  WindowsFile& operator=(const WindowsFile&) = delete;

 private:
  // The most one ReadFile or WriteFile is asked to move.
  static constexpr size_t kMostAtOnce = size_t{1} << 30;

  size_t os_read(void* buf, size_t n) override {
    size_t got = 0;
    while (got < n) {
      DWORD r = 0;
      const DWORD want = static_cast<DWORD>(std::min(n - got, kMostAtOnce));
      if (ReadFile(h_, static_cast<char*>(buf) + got, want, &r, nullptr) == 0 || r == 0) break;
      got += r;
    }
    return got;
  }
  bool os_write(const void* buf, size_t n) override {
    size_t put = 0;
    while (put < n) {
      DWORD w = 0;
      const DWORD want = static_cast<DWORD>(std::min(n - put, kMostAtOnce));
      if (WriteFile(h_, static_cast<const char*>(buf) + put, want, &w, nullptr) == 0 || w == 0) {
        return false;
      }
      put += w;
    }
    return true;
  }
  bool os_seek(uint64_t offset) override {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(h_, to, nullptr, FILE_BEGIN) != 0;
  }
  bool os_size(uint64_t* out) override {
    LARGE_INTEGER n;
    if (GetFileSizeEx(h_, &n) == 0) return false;
    *out = static_cast<uint64_t>(n.QuadPart);
    return true;
  }
  // SetEndOfFile cuts at the position: there and back.
  bool os_cut(uint64_t length) override {
    if (length > static_cast<uint64_t>(INT64_MAX)) return false;
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    LARGE_INTEGER here;
    if (SetFilePointerEx(h_, zero, &here, FILE_CURRENT) == 0) return false;
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(length);
    const bool cut = SetFilePointerEx(h_, to, nullptr, FILE_BEGIN) != 0 && SetEndOfFile(h_) != 0;
    return SetFilePointerEx(h_, here, nullptr, FILE_BEGIN) != 0 && cut;
  }
  // The folder of a file this open made is committed with the first
  // commit.
  bool os_commit() override {
    if (FlushFileBuffers(h_) == 0) return false;
    if (!new_folder_.empty()) {
      commit_folder(new_folder_);
      new_folder_.clear();
    }
    return true;
  }
  bool os_close() override {
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return CloseHandle(h) != 0;
  }
  bool os_open() const override { return h_ != INVALID_HANDLE_VALUE; }

  HANDLE h_;
  std::string new_folder_;
};

// ---- The history's lock ----------------------------------------------------------
//
// Byte 0 of the lock file is the lock, byte 1 the pending byte (see
// FileSystem::request_lock), both through LockFileEx, which bars others
// from the bytes it covers: the lock file is read by no one. The handle
// is open only while the lock is held or a pending byte kept, and shares
// no deletion meanwhile. A writer also holds a named mutex of the lock
// file's full name, which no state of the lock file can skip.

constexpr DWORD kLockByte = 0;
constexpr DWORD kPendingByte = 1;

void close_handle(HANDLE* h) {
  if (*h != INVALID_HANDLE_VALUE && *h != nullptr) CloseHandle(*h);
  *h = INVALID_HANDLE_VALUE;
}

// LockFileEx of one byte without waiting, exclusive or shared.
LockTry lock_byte(HANDLE h, DWORD byte, bool shared) {
  OVERLAPPED at{};
  at.Offset = byte;
  const DWORD kind = shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK;
  if (LockFileEx(h, kind | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0) {
    return LockTry::kTaken;
  }
  const DWORD e = GetLastError();
  return e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING ? LockTry::kBusy
                                                            : LockTry::kUnavailable;
}

void unlock_byte(HANDLE h, DWORD byte) {
  OVERLAPPED at{};
  at.Offset = byte;
  UnlockFileEx(h, 0, 1, 0, &at);
}

// Opens the lock file: a writer for reading and writing, made when
// missing; a reader for reading only, when it exists. Both share reading
// and writing, so that they open beside each other, and no deletion.
// kBusy for an open that another handle's sharing refuses; kUnavailable
// when it cannot be opened otherwise (a folder, its permissions) or is no
// file on a disk.
LockTry open_lock_handle(const char* path, LockMode mode, HANDLE* out) {
  const bool writer = mode == LockMode::kExclusive;
  const HANDLE h =
      CreateFileA(path, writer ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, writer ? OPEN_ALWAYS : OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return GetLastError() == ERROR_SHARING_VIOLATION ? LockTry::kBusy : LockTry::kUnavailable;
  }
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return LockTry::kUnavailable;
  }
  *out = h;
  return LockTry::kTaken;
}

// The named mutex of a lock file: "Local\taskhistory.lock." and a 64-bit
// FNV-1a of its full name in capitals (names on Windows disks are alike
// whatever their case), so that every process of the session that names
// the history by any path of its own meets the same mutex.
std::string mutex_name(const char* path) {
  char full[MAX_PATH * 2];
  const DWORD n = GetFullPathNameA(path, sizeof full, full, nullptr);
  const std::string name = n > 0 && n < sizeof full ? std::string(full, n) : std::string(path);
  uint64_t h = 14695981039346656037ull;
  for (char c : name) {
    const char up = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c == '/' ? '\\' : c;
    h = (h ^ static_cast<unsigned char>(up)) * 1099511628211ull;
  }
  char hex[17];
  for (int i = 0; i < 16; ++i) hex[i] = "0123456789abcdef"[(h >> (60 - 4 * i)) & 15];
  hex[16] = '\0';
  return std::string("Local\\taskhistory.lock.") + hex;
}

// The mutexes of the last few lock files' names, kept open for the
// process's life: a mutex is a kernel object, which holds nothing in the
// history's folder, and under Wine each open and close is a round trip to
// the Wine server that every flush would pay. Names beyond these are
// opened and closed with each hold.
struct KeptMutexes {
  static constexpr int kKept = 4;
  RecursiveLock lock;
  std::string names[kKept] TH_GUARDED_BY(lock);
  HANDLE handles[kKept] TH_GUARDED_BY(lock) = {};
  int used TH_GUARDED_BY(lock) = 0;
};
KeptMutexes& kept_mutexes() {
  static KeptMutexes* kept = new KeptMutexes();  // never destroyed: holds may end at exit
  return *kept;
}

// The mutex of `name`, opened (made when missing); *kept tells whether it
// stays open after the hold. nullptr when it cannot be had.
HANDLE open_mutex(const std::string& name, bool* kept) {
  KeptMutexes& k = kept_mutexes();
  LockGuard guard(k.lock);
  for (int i = 0; i < k.used; ++i) {
    if (k.names[i] == name) {
      *kept = true;
      return k.handles[i];
    }
  }
  const HANDLE m = CreateMutexA(nullptr, FALSE, name.c_str());
  *kept = m != nullptr && k.used < KeptMutexes::kKept;
  if (*kept) {
    k.names[k.used] = name;
    k.handles[k.used] = m;
    ++k.used;
  }
  return m;
}

// Takes the named mutex without waiting; the handle in *out when kTaken,
// and in *kept whether it stays open after the hold. A mutex its holder
// left by ending (WAIT_ABANDONED) is this one's now.
LockTry take_mutex(const std::string& name, HANDLE* out, bool* kept) {
  const HANDLE m = open_mutex(name, kept);
  if (m == nullptr) return LockTry::kUnavailable;
  const DWORD w = WaitForSingleObject(m, 0);
  if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) {
    *out = m;
    return LockTry::kTaken;
  }
  if (!*kept) CloseHandle(m);
  return w == WAIT_TIMEOUT ? LockTry::kBusy : LockTry::kUnavailable;
}

class HistoryHold final : public ProcessLock {
 public:
  HistoryHold(HANDLE file, HANDLE mutex, bool mutex_kept = false)
      : file_(file), mutex_(mutex), mutex_kept_(mutex_kept) {}
  // The mutex goes first: a writer waiting with the pending byte, which
  // then finds byte 0 free, finds the mutex free too.
  ~HistoryHold() override {
    if (mutex_ != INVALID_HANDLE_VALUE) ReleaseMutex(mutex_);
    if (!mutex_kept_) close_handle(&mutex_);
    close_handle(&file_);
  }
  HistoryHold(const HistoryHold&) = delete;
  HistoryHold& operator=(const HistoryHold&) = delete;

 private:
  HANDLE file_;
  HANDLE mutex_;
  bool mutex_kept_;
};

class WindowsLockRequest final : public LockRequest {
 public:
  WindowsLockRequest(std::string path, LockMode mode) : path_(std::move(path)), mode_(mode) {}
  ~WindowsLockRequest() override { close_handle(&pending_); }
  WindowsLockRequest(const WindowsLockRequest&) = delete;
  WindowsLockRequest& operator=(const WindowsLockRequest&) = delete;

  LockTry attempt(std::unique_ptr<ProcessLock>* out) override {
    HANDLE file = INVALID_HANDLE_VALUE;
    const LockTry in_file = lock_file(&file);
    if (in_file == LockTry::kBusy) return in_file;
    if (mode_ == LockMode::kShared) {
      if (in_file != LockTry::kTaken) return in_file;
      unlock_byte(file, kPendingByte);
      *out = std::make_unique<HistoryHold>(file, INVALID_HANDLE_VALUE);
      return LockTry::kTaken;
    }
    HANDLE mutex = INVALID_HANDLE_VALUE;
    bool kept = false;
    const LockTry in_mutex = take_mutex(mutex_name(path_.c_str()), &mutex, &kept);
    if (in_mutex == LockTry::kBusy) {
      // Byte 0 goes, the pending byte stays claimed: the next holder is
      // still this request.
      if (file != INVALID_HANDLE_VALUE) unlock_byte(file, kLockByte);
      pending_ = file;
      return LockTry::kBusy;
    }
    if (file != INVALID_HANDLE_VALUE) unlock_byte(file, kPendingByte);
    if (in_file != LockTry::kTaken && in_mutex != LockTry::kTaken) return LockTry::kUnavailable;
    *out = std::make_unique<HistoryHold>(file, mutex, kept);
    return LockTry::kTaken;
  }

 private:
  // Takes byte 0 of the lock file through the pending byte, which stays
  // held (the caller lets it go); the handle in *file when kTaken. While the handle is open no
  // process removes the file or renames another over it, so that the path names it.
  LockTry lock_file(HANDLE* file) {
    const bool shared = mode_ == LockMode::kShared;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (pending_ != INVALID_HANDLE_VALUE) {
      std::swap(h, pending_);
    } else {
      const LockTry opened = open_lock_handle(path_.c_str(), mode_, &h);
      if (opened != LockTry::kTaken) return opened;
      const LockTry p = lock_byte(h, kPendingByte, shared);
      if (p != LockTry::kTaken) {
        CloseHandle(h);
        return p;
      }
    }
    const LockTry got = lock_byte(h, kLockByte, shared);
    if (got == LockTry::kBusy && !shared) {
      pending_ = h;  // kept: the next holder is this request
      return got;
    }
    if (got != LockTry::kTaken) {
      CloseHandle(h);
      return got;
    }
    *file = h;
    return LockTry::kTaken;
  }

  std::string path_;
  LockMode mode_;
  HANDLE pending_ = INVALID_HANDLE_VALUE;  // the lock file, its pending byte held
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
    const HANDLE h = open_regular(path, GENERIC_READ);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<WindowsFile>(h, 0);
  }
  std::unique_ptr<File> open_for_update(const char* path) override {
    const HANDLE h = open_regular(path, GENERIC_READ | GENERIC_WRITE);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<WindowsFile>(h, 0);
  }
  std::unique_ptr<File> create_committed(const char* path) override {
    const bool existed = GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
    const HANDLE h = open_for_saving(path, CREATE_ALWAYS);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<WindowsFile>(h, kSaveBuffer, existed ? std::string() : folder_of(path));
  }
  std::unique_ptr<File> open_committed(const char* path) override {
    FileStamp st;
    if (!stamp(path, &st) || (st.exists && !st.regular)) return nullptr;
    const HANDLE h = open_for_saving(path, st.exists ? OPEN_EXISTING : CREATE_ALWAYS);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<WindowsFile>(h, kSaveBuffer,
                                         st.exists ? std::string() : folder_of(path));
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
  std::unique_ptr<LockRequest> request_lock(const char* path, LockMode mode) override {
    return std::make_unique<WindowsLockRequest>(path, mode);
  }

 private:
  // Opens an existing file for `access` and keeps it only when it is a
  // file on a disk: a pipe or a device is closed again at once (opening
  // either does not wait on Windows; reading it would).
  static HANDLE open_regular(const char* path, DWORD access) {
    const HANDLE h = create_file(path, access, kFileSharing, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE) return h;
    if (GetFileType(h) != FILE_TYPE_DISK) {
      CloseHandle(h);
      return INVALID_HANDLE_VALUE;
    }
    return h;
  }
  // Opens (OPEN_EXISTING) or makes (CREATE_ALWAYS: made, or cut to
  // nothing) a file that a history is saved to, for reading and writing.
  static HANDLE open_for_saving(const char* path, DWORD disposition) {
    return create_file(path, GENERIC_READ | GENERIC_WRITE, kFileSharing, disposition,
                       FILE_ATTRIBUTE_NORMAL);
  }
};

}  // namespace

FileSystem& real_file_system() {
  static WindowsFileSystem fs;
  return fs;
}

}  // namespace th
