// flush_to_disk at 100,000 items against its floor, through the shared
// library as a host calls it: a plain program without Google Benchmark, so
// that the same rows can be measured for the Linux .so and for the 32-bit
// DLL under Wine.
//
//   taskhistory_flush_times [items] [folder]
//
// Builds the benchmark workload (the default tree and `items` items, 100,000
// unless given), saves it, and times in each of several rounds, so that a
// library figure and the figure it is compared with see the same load of
// the machine:
//   - a full flush (a category added and deleted again before it, so the
//     tree is the same but its shape changed);
//   - the floor of that: the same bytes written over two existing files in
//     place, one commit each;
//   - flushes with nothing changed since the last one;
//   - a flush after 100 items spread over the tree changed a counter;
//   - the floor of that: 100 pieces of 400 bytes spread over two files,
//     with three commits a file, as a patched save makes them.
// Then the same full flush and its in-place floor for the tree as a host's
// session leaves it (bench::start_live_session: adds interleaved with
// same-size updates and deletes, records scattered in memory), in rounds
// of their own.
// Prints the medians over the rounds with ratios and targets. Files go to
// `folder` ($TH_BENCH_DIR, else "bench-data"). The tree is the saved
// history loaded back by init, or, with TH_LIVE set, the tree as the adds
// built it (records and nodes in the order of the adds, as in a live
// session).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "file_bytes.h"
#include "taskhistory.h"
#include "workload.h"

