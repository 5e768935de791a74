// The library's lifecycle: init, uninit, flush_to_disk and get_version,
// with the path of the history file and what the library knows about the
// state of its two files.
//
// Save order: the file that holds the latest complete history on disk is
// written last, so that a crash during a flush leaves either the history
// from before the flush (in the file written last) or the new one (in the
// file written first, once it is complete). The library tracks whether the
// ".bak" copy holds that latest history: init learns it by comparing the
// copy with the main file it loaded (a copy identical to it passes the same
// check), or by loading the copy itself; every flush updates it. When the
// copy is known to hold it, the main file is written first; otherwise the
// copy is. When the first file's save fails after the file was opened,
// that file is damaged and the second one is left untouched (-3). When the
// first file cannot be opened at all it is unchanged, and the second one is
// still written.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "historyfile/format.h"
#include "historyfile/load.h"
#include "historyfile/save.h"
#include "historyfile/upgrade.h"
#include "historyfile/walk.h"
#include "platform/platform.h"
#include "records/record.h"
#include "records/uid.h"
#include "tree/store.h"
#include "taskhistory.h"

namespace th {
namespace {

constexpr size_t kPathCapacity = 1024;
constexpr size_t kCopyNameCapacity = kPathCapacity + 4;  // ".bak"

// The path given to init, zero-filled behind it; empty when init was given
// none that names a file.
char g_history_path[kPathCapacity];
// init was given a path that names a file.
bool g_path_usable = false;
// The ".bak" copy is known to hold the latest complete history on disk.
bool g_copy_complete = false;

// How much of each file init took in (FileTakenIn, load.h). A file that
// exists, has content and was not loaded whole is to be kept aside before
// the first save over it. init sets both; flushes only read them.
struct FilesTakenIn {
  FileTakenIn main = FileTakenIn::kNotRead;
  FileTakenIn copy = FileTakenIn::kNotRead;
};
FilesTakenIn g_taken_in;

// Copies the path into g_history_path when it names a file: a length of at
// most 1024 whose text (up to the first zero byte) is 1 to 1023 bytes.
bool take_path(const char* path, uint32_t length) {
  std::memset(g_history_path, 0, sizeof g_history_path);
  if (path == nullptr || length == 0 || length > kPathCapacity) return false;
  char copy[kPathCapacity] = {};
  std::memcpy(copy, path, length);
  const void* end = std::memchr(copy, 0, kPathCapacity);
  if (end == nullptr || end == copy) return false;  // over 1023 bytes, or empty
  std::memcpy(g_history_path, copy, kPathCapacity);
  return true;
}

void copy_name(char out[kCopyNameCapacity]) {
  std::snprintf(out, kCopyNameCapacity, "%s.bak", g_history_path);
}

// True when both files can be opened for reading and hold the same bytes.
bool same_contents(const char* a, const char* b) {
  std::unique_ptr<File> fa = file_system().open_for_reading(a);
  std::unique_ptr<File> fb = file_system().open_for_reading(b);
  uint64_t size_a = 0;
  uint64_t size_b = 0;
  if (fa == nullptr || fb == nullptr || !fa->size(&size_a) || !fb->size(&size_b)) return false;
  if (size_a != size_b) return false;
  static constexpr size_t kChunk = 64 * 1024;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[2 * kChunk]);
  if (buf == nullptr) return false;
  for (uint64_t left = size_a; left > 0;) {
    const size_t n = left < kChunk ? static_cast<size_t>(left) : kChunk;
    if (fa->read(buf.get(), n) != n || fb->read(buf.get() + kChunk, n) != n) return false;
    if (std::memcmp(buf.get(), buf.get() + kChunk, n) != 0) return false;
    left -= n;
  }
  return true;
}

// Loads the main file, else the copy; 0 when one of them loaded. A file
// that loads only in part counts as failed when the other one loads whole;
// when neither loads whole, the main file's part is preferred to the
// copy's. Learns whether the copy holds the history that was loaded: it is
// the copy that loaded, or it is identical to the main file that did (and
// so passes the same check).
int32_t load_either(Store& store, int32_t* major, int32_t* minor) {
  char copy[kCopyNameCapacity];
  copy_name(copy);
  FilesTakenIn& in = g_taken_in;
  const int32_t main_major = *major;
  const int32_t main_minor = *minor;
  load_history_file(major, minor, g_history_path, store, &in.main);
  if (in.main == FileTakenIn::kWhole) {
    g_copy_complete = same_contents(g_history_path, copy);
    return 0;
  }
  int32_t copy_major = *major;
  int32_t copy_minor = *minor;
  const int32_t r = load_history_file(&copy_major, &copy_minor, copy, store, &in.copy);
  const bool main_part = in.main == FileTakenIn::kInPart;
  if (in.copy == FileTakenIn::kWhole || !main_part) {
    *major = copy_major;
    *minor = copy_minor;
    g_copy_complete = r == 0;
    return r;
  }
  // Only parts: the main file's tree is in the store unless the copy's
  // part replaced it.
  if (in.copy == FileTakenIn::kInPart) {
    *major = main_major;
    *minor = main_minor;
    FileTakenIn again = FileTakenIn::kNotRead;
    if (load_history_file(major, minor, g_history_path, store, &again) != 0) {
      *major = copy_major;
      *minor = copy_minor;
      g_copy_complete = true;
      return 0;
    }
  }
  g_copy_complete = same_contents(g_history_path, copy);
  return 0;
}

int32_t init_store(const char* path, uint32_t length) {
  create_store(&the_store());
  g_copy_complete = false;
  g_taken_in = FilesTakenIn{};
  g_path_usable = take_path(path, length);
  Store* store = the_store();
  int32_t major = 0;
  int32_t minor = 0;
  if (!g_path_usable || store == nullptr || load_either(*store, &major, &minor) != 0) {
    create_default_content();
    return -4;
  }
  seed_record_uids(epoch_seconds());
  if (major == kFormatMajor && minor == kFormatMinor) return 0;
  LockGuard guard(store->lock);
  return for_each_preorder(*store, store->root(), major, minor, &upgrade_record);
}

// Saves one file; *opened tells whether it was touched.
bool save_one(Store& store, const char* path, bool* opened) {
  return save_history_file(kFormatMajor, kFormatMinor, path, store, opened) == 0;
}

// Saves `first`, then `second` as the save order rules say; records the
// copy's state. Caller holds the store's lock.
int32_t save_pair(Store& store, const char* first, const char* second, bool copy_first) {
  bool opened = false;
  const bool first_ok = save_one(store, first, &opened);
  if (copy_first) g_copy_complete = first_ok;
  if (!first_ok && opened) return -3;
  const bool second_ok = save_one(store, second, nullptr);
  if (!copy_first) g_copy_complete = second_ok;
  return first_ok || second_ok ? 0 : -3;
}

// Both saves run under one hold of the store's lock, so that the two files hold
// the same tree (and a copy identical to the main file is current).
int32_t flush_store(Store& store) {
  LockGuard guard(store.lock);
  char copy[kCopyNameCapacity];
  copy_name(copy);
  if (g_copy_complete) return save_pair(store, g_history_path, copy, false);
  return save_pair(store, copy, g_history_path, true);
}

}  // namespace
}  // namespace th

extern "C" TH_API int32_t TH_CALL init(const char* path, uint32_t length) {
  try {
    return th::init_store(path, length);
  } catch (...) {
    return -4;
  }
}

extern "C" TH_API void TH_CALL uninit(void) { th::destroy_store(&th::the_store()); }

extern "C" TH_API int32_t TH_CALL flush_to_disk(void) {
  th::Store* store = th::the_store();
  if (store == nullptr || !th::g_path_usable) return -3;
  try {
    return th::flush_store(*store);
  } catch (...) {
    return -3;
  }
}

extern "C" TH_API void TH_CALL get_version(uint32_t* major, uint32_t* minor, uint32_t* build) {
  if (major != nullptr) *major = th::kFormatMajor;
  if (minor != nullptr) *minor = th::kFormatMinor;
  if (build != nullptr) *build = th::kBuildNumber;
}
