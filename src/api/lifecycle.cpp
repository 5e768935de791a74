// The library's lifecycle: init, uninit, flush_to_disk and get_version,
// with the path of the history file. What the library knows about its two
// files between init and each flush, and the order and way each flush
// saves them, is kept by HistoryFiles (historyfile/history_files.h).
#include <cstring>
#include <memory>
#include <new>

#include "api/api_internal.h"
#include "historyfile/format.h"
#include "historyfile/history_files.h"
#include "historyfile/history_lock.h"
#include "historyfile/load.h"
#include "historyfile/upgrade.h"
#include "platform/failure.h"
#include "platform/platform.h"
#include "records/uid.h"
#include "taskhistory.h"
#include "taskhistory_version.h"
#include "tree/store.h"

namespace th {
namespace {

constexpr size_t kPathCapacity = 1024;

// The path given to init, zero-filled behind it; empty when init was given
// an empty one or none that names a file.
char g_history_path[kPathCapacity] TH_GUARDED_BY(g_flush_lock);
// init was given a path that fits: at most 1023 bytes of text, a length of
// at most 1024. An empty path fits: it leaves only the copy ".bak".
bool g_path_usable TH_GUARDED_BY(g_flush_lock) = false;
// The two files and what is known about them (the flush lock guards it).
HistoryFiles g_files TH_GUARDED_BY(g_flush_lock);

// Copies the path into g_history_path when it fits: a length of at most
// 1024 whose text (up to the first zero byte) is at most 1023 bytes. A
// length of 0 or a first byte of zero gives the empty path.
bool take_path(const char* path, uint32_t length) TH_REQUIRES(g_flush_lock) {
  std::memset(g_history_path, 0, sizeof g_history_path);
  if (length == 0) return true;
  if (path == nullptr || length > kPathCapacity) return false;
  char copy[kPathCapacity] = {};
  std::memcpy(copy, path, length);
  if (std::memchr(copy, 0, kPathCapacity) == nullptr) return false;  // over 1023 bytes
  std::memcpy(g_history_path, copy, kPathCapacity);
  return true;
}

// init's loads of the two files into the store, as choose_init_file asks
// for them: how much of each was taken in, its format numbers, and which
// file's tree the store holds (the last one that loaded).
class InitFiles : public InitCandidates {
 public:
  explicit InitFiles(Store& store) : store_(store) {}

  FileTakenIn load(HistoryFile f) override TH_REQUIRES(g_flush_lock) {
    const int i = static_cast<int>(f);
    major_[i] = 0;
    minor_[i] = 0;
    clear_failure();
    const LoadResult r = load_history_file(&major_[i], &minor_[i], path(f), store_, &in_[i]);
    if (r == kLoaded) held_ = i;
    why_[i] = failure_of_load(r);
    return in_[i];
  }
  uint64_t save_count(HistoryFile f) override TH_REQUIRES(g_flush_lock) {
    uint8_t head[kHeaderBlockSize];
    std::unique_ptr<File> file = file_system().open_for_reading(path(f));
    if (file == nullptr || file->read(head, kHeaderBlockSize) != kHeaderBlockSize) return 0;
    return save_count_of(head);
  }
  // The file can be opened for update: a save can write it in place.
  bool writable(HistoryFile f) override TH_REQUIRES(g_flush_lock) {
    return file_system().open_for_update(path(f)) != nullptr;
  }

  FileTakenIn taken_in(HistoryFile f) const { return in_[static_cast<int>(f)]; }
  bool holds(HistoryFile f) const { return held_ == static_cast<int>(f); }
  int32_t major(HistoryFile f) const { return major_[static_cast<int>(f)]; }
  int32_t minor(HistoryFile f) const { return minor_[static_cast<int>(f)]; }
  // Why neither file loaded: the main file's reason, unless it names no
  // file (or was not read) and the copy's tells more.
  Failure failure() const {
    const Reason main = why_[0].reason;
    const bool copy_tells = why_[1].reason != Reason::kNone && why_[1].reason != Reason::kMissing;
    if ((main == Reason::kNone || main == Reason::kMissing) && copy_tells) return why_[1];
    return main == Reason::kNone ? why_[1] : why_[0];
  }

 private:
  // Why a load gave `r`: for a file that could not be opened or read, the
  // platform's note of the call that failed; for one that opened, damage.
  static Failure failure_of_load(LoadResult r) {
    switch (r) {
      case kLoaded: return Failure();
      case kCheckMismatch: return Failure{Reason::kDamaged, 0};
      case kLoadNoMemory: return Failure{Reason::kNoMemory, 0};
      case kUnusableFile: break;
    }
    const Failure noted = noted_failure();
    return noted.reason != Reason::kNone ? noted : Failure{Reason::kDamaged, 0};
  }

  static const char* path(HistoryFile f) TH_REQUIRES(g_flush_lock) {
    return (f == HistoryFile::kMain ? g_files.main_path() : g_files.copy_path()).c_str();
  }