namespace {

using bench::Clock;
using bench::fail;

template <typename Fn>
double timed_ms(Fn&& fn) {
  const auto t0 = Clock::now();
  fn();
  return bench::seconds_between(t0, Clock::now()) * 1000.0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Commits what fflush handed to the OS to the disk, with the call the
// library's saves commit with: fdatasync on Linux (it skips the times, as a
// commit of data needs), fsync elsewhere, _commit on Windows.
bool commit(std::FILE* f) {
#if defined(_WIN32)
  return _commit(_fileno(f)) == 0;
#elif defined(__linux__)
  return ::fdatasync(::fileno(f)) == 0;
#else
  return ::fsync(::fileno(f)) == 0;
#endif
}

bool cut(std::FILE* f, uint64_t length) {
#if defined(_WIN32)
  return _chsize_s(_fileno(f), static_cast<__int64>(length)) == 0;
#else
  return ::ftruncate(::fileno(f), static_cast<off_t>(length)) == 0;
#endif
}

// The floor of an in-place save of one file: its bytes written over it
// with one fwrite, then flushed, cut and committed once.
bool write_in_place(const th_test::Bytes& bytes, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = std::fflush(f) == 0 && ok;
  ok = cut(f, bytes.size()) && ok;
  ok = commit(f) && ok;
  return std::fclose(f) == 0 && ok;
}

// The floor of a patched save of one file: 50 bytes at its start, then
// 400 bytes at each offset, then 50 bytes at its start again, with a
// commit after each of the three steps.
bool patch_in_place(const std::string& path, const std::vector<uint64_t>& offsets) {
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  if (f == nullptr) return false;
  static const std::vector<unsigned char> piece(400, 0x5a);
  const auto put = [&](uint64_t at, size_t n) {
#if defined(_WIN32)
    const bool sought = _fseeki64(f, static_cast<__int64>(at), SEEK_SET) == 0;
#else
    const bool sought = ::fseeko(f, static_cast<off_t>(at), SEEK_SET) == 0;
#endif
    return sought && std::fwrite(piece.data(), 1, n, f) == n;
  };
  const auto commit_now = [&] { return std::fflush(f) == 0 && commit(f); };
  bool ok = put(0, 50) && commit_now();
  for (uint64_t at : offsets) ok = ok && put(at, piece.size());
  ok = ok && commit_now() && put(0, 50) && commit_now();
  return std::fclose(f) == 0 && ok;
}

// A category added and deleted again: the same tree, but a change of its
// shape, so the next flush saves both files whole.
void change_shape() {
  std::unique_ptr<CategoryInfo> c(new CategoryInfo());
  c->name_len = 1;
  c->name[0] = 'x';
  if (add_category_to_category(get_root_info(nullptr), c.get()) != 0 ||
      delete_category(c->id) != 0) {
    fail("cannot change the tree's shape");
  }
}

void flush_or_fail() {
  if (flush_to_disk() != 0) fail("flush_to_disk failed");
}

struct Row {
  const char* what;
  double ms;
  double reference_ms;
  const char* reference;
  double limit;  // of ms / reference_ms; 0: shown only
};

}  // namespace

int main(int argc, char** argv) {
  const uint32_t items =
      argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : bench::kLarge;
#if defined(_WIN32)
  if (argc > 2) _putenv_s("TH_BENCH_DIR", argv[2]);
#else
  if (argc > 2) ::setenv("TH_BENCH_DIR", argv[2], 1);
#endif
  const int kRounds = 9, kEmptyRuns = 3;

  const std::string& path = bench::saved_history(items);
  th_test::Bytes bytes;
  if (!th_test::read_file(path, &bytes)) fail("cannot read " + path);
  const std::string a = bench::data_path("floor-a.dat");
  const std::string b = bench::data_path("floor-b.dat");
  for (const std::string& p : {a, b}) {
    // Both exist, as the history files do.
    if (!th_test::write_file(p, bytes)) fail("cannot write " + p);
  }
  std::vector<uint64_t> offsets;
  for (uint64_t i = 0; i < 100; ++i) offsets.push_back(4096 + i * ((bytes.size() - 8192) / 100));

  if (std::getenv("TH_LIVE") == nullptr) bench::load_history(items);
  flush_or_fail();
  std::vector<std::pair<NodeId, uint32_t>> all;
  for (const bench::ItemCount& c : bench::item_counts()) {
    for (uint32_t k = 0; k < c.items; ++k) all.push_back({c.category, k});
  }
  if (all.size() < 100) fail("fewer than 100 items to change");
  std::unique_ptr<ItemInfo> item(new ItemInfo);

  std::vector<double> full, floor, empty, ticked, patch_floor;
  for (int round = 0; round < kRounds; ++round) {
    change_shape();
    full.push_back(timed_ms(flush_or_fail));
    floor.push_back(timed_ms([&] {
      if (!write_in_place(bytes, a) || !write_in_place(bytes, b)) fail("floor write failed");
    }));
    for (int i = 0; i < kEmptyRuns; ++i) empty.push_back(timed_ms(flush_or_fail));
    for (size_t k = 0; k < 100; ++k) {
      const auto& [cat, index] = all[k * (all.size() / 100)];
      if (get_item_info(cat, index, item.get()) != 0) fail("no item to change");
      item->value2 += 1;
      if (update_item_info(item.get()) != 0) fail("update failed");
    }
    ticked.push_back(timed_ms(flush_or_fail));
    patch_floor.push_back(timed_ms([&] {
      if (!patch_in_place(a, offsets) || !patch_in_place(b, offsets)) fail("floor patch failed");
    }));
  }
  uninit();

  // The live session's tree, saved once so that both of its files exist,
  // and the floor over copies of its bytes.
  const std::string& live_path = bench::start_live_session(items);
  flush_or_fail();
  th_test::Bytes live_bytes;
  if (!th_test::read_file(live_path, &live_bytes)) fail("cannot read " + live_path);
  for (const std::string& p : {a, b}) {
    if (!write_in_place(live_bytes, p)) fail("cannot write " + p);
  }
  std::vector<double> live, live_floor;
  for (int round = 0; round < kRounds; ++round) {
    change_shape();
    live.push_back(timed_ms(flush_or_fail));
    live_floor.push_back(timed_ms([&] {
      if (!write_in_place(live_bytes, a) || !write_in_place(live_bytes, b)) {
        fail("floor write failed");
      }
    }));
  }
  uninit();
  bench::remove_file(a);
  bench::remove_file(b);

  const double full_ms = median(full);
  const Row rows[] = {
      {"flush_to_disk, both files whole", full_ms, median(floor), "in-place floor", 1.2},
      {"flush_to_disk, nothing changed", median(empty), full_ms, "full flush", 0.01},
      {"flush_to_disk, 100 items' counters changed", median(ticked), full_ms, "full flush", 0.05},
      {"  same against its floor (3 commits a file)", median(ticked), median(patch_floor),
       "patch floor", 0},
      {"flush_to_disk, live session, both whole", median(live), median(live_floor),
       "in-place floor", 1.3},
  };
  std::printf("%u items, history file of %.1f MB (live session's %.1f MB); medians of %d rounds\n",
              items, static_cast<double>(bytes.size()) / 1e6,
              static_cast<double>(live_bytes.size()) / 1e6, kRounds);
  std::printf("%-44s %12s %12s  %-16s %8s  %-8s\n", "what", "library", "reference", "", "ratio",
              "target");
  for (const Row& r : rows) {
    const double ratio = r.ms / r.reference_ms;
    char limit[16] = "(shown)";
    if (r.limit > 0) std::snprintf(limit, sizeof limit, "<= %g", r.limit);
    const char* verdict = r.limit <= 0 ? "-" : ratio <= r.limit ? "PASS" : "MISS";
    std::printf("%-44s %9.3f ms %9.3f ms  %-16s %8.4f  %-8s %s\n", r.what, r.ms, r.reference_ms,
                r.reference, ratio, limit, verdict);
  }
  return 0;
}
