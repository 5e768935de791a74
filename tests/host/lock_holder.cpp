// Another process of a history, for the tests of its lock between
// processes (lock_between_processes.sh): the Linux build stands for a host
// of libtaskhistory.so, the Windows build, under Wine, for a host of the
// DLL; both are the library's own code. Usage:
//   th_lock_holder hold MAIN HELD RELEASE  takes the history's lock as a
//       writer (hold_for_writing), makes the file HELD, waits until the
//       file RELEASE exists, lets go; exits 0, or 3 when the lock was not
//       taken
//   th_lock_holder try MAIN                one attempt at the writer's
//       lock, without waiting: exits 0 taken, 1 busy, 2 unavailable
//   th_lock_holder flush-loop MAIN STOP    a session that adds and flushes
//       back to back until the file STOP exists; exits with the number of
//       flushes that did not give 0 (at most 100)
//   th_lock_holder flush-turns MAIN ROUNDS a session that adds and flushes
//       ROUNDS times, 30 ms apart, as a host's timer saves; exits with the number
//       of flushes that did not give 0, or 50 when another writer saved
//       more than kFairTurns times during one of them (the save counts in
//       the files' headers, read before and after each flush, tell)
// Exits 10 on wrong arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "historyfile/format.h"
#include "historyfile/history_lock.h"
#include "platform/platform.h"
#include "taskhistory.h"

namespace {

bool exists(const char* path) {
  th::FileStamp st;
  return th::file_system().stamp(path, &st) && st.exists;
}

bool make(const char* path) {
  std::unique_ptr<th::File> f = th::file_system().create_committed(path);
  return f != nullptr && f->close();
}

int start(const char* main) { return ::init(main, static_cast<uint32_t>(std::strlen(main))); }

// One more item below the root (from the 300th on, in the place of the
// oldest: a tree that stays small and quick to save), then a flush.
int32_t add_and_flush(uint32_t n) {
  const NodeId root = static_cast<NodeId>(::get_root_info(nullptr));
  if (n >= 300 && n < 1000000 && ::delete_item(::get_item_info(root, 0, nullptr)) != 0) {
    return -100;
  }
  static ItemInfo item;
  std::memset(&item, 0, sizeof item);
  const std::string url = "https://example.org/" + std::to_string(n);
  item.text1_len = static_cast<uint32_t>(url.size());
  std::memcpy(item.text1, url.data(), url.size());
  if (::add_item_to_category(root, &item) != 0) return -100;
  return ::flush_to_disk();
}

// The highest save count either file's header holds (0 for none).
uint64_t newest_count(const std::string& main) {
  uint64_t newest = 0;
  for (const std::string& path : {main, main + ".bak"}) {
    uint8_t head[th::kHeaderBlockSize];
    std::unique_ptr<th::File> f = th::file_system().open_for_reading(path.c_str());
    if (f != nullptr && f->read(head, sizeof head) == sizeof head) {
      const uint64_t c = th::save_count_of(head);
      if (c > newest) newest = c;
    }
  }
  return newest;
}

// Saves of another writer during one flush that waits its turn fairly:
// the one under way when it asked, one that took the lock a moment before
// it, and one that saved between its flush's end and the look after it.
constexpr uint64_t kFairTurns = 3;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 10;
  const std::string mode = argv[1];
  const char* main_path = argv[2];
  if (mode == "hold" && argc == 5) {
    std::unique_ptr<th::ProcessLock> held;
    if (th::hold_for_writing(main_path, &held) != th::LockTry::kTaken) return 3;
    if (!make(argv[3])) return 4;
    while (!exists(argv[4])) th::sleep_ms(5);
    return 0;
  }
  if (mode == "try" && argc == 3) {
    const std::string name = th::history_lock_name(main_path);
    std::unique_ptr<th::ProcessLock> held;
    switch (th::file_system().try_lock(name.c_str(), &held)) {
      case th::LockTry::kTaken: return 0;
      case th::LockTry::kBusy: return 1;
      case th::LockTry::kUnavailable: return 2;
    }
    return 10;
  }
  if (mode == "flush-loop" && argc == 4) {
    start(main_path);
    int failed = 0;
    uint32_t flushes = 0;
    // A bound of its own, so that a test whose other side failed ends.
    for (; flushes < 200000 && !exists(argv[3]); ++flushes) {
      if (add_and_flush(flushes) != 0 && failed < 100) ++failed;
    }
    ::uninit();
    std::printf("flush-loop: %u flushes, %d not 0\n", flushes, failed);
    return failed;
  }
  if (mode == "flush-turns" && argc == 4) {
    start(main_path);
    const int rounds = std::atoi(argv[3]);
    int failed = 0;
    uint64_t most_between = 0;
    for (int i = 0; i < rounds; ++i) {
      th::sleep_ms(30);
      const uint64_t before = newest_count(main_path);
      if (add_and_flush(static_cast<uint32_t>(1000000 + i)) != 0) ++failed;
      const uint64_t after = newest_count(main_path);
      // This flush wrote one count; the others are the other writer's.
      const uint64_t between = after > before + 1 ? after - before - 1 : 0;
      if (between > most_between) most_between = between;
    }
    ::uninit();
    std::printf(
        "flush-turns: %d flushes, %d not 0; at most %llu saves of another writer "
        "during one\n",
        rounds, failed, static_cast<unsigned long long>(most_between));
    if (failed == 0 && most_between > kFairTurns) return 50;
    return failed;
  }
  return 10;
}
