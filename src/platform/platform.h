// The platform layer: the few operating-system services the library uses,
// behind one interface. Exactly one implementation file per OS is compiled
// (platform_posix.cpp or platform_windows.cpp); nothing outside this folder
// knows which.
#ifndef TASKHISTORY_PLATFORM_PLATFORM_H
#define TASKHISTORY_PLATFORM_PLATFORM_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/thread_annotations.h"

namespace th {

// A re-entrant lock: the thread that holds it may take it again and must
// release it as often as it took it. A Win32 critical section on Windows, a
// recursive mutex elsewhere. Not copyable.
//
// Debug builds count the holds of the owning thread, so that
// assert_held() stops the program when a function that expects the lock
// held runs without it; release builds keep no count and check nothing.
class TH_CAPABILITY("lock") RecursiveLock {
 public:
  RecursiveLock();
  ~RecursiveLock();
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;
  void lock() TH_ACQUIRE();
  void unlock() TH_RELEASE();
  // Debug builds: aborts unless the calling thread holds the lock.
#ifdef NDEBUG
  void assert_held() const TH_ASSERT_CAPABILITY(this) {}
#else
  void assert_held() const TH_ASSERT_CAPABILITY(this);
#endif

 private:
  alignas(16) unsigned char storage_[64];
  // Bookkeeping for assert_held, called right after taking and right
  // before releasing the lock; empty in release builds.
#ifdef NDEBUG
  void note_taken() {}
  void note_releasing() {}
#else
  void note_taken();
  void note_releasing();
  // The holding thread (0 for none) and its number of holds.
  std::atomic<uintptr_t> owner_{0};
  uint32_t holds_ = 0;
#endif
};

// Holds a RecursiveLock for its scope and releases it on every way out,
// exceptions included.
class TH_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(RecursiveLock& lock) TH_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~LockGuard() TH_RELEASE() { lock_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  RecursiveLock& lock_;
};

// Atomic increment and decrement of a 32-bit counter; each returns the new
// value (InterlockedIncrement/InterlockedDecrement on Windows).
int32_t atomic_increment(int32_t* value);
int32_t atomic_decrement(int32_t* value);

// The UTC date and time to the millisecond (GetSystemTime on Windows).
struct UtcTime {
  int year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
  int millisecond;
};
UtcTime utc_now();

// Seconds since 1970 (the C library's time()).
uint64_t epoch_seconds();

// The finest clock there is, as one number for seeds, never a time to
// compute with: POSIX: CLOCK_REALTIME and CLOCK_MONOTONIC in nanoseconds,
// added; Windows: QueryPerformanceCounter's count (a tick well under a
// microsecond) added to GetSystemTimeAsFileTime's 100-ns units. Two
// readings a tick apart differ; so, as a rule, do readings of two
// processes.
uint64_t fine_clock_reading();

// The calling process's id (getpid, GetCurrentProcessId): no two processes
// that run at the same time have the same one.
uint32_t process_id();

// Waits about `ms` milliseconds (Sleep on Windows, nanosleep elsewhere);
// tests may put a wait of their own in place, which need not wait.
void sleep_ms(uint32_t ms);

// How long, at most, one operation on a history file waits on Windows
// while another program holds the file for a moment without sharing it: a
// virus scanner, a backup or sync client or an indexer opens a file just
// written, for reading only, and shares no writing or deletion while it
// reads. An open of the file (every way the file system opens one), a
// replacement over it or of it, a removal and a hard link that fail with a
// sharing or lock violation (or, for all but the opens, a denied access
// that no read-only file or folder explains: platform_windows.cpp says
// why) are tried again after waits of
// kHeldFileFirstWaitMs, then twice that, three times that, ..., the last
// cut so that the waits (asked of sleep_ms) add up to kHeldFileWaitMs;
// then the operation fails as before. A scan of a file that size takes far
// less; a flush that meets a hold that lasts longer fails that file (the
// other one is still saved) and waits at most this long for each
// operation that meets it. POSIX has no such holds: nothing waits there.
// Lock files are not waited on this way: a flush waits for the history's
// lock file by its own bound (kProcessLockWaitMs).
constexpr uint32_t kHeldFileWaitMs = 1000;
constexpr uint32_t kHeldFileFirstWaitMs = 25;

// A lock that other processes see, held until it is destroyed; the
// system releases it when its process ends, however that ends. The thread
// that took it destroys it (a Windows mutex, one of its parts, belongs to
// that thread).
class ProcessLock {
 public:
  virtual ~ProcessLock() = default;
};

// What an attempt to take a ProcessLock gave.
enum class LockTry {
  kTaken,        // held now
  kBusy,         // another holder has it
  kUnavailable,  // no lock to be had: none of its parts can be opened or made
};

// How a history's lock is held: by one writer, or by any number of
// readers while no writer holds it.
enum class LockMode { kExclusive, kShared };

// One wait for the lock of a history's lock file: attempts, each without
// waiting, until one gives kTaken, kUnavailable, or the caller gives up
// and destroys the request. Between attempts a request may keep a claim
// that a later attempt needs (see FileSystem::request_lock): nothing is
// kept once the request is destroyed, and a hold it gave outlives it.
class LockRequest {
 public:
  virtual ~LockRequest() = default;
  virtual LockTry attempt(std::unique_ptr<ProcessLock>* out) = 0;
};

// What the file system says about a path: whether it names a regular
// file, and the facts that tell whether that file is still the one seen
// before (its length, last change and identity).
struct FileStamp {
  bool exists = false;   // the path names something
  bool regular = false;  // a regular file (not a folder, FIFO or device)
  uint64_t size = 0;     // in bytes
  uint64_t changed = 0;  // last modification and status change (Windows: ChangeTime) times
  uint64_t volume = 0;   // identity: device and inode; on Windows the file index
  uint64_t index = 0;    // alone (volume 0), see platform_windows.cpp
};
// True when both describe the same file in the same state.
bool same_file_state(const FileStamp& a, const FileStamp& b);

// An open file, owned by whoever opened it and used by one thread at a
// time (it takes no lock). Every operation reports failure by its result
// and never throws. Reads and writes are binary, without any line-end
// translation. A file that a history is saved to (create_committed,
// open_committed) gathers writes in a buffer of its own and hands it to
// the OS whole; the others hand each write to the OS as it comes.
class File {
 public:
  virtual ~File() = default;
  // Reads up to n bytes; returns how many were read (fewer at the end).
  virtual size_t read(void* buf, size_t n) = 0;
  // Writes n bytes at the position; true when all were written or taken
  // into the buffer. Buffered bytes that fail to reach the OS later make
  // the call that sent them fail (a write, seek, size, cut or commit gives
  // false, a read 0), and close() reports it too.
  virtual bool write(const void* buf, size_t n) = 0;
  // Moves to an offset from the start of the file; true when it did.
  virtual bool seek(uint64_t offset) = 0;
  // The file's current length in bytes into *out (what has been written
  // counts); true when it could be had. The position stays.
  virtual bool size(uint64_t* out) = 0;
  // Cuts the file to `length` bytes (what is buffered is written first);
  // the position stays where it was. True when it was cut.
  virtual bool truncate(uint64_t length) = 0;
  // A point where what has been written so far may be handed to the OS
  // and started on its way to the disk without waiting for it. The file
  // decides: where the OS has a way to (Linux's sync_file_range) it does
  // so once some megabytes were written since the last start, and
  // otherwise returns at once, so a writer may call it after every piece;
  // elsewhere it does nothing. Only a hint: durability still comes from
  // flush_commit.
  virtual void start_writeback() {}
  // Writes out what is buffered and commits the file to the disk
  // (fdatasync on Linux, fsync on other POSIX systems, FlushFileBuffers on
  // Windows); true when both succeeded.
  virtual bool flush_commit() = 0;
  // Closes the file; true when everything buffered reached the file. The
  // destructor closes a file that is still open and ignores the outcome.
  virtual bool close() = 0;
};

// Opens files. Tests substitute a fault-injecting or crash-simulating file
// system (test_hooks/file_system.h).
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens an existing regular file for reading only, positioned at its
  // start. nullptr when that fails, and for a path that names anything
  // other than a regular file (a folder, a FIFO, a device): such a path is
  // refused without waiting for a peer.
  virtual std::unique_ptr<File> open_for_reading(const char* path) = 0;
  // Opens an existing regular file for reading and writing, positioned at
  // its start; it must be readable and writable. nullptr when that fails, and
  // for anything other than a regular file, refused as above.
  virtual std::unique_ptr<File> open_for_update(const char* path) = 0;
  // Creates a file or truncates it to length 0, for writing and reading,
  // in commit mode: flush_commit() makes its contents durable, and when the
  // file did not exist before, its folder entry too. nullptr on failure.
  virtual std::unique_ptr<File> create_committed(const char* path) = 0;
  // Opens an existing regular file for update in commit mode without
  // truncating it, positioned at its start, or creates it empty when the
  // path names nothing (its folder entry is then committed with its first
  // flush_commit). nullptr when that fails, and for a path that names
  // anything other than a regular file (a folder, a FIFO, a device), which
  // is then not touched.
  virtual std::unique_ptr<File> open_committed(const char* path) = 0;
  // Fills *out for the path (following symbolic links). True when the
  // file system could say; a path that names nothing gives true with
  // out->exists false.
  virtual bool stamp(const char* path, FileStamp* out) = 0;
  // One look at a path: fills *out as stamp() does and, when the path
  // names a regular file that can be opened for reading, reads up to n
  // bytes of its start into `head` through the same open (the stamp is
  // then the open file's), their number in *got (0 when none were read).
  // Returns what stamp() returns. The default: stamp(), then
  // open_for_reading() and read().
  virtual bool look(const char* path, FileStamp* out, void* head, size_t n, size_t* got);
  // Renames `from` to `to`, replacing whatever file `to` names, in one
  // atomic step, and makes the change durable (the folder is committed).
  // False when that fails; both names are then as they were.
  virtual bool replace(const char* from, const char* to) = 0;
  // Deletes the file; false when that fails.
  virtual bool remove(const char* path) = 0;
  // Gives the file at `from` the second name `to` (a hard link), which
  // must name nothing yet, and makes it durable; false when that fails or
  // the file system has no such links. The default: false.
  virtual bool link(const char* from, const char* to) {
    (void)from;
    (void)to;
    return false;
  }
  // A request for the lock of the history whose lock file is `path`
  // (history_lock_name), in `mode`. The lock has these parts:
  // - the lock file's byte 0, its lock: exclusive for a writer, shared
  //   for a reader; open file description locks on Linux (F_OFD_SETLK,
  //   which Wine's LockFileEx sees on the same byte, so that a host of the
  //   Linux library and one of the DLL under Wine exclude each other; flock
  //   on other POSIX systems), LockFileEx on Windows. The file holds no
  //   data and may be removed whenever no process has the history open; a
  //   writer makes it (empty) when missing, a reader never does. It is
  //   open only while it is held (Windows: shared for reading and writing,
  //   never for deletion, so that nobody removes or renames it meanwhile;
  //   POSIX: after each lock the path must still name the open file, else
  //   it is taken again). It is opened as a regular file of this user
  //   only: no link at the path is followed.
  // - byte 1, the pending byte: a writer takes it (exclusive) before byte
  //   0 and lets it go once it holds byte 0; while byte 0 is busy its
  //   request keeps byte 1 between attempts, so that a writer that saves
  //   back to back finds byte 1 taken and waits its turn, and readers
  //   (which take it shared for a moment before byte 0) wait behind it.
  // - for a writer, besides the lock file and whatever becomes of it, a
  //   lock that no lock file can skip: flock on the history's folder
  //   (POSIX), a named mutex of the lock file's full name (Windows). So
  //   writers exclude each other also where the lock file is no regular
  //   file of this user (a folder, a FIFO, a link, another user's file).
  // An attempt gives kTaken with the hold in *out; kBusy while another
  //   holder has a part (a Windows sharing violation on the lock file
  //   counts as busy); kUnavailable only when no part at all can be had
  //   (for a reader: no lock file that opens). The default (tests' file
  //   systems): a request that gives kUnavailable.
  virtual std::unique_ptr<LockRequest> request_lock(const char* path, LockMode mode);
  // One attempt of a request of its own: the exclusive lock, or a shared
  // hold.
  LockTry try_lock(const char* path, std::unique_ptr<ProcessLock>* out) {
    return request_lock(path, LockMode::kExclusive)->attempt(out);
  }
  LockTry try_lock_shared(const char* path, std::unique_ptr<ProcessLock>* out) {
    return request_lock(path, LockMode::kShared)->attempt(out);
  }
  // The name of what `path` leads to through symbolic links (the link's
  // target, and its target's, and so on; also when the last one names
  // nothing yet), so that a file saved through a link is written, kept
  // aside and replaced where the link points and the link stays. The path
  // itself when it is no link or cannot be followed. Windows: the path.
  virtual std::string resolve(const char* path) { return path; }
  // Gives the file at `to` the permission bits of the file at `from` (and
  // always read permission for its owner), and its owner and group where
  // the process may set them; does nothing when `from` names no file. A file that a save creates in
  // the place of another thus keeps who may read it. Windows: does nothing.
  virtual void take_mode(const char* from, const char* to) {
    (void)from;
    (void)to;
  }
};

// The file system the library uses: the real one unless a test set another.
FileSystem& file_system();

}  // namespace th

#endif  // TASKHISTORY_PLATFORM_PLATFORM_H