  Store& store_;
  FileTakenIn in_[2] = {FileTakenIn::kNotRead, FileTakenIn::kNotRead};
  int32_t major_[2] = {0, 0};
  int32_t minor_[2] = {0, 0};
  int held_ = -1;   // no file loaded
  Failure why_[2];  // why each load failed (kNone: it loaded, or was not tried)
};

// Loads the file that choose_init_file chooses into the store, with its
// format numbers in *major and *minor; false when neither loads. Tells
// g_files how much of each file was taken in. Holds the history's lock
// shared meanwhile (hold_for_reading), so that another process's save
// ends before the files are read and none starts until they are. When
// neither loads, *why tells why.
bool load_either(Store& store, int32_t* major, int32_t* minor, Failure* why)
    TH_REQUIRES(g_flush_lock) {
  std::unique_ptr<ProcessLock> reading;
  hold_for_reading(g_files.main_path(), &reading);  // read anyway without it
  InitFiles files(store);
  const InitLoads choice = choose_init_file(files);
  if (choice == InitLoads::kNeither) {
    *why = files.failure();
    g_files.loaded(files.taken_in(HistoryFile::kMain), files.taken_in(HistoryFile::kCopy), false);
    return false;
  }
  const HistoryFile chosen = choice == InitLoads::kMain ? HistoryFile::kMain : HistoryFile::kCopy;
  // The other file's part replaced the chosen one's tree: load it again.
  // Should that fail now, the store keeps the other file's tree.
  if (!files.holds(chosen)) files.load(chosen);
  const HistoryFile held =
      files.holds(HistoryFile::kMain) ? HistoryFile::kMain : HistoryFile::kCopy;
  g_files.loaded(files.taken_in(HistoryFile::kMain), files.taken_in(HistoryFile::kCopy),
                 held == HistoryFile::kCopy);
  *major = files.major(held);
  *minor = files.minor(held);
  return true;
}

// init's body; *why tells why when it gives kDefaultTreeBuilt.
api::Result init_store(const char* path, uint32_t length, Failure* why) TH_REQUIRES(g_flush_lock) {
  seed_record_uids();  // every init, whatever it gives: ids of processes stay apart
  create_store(&the_store());
  g_path_usable = take_path(path, length);
  g_files.start(g_history_path);
  Store* store = the_store();
  int32_t major = 0;
  int32_t minor = 0;
  if (store == nullptr) {
    *why = Failure{Reason::kNoMemory, 0};
    return api::kDefaultTreeBuilt;
  }
  if (!g_path_usable) *why = Failure{Reason::kBadPath, 0};
  if (!g_path_usable || !load_either(*store, &major, &minor, why)) {
    LockGuard guard(store->lock);
    api::build_default_tree(*store);
    return api::kDefaultTreeBuilt;
  }
  if (major == kFormatMajor && minor == kFormatMinor) return api::kOk;
  LockGuard guard(store->lock);
  upgrade_tree(*store, major, minor);
  return api::kOk;
}

}  // namespace
}  // namespace th

extern "C" TH_API int32_t TH_CALL init(const char* path, uint32_t length) {
  th::Failure why;
  th::api::Result r = th::api::kDefaultTreeBuilt;
  try {
    th::LockGuard flushes(th::g_flush_lock);
    r = th::init_store(path, length, &why);
  } catch (const std::bad_alloc&) {
    why = th::Failure{th::Reason::kNoMemory, 0};
  } catch (...) {
    why = th::Failure{th::Reason::kOther, 0};
  }
  return th::api::exported_with_reason(r, why);
}

extern "C" TH_API void TH_CALL uninit(void) {
  // A flush that waits for another process's hold of the history's lock
  // gives up at its next step (-3): uninit waits for a flush that writes,
  // never for another process.
  const th::LockWaitsCut cut;
  th::LockGuard flushes(th::g_flush_lock);  // a running flush ends first
  th::destroy_store(&th::the_store());
}

extern "C" TH_API int32_t TH_CALL flush_to_disk(void) {
  using th::Failure;
  using th::Reason;
  Failure why;
  th::api::Result r = th::api::kNothingSaved;
  try {
    th::LockGuard flushes(th::g_flush_lock);
    th::Store* store = th::the_store();
    if (store == nullptr) {
      why = Failure{Reason::kNoStore, 0};
    } else if (!th::g_path_usable) {
      why = Failure{Reason::kBadPath, 0};
    } else if (th::g_files.flush(*store)) {
      r = th::api::kOk;
    } else {
      why = th::g_files.failure();
    }
  } catch (const std::bad_alloc&) {
    why = Failure{Reason::kNoMemory, 0};
  } catch (...) {
    why = Failure{Reason::kOther, 0};
  }
  return th::api::exported_with_reason(r, why);
}

extern "C" TH_API void TH_CALL get_version(uint32_t* major, uint32_t* minor, uint32_t* build) {
  if (major != nullptr) *major = th::kFormatMajor;
  if (minor != nullptr) *minor = th::kFormatMinor;
  if (build != nullptr) *build = th::kBuildNumber;
}
