// Why an operation on a history's files failed: a reason a host can act
// on, with the operating system's own code for it where the system gave
// one. The platform layer notes the reason at the system call that
// failed, before anything else can overwrite errno or the thread's last
// error; the layers above take the note right after the call that failed
// and carry it in their results (SaveRun::failure, HistoryFiles::failure,
// init's loads), and init and flush_to_disk hand it to the host as their
// last step: errno on POSIX, SetLastError on Windows (publish_failure).
#ifndef TASKHISTORY_PLATFORM_FAILURE_H
#define TASKHISTORY_PLATFORM_FAILURE_H

#include <cstdint>

namespace th {

// The reasons, each with the code it gives when the system gave none
// (standard_code; doc/api.md, "Why a call failed").
enum class Reason : uint8_t {
  kNone = 0,     // nothing failed (or nothing was noted)
  kLockBusy,     // another process held the history's lock for the whole bound
  kNoSpace,      // the disk or the user's quota is full
  kNotWritable,  // a read-only file or folder, or one this user may not write
  kNotRegular,   // a folder, a FIFO or a device where a history file goes
  kNoStore,      // flush_to_disk without a store: no init, or after uninit
  kNoMemory,     // memory could not be allocated
  kBadPath,      // the path is too long, or its folder does not exist or is no folder
  kMissing,      // no file at the path (init: no history there yet)
  kDamaged,      // the file opened, but is no history or fails its check value
  kOther,        // any other failure of the system: its own code tells
};

// A reason and the system's code that came with it (errno, GetLastError),
// 0 when the system gave none.
struct Failure {
  Reason reason = Reason::kNone;
  uint32_t code = 0;
};

// The code a failure gives the host: the system's own when it gave one,
// else the reason's standard one (0 for kNone).
uint32_t standard_code(Reason reason);
inline uint32_t published_code(const Failure& f) {
  return f.code != 0 ? f.code : standard_code(f.reason);
}

// The reason for a code of this system (an errno value on POSIX, a
// GetLastError value on Windows), with the code kept.
Failure failure_of_code(uint32_t code);

// The failure noted last by this thread (each thread has its own note).
// note_failure replaces it; clear_failure sets kNone.
Failure noted_failure();
void note_failure(Failure f);
inline void note_failure(Reason reason) { note_failure(Failure{reason, 0}); }
inline void clear_failure() { note_failure(Failure{}); }

// Notes the failure that the system call which just failed left in errno
// (POSIX) or the thread's last error (Windows). Platform code calls it
// right after the call.
void note_system_failure();

// Keeps the note as it stands at its making and puts it back when it
// dies: around the clean-up after a failure (a close, the removal of a
// temporary file), whose own failures do not tell why the save failed.
class KeepFailure {
 public:
  KeepFailure() : kept_(noted_failure()) {}
  ~KeepFailure() { note_failure(kept_); }
  KeepFailure(const KeepFailure&) = delete;
  KeepFailure& operator=(const KeepFailure&) = delete;

 private:
  Failure kept_;
};

// What a host that reads the code init or flush_to_disk left learns: the
// reason that code stands for (a reason's standard code first, then the
// system's codes as failure_of_code reads them).
Reason reason_of_published(uint32_t code);
// The code the last failed init or flush_to_disk of this thread left:
// errno on POSIX, GetLastError() on Windows. Read it right after the call.
uint32_t published_code_now();
// The reason in a few words for a message to a user, such as "no space
// left on the disk" (doc/api.md, "Why a call failed").
const char* reason_words(Reason reason);

// Hands a failure to the host: errno = published_code(f) on POSIX,
// SetLastError(published_code(f)) on Windows. The exports call it as
// their last step after a failure, never after a success.
void publish_failure(const Failure& f);

}  // namespace th

#endif  // TASKHISTORY_PLATFORM_FAILURE_H
