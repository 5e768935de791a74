// The platform layer: the few operating-system services the library uses,
// behind one interface. Exactly one implementation file per OS is compiled
// (platform_posix.cpp or platform_windows.cpp); nothing outside this folder
// knows which.
#ifndef TASKHISTORY_PLATFORM_PLATFORM_H
#define TASKHISTORY_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace th {

// A re-entrant lock: the thread that holds it may take it again and must
// release it as often as it took it. A Win32 critical section on Windows, a
// recursive mutex elsewhere. Not copyable.
class RecursiveLock {
 public:
  RecursiveLock();
  ~RecursiveLock();
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;
  void lock();
  void unlock();

 private:
  alignas(16) unsigned char storage_[64];
};

// Holds a RecursiveLock for its scope and releases it on every way out,
// exceptions included.
class LockGuard {
 public:
  explicit LockGuard(RecursiveLock& lock) : lock_(lock) { lock_.lock(); }
  ~LockGuard() { lock_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  RecursiveLock& lock_;
};

// Holds a RecursiveLock for its scope unless the caller holds it already
// (lock_held non-zero), for the operations that take a lock_held flag.
class MaybeLock {
 public:
  MaybeLock(RecursiveLock& lock, int lock_held) : lock_(lock_held == 0 ? &lock : nullptr) {
    if (lock_ != nullptr) lock_->lock();
  }
  ~MaybeLock() {
    if (lock_ != nullptr) lock_->unlock();
  }
  MaybeLock(const MaybeLock&) = delete;
  MaybeLock& operator=(const MaybeLock&) = delete;

 private:
  RecursiveLock* lock_;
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

// Tests replace the clock with their own; nullptr restores the real one.
using ClockFn = UtcTime (*)();
void set_clock_for_testing(ClockFn fn);

// An open file. Every operation reports failure by its result and never
// throws. Reads and writes are binary, without any line-end translation.
class File {
 public:
  virtual ~File() = default;
  // Reads up to n bytes; returns how many were read (fewer at the end).
  virtual size_t read(void* buf, size_t n) = 0;
  // Writes n bytes; true only when all were written.
  virtual bool write(const void* buf, size_t n) = 0;
  // Moves to an offset from the start of the file.
  virtual bool seek(uint64_t offset) = 0;
  // The file's current length in bytes (what has been written counts).
  virtual bool size(uint64_t* out) = 0;
  // Flushes buffered data and commits it to the disk (fsync).
  virtual bool flush_commit() = 0;
  // Closes the file; true when everything buffered reached the file. The
  // destructor closes a file that is still open and ignores the outcome.
  virtual bool close() = 0;
};

// Opens files. Tests substitute a fault-injecting or crash-simulating file
// system with set_file_system_for_testing.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens an existing file for update ("r+b"), positioned at its start; it
  // must be readable and writable. nullptr when that fails.
  virtual std::unique_ptr<File> open_for_update(const char* path) = 0;
  // Creates a file or truncates it to length 0, for writing and reading,
  // in commit mode: flush_commit() makes its contents durable, and when the
  // file did not exist before, its folder entry too. nullptr on failure.
  virtual std::unique_ptr<File> create_committed(const char* path) = 0;
};

// The file system the library uses: the real one unless a test set another.
FileSystem& file_system();
// nullptr restores the real file system. The caller keeps ownership.
void set_file_system_for_testing(FileSystem* fs);
// The real one, for wrappers that tests build on top of it.
FileSystem& real_file_system();

}  // namespace th

#endif  // TASKHISTORY_PLATFORM_PLATFORM_H
