// The library's lifecycle: init, uninit, flush_to_disk and get_version,
// with the path of the history file. What the library knows about its two
// files between init and each flush, and the order and way each flush
// saves them, is kept by HistoryFiles (historyfile/history_files.h).
#include <cstring>
#include <memory>

#include "api/api_internal.h"
#include "historyfile/format.h"
#include "historyfile/history_files.h"
#include "historyfile/history_lock.h"
#include "historyfile/load.h"
#include "historyfile/upgrade.h"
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
    if (load_history_file(&major_[i], &minor_[i], path(f), store_, &in_[i]) == kLoaded) held_ = i;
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

 private:
  static const char* path(HistoryFile f) TH_REQUIRES(g_flush_lock) {
    return (f == HistoryFile::kMain ? g_files.main_path() : g_files.copy_path()).c_str();
  }

  Store& store_;
  FileTakenIn in_[2] = {FileTakenIn::kNotRead, FileTakenIn::kNotRead};
  int32_t major_[2] = {0, 0};
  int32_t minor_[2] = {0, 0};
  int held_ = -1;  // no file loaded
};

// Loads the file that choose_init_file chooses into the store, with its
// format numbers in *major and *minor; false when neither loads. Tells
// g_files how much of each file was taken in. Holds the history's lock
// shared meanwhile (hold_for_reading), so that another process's save
// ends before the files are read and none starts until they are.
bool load_either(Store& store, int32_t* major, int32_t* minor) TH_REQUIRES(g_flush_lock) {
  std::unique_ptr<ProcessLock> reading;
  hold_for_reading(g_files.main_path(), &reading);  // read anyway without it
  InitFiles files(store);
  const InitLoads choice = choose_init_file(files);
  if (choice == InitLoads::kNeither) {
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

api::Result init_store(const char* path, uint32_t length) TH_REQUIRES(g_flush_lock) {
  seed_record_uids();  // every init, whatever it gives: ids of processes stay apart
  create_store(&the_store());
  g_path_usable = take_path(path, length);
  g_files.start(g_history_path);
  Store* store = the_store();
  int32_t major = 0;
  int32_t minor = 0;
  if (store == nullptr) return api::kDefaultTreeBuilt;
  if (!g_path_usable || !load_either(*store, &major, &minor)) {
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
  try {
    th::LockGuard flushes(th::g_flush_lock);
    return th::api::exported_result(th::init_store(path, length));
  } catch (...) {
    return th::api::exported_result(th::api::kDefaultTreeBuilt);
  }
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
  using th::api::exported_result;
  try {
    th::LockGuard flushes(th::g_flush_lock);
    th::Store* store = th::the_store();
    if (store == nullptr || !th::g_path_usable) return exported_result(th::api::kNothingSaved);
    return exported_result(th::g_files.flush(*store) ? th::api::kOk : th::api::kNothingSaved);
  } catch (...) {
    return exported_result(th::api::kNothingSaved);
  }
}

extern "C" TH_API void TH_CALL get_version(uint32_t* major, uint32_t* minor, uint32_t* build) {
  if (major != nullptr) *major = th::kFormatMajor;
  if (minor != nullptr) *minor = th::kFormatMinor;
  if (build != nullptr) *build = th::kBuildNumber;
}
