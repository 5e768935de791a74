// The lock of a history that processes share: the lock file
// "<main path>.lock" beside the main file (where the main path's links
// lead). A flush holds it exclusive from its first look at the files to
// its last commit; the readers (init's load, the tool's read commands)
// hold it shared while they read the files, so that no reader meets a
// save half done and no save starts while one reads. Both wait for it
// through wait_for_lock, within one bound.
#ifndef TASKHISTORY_HISTORYFILE_HISTORY_LOCK_H
#define TASKHISTORY_HISTORYFILE_HISTORY_LOCK_H

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace th {

// How long a flush or a reader waits at most (in the milliseconds it asks
// sleep_ms for) while another process holds the history's lock, before a
// flush gives up without writing anything and a reader reads anyway. A
// full save of a million items takes a few seconds; a holder that died
// has released the lock already.
constexpr uint32_t kProcessLockWaitMs = 60000;

// The lock file of the history whose main file is `main_path`: where the
// path's links lead (FileSystem::resolve), then ".lock". For an empty
// main path, where only the copy ".bak" is saved, the copy's: ".bak.lock".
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
// one up to 100 ms, through sleep_ms, kProcessLockWaitMs in all at most.
// Returns what the last try gave: kTaken, kUnavailable, or kBusy when the
// wait ran out.
LockTry wait_for_lock(LockAttempt attempt);

// A reader's hold of the lock of the history whose main file is
// `main_path`: shared (FileSystem::try_lock_shared on history_lock_name),
// taken through wait_for_lock. Gives
// - kTaken: the hold is in *held, until the caller destroys it;
// - kUnavailable: there is no lock to be had (no lock file beside the
//   main file, as before its first save, or none that can be opened),
//   *held untouched;
// - kBusy: a writer held the lock for all of kProcessLockWaitMs, *held
//   untouched.
// In the last two cases the reader reads without the lock, as it would
// without this call. Never creates a file.
LockTry hold_for_reading(const std::string& main_path, std::unique_ptr<ProcessLock>* held);

// A writer's hold of the lock of the history whose main file is
// `main_path`, as a flush takes it: exclusive (FileSystem::try_lock on
// history_lock_name, which makes the lock file when missing), taken
// through wait_for_lock. For a writer outside a session (the tool's
// commands that write a history), who must hold it from before its first
// look at the files to after its last commit. Gives
// - kTaken: the hold is in *held, until the caller destroys it;
// - kUnavailable: no lock can be had at all, *held untouched: the writer
//   may write unguarded, as a flush does then;
// - kBusy: another process held the lock for all of kProcessLockWaitMs,
//   *held untouched: the writer must not write.
LockTry hold_for_writing(const std::string& main_path, std::unique_ptr<ProcessLock>* held);

}  // namespace th

#endif  // TASKHISTORY_HISTORYFILE_HISTORY_LOCK_H
