// The library's lifecycle: init, uninit, flush_to_disk and get_version,
// with the path of the history file. What the library knows about its two
// files between init and each flush, and the order and way each flush
// saves them, is kept by HistoryFiles (historyfile/history_files.h).
#include <cstring>

#include "api/api_internal.h"
#include "historyfile/format.h"
#include "historyfile/history_files.h"
#include "historyfile/load.h"
#include "historyfile/upgrade.h"
#include "historyfile/walk.h"
#include "platform/platform.h"
#include "records/uid.h"
#include "tree/store.h"
#include "taskhistory.h"
#include "taskhistory_version.h"

namespace th {
namespace {

constexpr size_t kPathCapacity = 1024;

// The path given to init, zero-filled behind it; empty when init was given
// an empty one or none that names a file.
char g_history_path[kPathCapacity];
// init was given a path that fits: at most 1023 bytes of text, a length of
// at most 1024. An empty path fits: it leaves only the copy ".bak".
bool g_path_usable = false;
// The two files and what is known about them.
HistoryFiles g_files;

// Copies the path into g_history_path when it fits: a length of at most
// 1024 whose text (up to the first zero byte) is at most 1023 bytes. A
// length of 0 or a first byte of zero gives the empty path.
bool take_path(const char* path, uint32_t length) {
  std::memset(g_history_path, 0, sizeof g_history_path);
  if (length == 0) return true;
  if (path == nullptr || length > kPathCapacity) return false;
  char copy[kPathCapacity] = {};
  std::memcpy(copy, path, length);
  if (std::memchr(copy, 0, kPathCapacity) == nullptr) return false;  // over 1023 bytes
  std::memcpy(g_history_path, copy, kPathCapacity);
  return true;
}

// True when the file at `path` can be opened for update: a save can write
// it in place.
bool writable(const char* path) { return file_system().open_for_update(path) != nullptr; }

// Loads the main file, else the copy; kLoaded when one of them loaded. A file
// that loads only in part counts as failed when the other one loads whole;
// when neither loads whole, the main file's part is preferred to the
// copy's. A main file that loads whole but cannot be written counts as not
// loaded when the copy can be written and loads whole: every flush since
// the main file became read-only saved only the copy, so the copy holds
// the newest history. (When neither can be written, a flush replaces the
// main file.) Tells g_files how much of each file was taken in.
LoadResult load_either(Store& store, int32_t* major, int32_t* minor) {
  const char* main = g_files.main_path().c_str();
  const char* copy = g_files.copy_path().c_str();
  FileTakenIn main_in = FileTakenIn::kNotRead;
  FileTakenIn copy_in = FileTakenIn::kNotRead;
  const int32_t main_major = *major;
  const int32_t main_minor = *minor;
  load_history_file(major, minor, main, store, &main_in);
  if (main_in == FileTakenIn::kWhole) {
    if (writable(main) || !writable(copy)) {
      g_files.loaded(main_in, copy_in, false);
      return kLoaded;
    }
    int32_t copy_major = main_major;
    int32_t copy_minor = main_minor;
    const LoadResult r = load_history_file(&copy_major, &copy_minor, copy, store, &copy_in);
    if (copy_in == FileTakenIn::kWhole) {
      g_files.loaded(main_in, copy_in, true);
      *major = copy_major;
      *minor = copy_minor;
      return kLoaded;
    }
    // The copy's part replaced the main file's tree: load that again.
    if (r == kLoaded) {
      *major = main_major;
      *minor = main_minor;
      load_history_file(major, minor, main, store, &main_in);
      if (main_in != FileTakenIn::kWhole) {
        g_files.loaded(main_in, copy_in, true);
        *major = copy_major;
        *minor = copy_minor;
        return kLoaded;
      }
    }
    g_files.loaded(main_in, copy_in, false);
    return kLoaded;
  }
  int32_t copy_major = *major;
  int32_t copy_minor = *minor;
  const LoadResult r = load_history_file(&copy_major, &copy_minor, copy, store, &copy_in);
  const bool main_part = main_in == FileTakenIn::kInPart;
  if (copy_in == FileTakenIn::kWhole || !main_part) {
    g_files.loaded(main_in, copy_in, r == kLoaded);
    *major = copy_major;
    *minor = copy_minor;
    return r;
  }
  // Only parts: the main file's tree is in the store unless the copy's
  // part replaced it.
  bool copy_taken = false;
  if (copy_in == FileTakenIn::kInPart) {
    *major = main_major;
    *minor = main_minor;
    FileTakenIn again = FileTakenIn::kNotRead;
    if (load_history_file(major, minor, main, store, &again) != kLoaded) {
      *major = copy_major;
      *minor = copy_minor;
      copy_taken = true;
    }
  }
  g_files.loaded(main_in, copy_in, copy_taken);
  return kLoaded;
}

api::Result init_store(const char* path, uint32_t length) {
  create_store(&the_store());
  g_path_usable = take_path(path, length);
  g_files.start(g_history_path);
  Store* store = the_store();
  int32_t major = 0;
  int32_t minor = 0;
  if (store == nullptr) return api::kDefaultTreeBuilt;
  if (!g_path_usable || load_either(*store, &major, &minor) != kLoaded) {
    LockGuard guard(store->lock);
    api::build_default_tree(*store);
    return api::kDefaultTreeBuilt;
  }
  seed_record_uids(epoch_seconds());
  if (major == kFormatMajor && minor == kFormatMinor) return api::kOk;
  LockGuard guard(store->lock);
  return for_each_preorder(*store, store->root(), major, minor, &upgrade_record) == 0
             ? api::kOk
             : api::kUnexpected;
}

}  // namespace
}  // namespace th

extern "C" TH_API int32_t TH_CALL init(const char* path, uint32_t length) {
  try {
    return th::api::exported_result(th::init_store(path, length));
  } catch (...) {
    return th::api::exported_result(th::api::kDefaultTreeBuilt);
  }
}

extern "C" TH_API void TH_CALL uninit(void) { th::destroy_store(&th::the_store()); }

extern "C" TH_API int32_t TH_CALL flush_to_disk(void) {
  th::Store* store = th::the_store();
  using th::api::exported_result;
  if (store == nullptr || !th::g_path_usable) return exported_result(th::api::kNothingSaved);
  try {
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
