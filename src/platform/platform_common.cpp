// The OS-independent part of the platform layer: the test hooks for the
// clock and the file system, and the buffered File that both OS files
// build on.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "platform/platform_internal.h"
#include "test_hooks/clock.h"
#include "test_hooks/file_system.h"

namespace th {

// ---- Clock override -----------------------------------------------------------

namespace {
// Sends the clock, the wait and the file system through atomic pointers that a test can set; while
// one is null, the call goes to the real_ function of the operating system. BufferedFile puts a
// write buffer in front of the os_ calls that a derived class supplies: small writes gather in it,
// and every other operation drains it first, so that the OS file is up to date before it is read,
// moved, measured, cut, committed or closed. Failed writes, cuts and commits set a flag that lasts
// until close() reports it.
std::atomic<ClockFn> g_clock{nullptr};
std::atomic<FileSystem*> g_file_system{nullptr};
}  // namespace

UtcTime utc_now() {
  const ClockFn fn = g_clock.load(std::memory_order_acquire);
  return fn != nullptr ? fn() : real_utc_now();
}

uint64_t epoch_seconds() { return static_cast<uint64_t>(std::time(nullptr)); }

// Release here pairs with the acquire in utc_now(), so a thread that sees fn also sees what was
// written before it was set; nullptr brings the real clock back.
void set_clock_for_testing(ClockFn fn) { g_clock.store(fn, std::memory_order_release); }

namespace {
std::atomic<SleepFn> g_sleep{nullptr};
}  // namespace

void sleep_ms(uint32_t ms) {
  const SleepFn fn = g_sleep.load(std::memory_order_acquire);
  if (fn != nullptr) {
    fn(ms);
  } else {
    real_sleep_ms(ms);
  }
}

void set_sleep_for_testing(SleepFn fn) { g_sleep.store(fn, std::memory_order_release); }

// ---- Lock bookkeeping for assert_held ----------------------------------------

#ifndef NDEBUG
namespace {
// A number that names the calling thread: the address of a per-thread
// variable, never 0.
uintptr_t this_thread_tag() {
  static thread_local char tag;
  return reinterpret_cast<uintptr_t>(&tag);
}
}  // namespace

void RecursiveLock::note_taken() {
  const uintptr_t me = this_thread_tag();
  // Runs with the lock held, so holds_ can be a plain integer; owner_ is atomic because
  // assert_held() may read it from a thread without the lock.
  if (owner_.load(std::memory_order_relaxed) != me) {
    owner_.store(me, std::memory_order_relaxed);
    holds_ = 0;
  }
  ++holds_;
}

void RecursiveLock::note_releasing() {
  if (--holds_ == 0) owner_.store(0, std::memory_order_relaxed);
}

void RecursiveLock::assert_held() const {
  // Only the calling thread ever stores its own tag, so relaxed order is enough, and holds_ is
  // read only once the owner matches.
  if (owner_.load(std::memory_order_relaxed) != this_thread_tag() || holds_ == 0) std::abort();
}
#endif

// ---- File system selection -------------------------------------------------------

FileSystem& file_system() {
  FileSystem* fs = g_file_system.load(std::memory_order_acquire);
  return fs != nullptr ? *fs : real_file_system();
}

void set_file_system_for_testing(FileSystem* fs) {
  g_file_system.store(fs, std::memory_order_release);
}

// ---- File stamps ----------------------------------------------------------------

bool same_file_state(const FileStamp& a, const FileStamp& b) {
  return a.exists == b.exists && a.regular == b.regular && a.size == b.size &&
         a.changed == b.changed && a.volume == b.volume && a.index == b.index;
}

// ---- Lock files ------------------------------------------------------------------

namespace {
// Tests' file systems have no locks.
class NoLockRequest final : public LockRequest {
 public:
  LockTry attempt(std::unique_ptr<ProcessLock>*) override { return LockTry::kUnavailable; }
};
}  // namespace

std::unique_ptr<LockRequest> FileSystem::request_lock(const char*, LockMode) {
  // Never null, since try_lock() calls attempt() on the result directly.
  return std::make_unique<NoLockRequest>();
}

// ---- One look at a path -----------------------------------------------------------

bool FileSystem::look(const char* path, FileStamp* out, void* head, size_t n, size_t* got) {
  *got = 0;
  if (!stamp(path, out)) return false;
  if (!out->regular) return true;
  std::unique_ptr<File> f = open_for_reading(path);
  if (f != nullptr) *got = f->read(head, n);
  return true;
}

// ---- BufferedFile -----------------------------------------------------------------

BufferedFile::BufferedFile(size_t buffer_bytes) {
  if (buffer_bytes == 0) return;
  buffer_ = static_cast<unsigned char*>(std::malloc(buffer_bytes));
  // capacity_ stays 0 when malloc fails, and write() then passes each piece straight on.
  if (buffer_ != nullptr) capacity_ = buffer_bytes;
}

BufferedFile::~BufferedFile() { std::free(buffer_); }

bool BufferedFile::drain() {
  if (held_ == 0) return true;
  const bool ok = os_write(buffer_, held_);
  // Emptied even after a failure: the bytes are dropped, not tried again, and failed_ keeps the
  // loss for close().
  held_ = 0;
  failed_ = failed_ || !ok;
  return ok;
}

size_t BufferedFile::read(void* buf, size_t n) {
  if (n == 0 || !os_open() || !drain()) return 0;
  return os_read(buf, n);
}

bool BufferedFile::write(const void* buf, size_t n) {
  if (!os_open()) return false;
  if (n < capacity_) {
    const auto* from = static_cast<const unsigned char*>(buf);
    const size_t room = capacity_ - held_;
    // With 1000 bytes to write and room for 576, 576 complete the buffer and 424 start the next.
    // An exact fit drains too, so held_ stays below capacity_ between calls.
    if (n >= room) {
      // The piece fills the buffer, which goes out whole; the rest starts
      // the next one.
      copy_bytes(buffer_ + held_, from, room);
      held_ = capacity_;
      if (!drain()) return false;
      from += room;
      n -= room;
    }
    copy_bytes(buffer_ + held_, from, n);
    held_ += n;
    return true;
  }
  if (n == 0) return true;
  // Gathered bytes come earlier in the file, so they must go out before this large piece.
  if (!drain()) return false;
  const bool ok = os_write(buf, n);
  failed_ = failed_ || !ok;
  return ok;
}

bool BufferedFile::seek(uint64_t offset) {
  // Gathered bytes belong at the old position and must land there before the move.
  if (!os_open() || !drain()) return false;
  return os_seek(offset);
}

bool BufferedFile::size(uint64_t* out) {
  if (!os_open() || !drain()) return false;
  return os_size(out);
}

bool BufferedFile::truncate(uint64_t length) {
  if (!os_open() || !drain()) return false;
  const bool ok = os_cut(length);
  failed_ = failed_ || !ok;
  return ok;
}

bool BufferedFile::flush_commit() {
  if (!os_open()) return false;
  const bool ok = drain() && os_commit();
  failed_ = failed_ || !ok;
  return ok;
}

bool BufferedFile::close() {
  if (!os_open()) return false;
  const bool drained = drain();
  // os_close() stands first so that the file is closed even when the drain failed.
  const bool closed = os_close() && drained;
  std::free(buffer_);
  buffer_ = nullptr;
  capacity_ = 0;
  return closed && !failed_;
}

// Has to run from the derived destructor: in ~BufferedFile the os_ overrides are already gone.
void BufferedFile::close_quietly() {
  if (!os_open()) return;
  drain();
  os_close();
}

}  // namespace th
