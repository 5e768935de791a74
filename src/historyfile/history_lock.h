// The lock of a history that processes share: the lock file
// "<main file>.lock" beside the main file (where the main path's links
// lead), with the parts FileSystem::request_lock lists. A flush holds it
// exclusive from its first look at the files to its last commit; the
// readers (init's load, the tool's read commands) hold it shared while
// they read the files, so that no reader meets a save half done and no
// save starts while one reads. Both wait for it through wait_for_lock,
// within one bound. Between holds nothing of it is open: the lock file
// holds no data and may be deleted whenever no process has the history
// open (a writer makes it again).
#ifndef TASKHISTORY_HISTORYFILE_HISTORY_LOCK_H
#define TASKHISTORY_HISTORYFILE_HISTORY_LOCK_H

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace th {

// How long a flush or a reader waits at most (in the milliseconds it asks
// sleep_ms for) while another process holds the history's lock, before a
// flush gives up without writing anything (-3) and a reader reads anyway:
// 5 seconds, which a host that saves from its UI thread can live with. A
// full save of a million items takes about a second; a holder that died
// has released the lock already, and a writer that saves back to back
// lets a waiting one go first (the pending byte).
constexpr uint32_t kProcessLockWaitMs = 5000;
// The longest single wait between two attempts.
constexpr uint32_t kProcessLockStepMs = 25;

// The lock file of the history whose main file is `main_path`, the same
// for every process and the tool whatever state the files are in: the
// path as given with its links followed (FileSystem::resolve), then
// ".lock". Where the links lead to something that exists and is no
// regular file (a device, a FIFO, a folder: no history is saved there,
// only its copy), the path as given, then ".lock", so that no lock file
// is ever made beside a device or in a folder the history does not
// live in. The empty main path (only the copy ".bak" in the current
// folder is saved) gives ".lock" in the current folder.
std::string history_lock_name(const std::string& main_path);

// One try at a lock, without waiting, for wait_for_lock: a callable
// (giving LockTry) that it refers to without owning it.
class LockAttempt {
 public:
  template <typename F>
  LockAttempt(const F& attempt)  // NOLINT(google-explicit-constructor): a lambda in its place
      : call_(&call<F>), attempt_(&attempt) {}
  LockTry operator()() const { return call_(attempt_); }

 private:
  template <typename F>
  static LockTry call(const void* attempt) {
    return (*static_cast<const F*>(attempt))();
  }
  LockTry (*call_)(const void*);
  const void* attempt_;
};

// Calls `attempt` until it gives kTaken or kUnavailable, waiting while it
// gives kBusy: 1 ms after the first try, twice as long after each next
// one up to kProcessLockStepMs, through sleep_ms, kProcessLockWaitMs in
// all at most. Returns what the last try gave: kTaken, kUnavailable, or
// kBusy when the wait ran out or was cut short (LockWaitsCut).
LockTry wait_for_lock(LockAttempt attempt);

// While one lives, every wait_for_lock of this process ends at its next
// step with kBusy instead of waiting on: uninit makes one before it
// waits for a running flush, so that a flush waiting for another
// process's lock gives -3 at once and uninit never waits on another
// process (doc/design.md, "Locks").
class LockWaitsCut {
 public:
  LockWaitsCut();
  ~LockWaitsCut();
  LockWaitsCut(const LockWaitsCut&) = delete;
  LockWaitsCut& operator=(const LockWaitsCut&) = delete;
};
// A LockWaitsCut lives.
bool lock_waits_cut();

// A reader's hold of the lock of the history whose main file is
// `main_path`: shared (LockMode::kShared on history_lock_name), taken
// through wait_for_lock. Gives
// - kTaken: the hold is in *held, until the caller destroys it (in the
//   thread that took it);
// - kUnavailable: there is no lock to be had (no lock file, as before its
//   first save, or none that opens as a regular file), *held untouched;
// - kBusy: a writer held the lock (or waited for it) for all of
//   kProcessLockWaitMs, *held untouched.
// In the last two cases the reader reads without the lock, as it would
// without this call. Never creates a file.
LockTry hold_for_reading(const std::string& main_path, std::unique_ptr<ProcessLock>* held);

// A writer's hold of the lock of the history whose main file is
// `main_path`, as a flush takes it: exclusive (LockMode::kExclusive on
// history_lock_name, which makes the lock file when missing and takes the
// lock that no lock file can skip besides), through wait_for_lock. For a
// writer outside a session (the tool's commands that write a history),
// who must hold it from before its first look at the files to after its
// last commit, and destroy it in the thread that took it. Gives
// - kTaken: the hold is in *held, until the caller destroys it;
// - kUnavailable: nothing at all can be locked, *held untouched: the
//   writer may write unguarded, as a flush does then;
// - kBusy: another process held the lock for all of kProcessLockWaitMs,
//   *held untouched: the writer must not write.
// The hold excludes this process's own flushes and loads too: a caller
// lets it go before it calls init or flush_to_disk.
LockTry hold_for_writing(const std::string& main_path, std::unique_ptr<ProcessLock>* held);

}  // namespace th

#endif  // TASKHISTORY_HISTORYFILE_HISTORY_LOCK_H
