// flush_to_disk at 100,000 items against its floor, through the shared
// library as a host calls it: a plain program without Google Benchmark, so
// that the same rows can be measured for the Linux .so and for the 32-bit
// DLL under Wine.
//
//   taskhistory_flush_times [items] [folder] [larger] [both|reloaded]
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
//   - a flush after 100 items spread over the tree changed a counter (a
//     patch);
//   - the floor of that: 100 pieces of 400 bytes spread over two files,
//     with three commits a file, as a patched save makes them;
//   - what another thread of the host waits for during a flush: a full
//     flush and a patch, each once while a second thread calls
//     get_item_info in a loop (a UI drawing its lists) and once while it
//     calls update_item_info (a worker reporting progress); the longest
//     single call of that thread against the flush's own time; and, as a
//     reference, the reader's longest call while the floors write instead
//     of a flush.
// The same rounds run for the tree as a host's session leaves it
// (bench::start_live_session: adds interleaved with same-size updates and
// deletes, records scattered in memory). With `larger` (an item count,
// 0 for none), both trees of that size are measured too, in fewer rounds
// and without the full floor (which would hold the file's bytes beside the
// tree): the patch against its floor and against the patch of `items`, and
// the waits; with "reloaded" after it, only the reloaded tree of that size
// (building a live session of 1,000,000 items under Wine did not end
// within ten minutes). Prints the medians over the rounds with ratios and targets.
// Files go to `folder` ($TH_BENCH_DIR, else "bench-data"). The first tree
// is the saved history loaded back by init, or, with TH_LIVE set, the tree
// as the adds built it (records and nodes in the order of the adds).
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
using bench::median;

template <typename Fn>
double timed_ms(Fn&& fn) {
  const auto t0 = Clock::now();
  fn();
  return bench::seconds_between(t0, Clock::now()) * 1000.0;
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

void flush_or_fail() {
  if (flush_to_disk() != 0) fail("flush_to_disk failed");
}

// Makes the file at `to` hold the bytes of the file at `from`, a block at
// a time (a 32-bit process cannot hold a history of 1,000,000 items twice).
void copy_file(const std::string& from, const std::string& to) {
  std::FILE* in = std::fopen(from.c_str(), "rb");
  std::FILE* out = in != nullptr ? std::fopen(to.c_str(), "wb") : nullptr;
  bool ok = out != nullptr;
  std::vector<unsigned char> block(1 << 20);
  size_t got = 0;
  while (ok && (got = std::fread(block.data(), 1, block.size(), in)) > 0) {
    ok = std::fwrite(block.data(), 1, got, out) == got;
  }
  ok = ok && std::ferror(in) == 0;
  if (out != nullptr) ok = std::fclose(out) == 0 && ok;
  if (in != nullptr) std::fclose(in);
  if (!ok) fail("cannot copy " + from + " to " + to);
}

// The flushes another thread watched, round by round.
struct Waits {
  std::vector<double> longest, flush, calls;
  void add(const bench::FlushWait& w) {
    longest.push_back(w.longest_ms);
    flush.push_back(w.flush_ms);
    calls.push_back(static_cast<double>(w.calls));
  }
};

// The times of one tree, one entry a round.
struct Series {
  double file_mb = 0;
  std::vector<double> full, floor, empty, patch, patch_floor;
  Waits reader_full, reader_patch, worker_full, worker_patch;
  Waits reader_floor, reader_patch_floor;  // the reader's calls during the floors
};

// The two floor files and what the floors write over them.
struct FloorFiles {
  const th_test::Bytes* bytes;  // a full save's; null: no full floor
  std::string a, b;
  std::vector<uint64_t> offsets;  // of the patch floor's pieces
};

void write_full_floor(void* files) {
  const FloorFiles& f = *static_cast<const FloorFiles*>(files);
  if (!write_in_place(*f.bytes, f.a) || !write_in_place(*f.bytes, f.b)) fail("floor write failed");
}

void write_patch_floor(void* files) {
  const FloorFiles& f = *static_cast<const FloorFiles*>(files);
  if (!patch_in_place(f.a, f.offsets) || !patch_in_place(f.b, f.offsets)) {
    fail("floor patch failed");
  }
}

// Runs `rounds` rounds over the tree the store holds, whose history is at
// `history`; saved once first, so that both files exist. Without
// `full_floor` the in-place floor of a full flush is left out and the
// floor's files are copies made a block at a time.
Series measure(int rounds, const std::string& history, bool full_floor) {
  const int kEmptyRuns = 3;
  flush_or_fail();
  th_test::Bytes bytes;
  if (full_floor && !th_test::read_file(history, &bytes)) fail("cannot read " + history);
  FloorFiles files{full_floor ? &bytes : nullptr,
                   bench::data_path("floor-a.dat"),
                   bench::data_path("floor-b.dat"),
                   {}};
  for (const std::string& p : {files.a, files.b}) {
    // Both exist, as the history files do.
    if (!full_floor) {
      copy_file(history, p);
    } else if (!th_test::write_file(p, bytes)) {
      fail("cannot write " + p);
    }
  }
  const uint64_t size = bench::file_size(history);
  for (uint64_t i = 0; i < 100; ++i) files.offsets.push_back(4096 + i * ((size - 8192) / 100));
  const std::vector<std::pair<NodeId, uint32_t>> picked = bench::spread_items(100);
  const NodeId busiest = bench::busiest_category().category;

  Series s;
  s.file_mb = static_cast<double>(size) / 1e6;
  for (int round = 0; round < rounds; ++round) {
    bench::change_shape();
    s.full.push_back(timed_ms(flush_or_fail));
    if (full_floor) s.floor.push_back(timed_ms([&] { write_full_floor(&files); }));
    for (int i = 0; i < kEmptyRuns; ++i) s.empty.push_back(timed_ms(flush_or_fail));
    bench::tick(picked);
    s.patch.push_back(timed_ms(flush_or_fail));
    s.patch_floor.push_back(timed_ms([&] { write_patch_floor(&files); }));
    // The same two saves again, each while another thread calls.
    bench::change_shape();
    s.reader_full.add(bench::flush_watched(bench::Caller::kReader, busiest));
    bench::tick(picked);
    s.reader_patch.add(bench::flush_watched(bench::Caller::kReader, busiest));
    bench::change_shape();
    s.worker_full.add(bench::flush_watched(bench::Caller::kWorker, busiest));
    bench::tick(picked);
    s.worker_patch.add(bench::flush_watched(bench::Caller::kWorker, busiest));
    // The reader's calls with no flush, while the floors write instead.
    if (full_floor) {
      s.reader_floor.add(
          bench::watched(bench::Caller::kReader, busiest, &write_full_floor, &files));
    }
    s.reader_patch_floor.add(
        bench::watched(bench::Caller::kReader, busiest, &write_patch_floor, &files));
  }
  bench::remove_file(files.a);
  bench::remove_file(files.b);
  return s;
}

struct Row {
  std::string what;
  double ms;
  double reference_ms;
  std::string reference;
  double limit;  // of ms / reference_ms; 0: shown only
};

// The waits of another thread during the flushes of `s`, against those
// flushes; `tree` names the tree in the rows.
void add_wait_rows(const Series& s, const std::string& tree, std::vector<Row>* rows) {
  const struct {
    const char* what;
    const Waits& w;
    double limit;
  } waits[] = {
      {"get_item_info's longest wait, full flush", s.reader_full, 0.05},
      {"get_item_info's longest wait, 100-change patch", s.reader_patch, 0.2},
      {"update_item_info's longest wait, full flush", s.worker_full, 0.05},
      {"update_item_info's longest wait, 100-change patch", s.worker_patch, 0.2},
  };
  for (const auto& w : waits) {
    rows->push_back({std::string(w.what) + ", " + tree, median(w.w.longest), median(w.w.flush),
                     "that flush", w.limit});
  }
  // The same reader with no flush to wait for, as a reference.
  if (!s.reader_floor.longest.empty()) {
    rows->push_back({"  get_item_info's longest call, no flush, " + tree,
                     median(s.reader_floor.longest), median(s.reader_floor.flush),
                     "the full floor's writes", 0});
  }
  rows->push_back({"  get_item_info's longest call, no flush, " + tree,
                   median(s.reader_patch_floor.longest), median(s.reader_patch_floor.flush),
                   "the patch floor's writes", 0});
}

// How many calls the other thread made during the flushes of `s`.
void print_calls(const Series& s, const char* tree) {
  std::printf(
      "  %s: calls of the other thread during a flush (medians): get_item_info %.0f (full), "
      "%.0f (patch); update_item_info %.0f (full), %.0f (patch)\n",
      tree, median(s.reader_full.calls), median(s.reader_patch.calls), median(s.worker_full.calls),
      median(s.worker_patch.calls));
}

void print_rows(const std::vector<Row>& rows) {
  int width = 4;
  for (const Row& r : rows) width = std::max(width, static_cast<int>(r.what.size()));
  std::printf("%-*s %12s %12s  %-24s %8s  %-8s\n", width, "what", "library", "reference", "",
              "ratio", "target");
  for (const Row& r : rows) {
    const double ratio = r.ms / r.reference_ms;
    char limit[16] = "(shown)";
    if (r.limit > 0) std::snprintf(limit, sizeof limit, "<= %g", r.limit);
    const char* verdict = r.limit <= 0 ? "-" : ratio <= r.limit ? "PASS" : "MISS";
    std::printf("%-*s %9.3f ms %9.3f ms  %-24s %8.4f  %-8s %s\n", width, r.what.c_str(), r.ms,
                r.reference_ms, r.reference.c_str(), ratio, limit, verdict);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t items =
      argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : bench::kLarge;
#if defined(_WIN32)
  if (argc > 2) _putenv_s("TH_BENCH_DIR", argv[2]);
#else
  if (argc > 2) ::setenv("TH_BENCH_DIR", argv[2], 1);
#endif
  const uint32_t larger = argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 0;
  const std::string larger_trees = argc > 4 ? argv[4] : "both";
  const int kRounds = 9, kLargerRounds = 5;
  const bool adds_tree = std::getenv("TH_LIVE") != nullptr;

  const std::string& path = bench::saved_history(items);
  if (!adds_tree) bench::load_history(items);
  const Series loaded = measure(kRounds, path, true);
  uninit();
  // The live session's tree, each round over copies of its own file's bytes.
  const Series live = measure(kRounds, bench::start_live_session(items), true);
  uninit();

  const double full_ms = median(loaded.full);
  std::vector<Row> rows = {
      {"flush_to_disk, both files whole", full_ms, median(loaded.floor), "in-place floor", 1.2},
      {"flush_to_disk, nothing changed", median(loaded.empty), full_ms, "full flush", 0.01},
      {"flush_to_disk, 100 items' counters changed", median(loaded.patch), full_ms, "full flush",
       0.05},
      {"  same against its floor (3 commits a file)", median(loaded.patch),
       median(loaded.patch_floor), "patch floor", 2},
      {"flush_to_disk, live session, both whole", median(live.full), median(live.floor),
       "in-place floor", 1.3},
      {"flush_to_disk, live session, 100 changed", median(live.patch), median(live.patch_floor),
       "patch floor", 2},
  };
  add_wait_rows(loaded, "reloaded", &rows);
  add_wait_rows(live, "live session", &rows);
  std::printf("%u items, history file of %.1f MB (live session's %.1f MB); medians of %d rounds\n",
              items, loaded.file_mb, live.file_mb, kRounds);
  print_rows(rows);
  print_calls(loaded, "reloaded");
  print_calls(live, "live session");
  std::fflush(stdout);
  if (larger == 0) return 0;

  // The larger trees, each printed as soon as it is measured.
  const std::string small_patch = "patch at " + std::to_string(items);
  const auto print_larger = [&](const Series& big, const Series& small, const char* tree) {
    rows = {
        {std::string("flush_to_disk, 100 items' counters changed, ") + tree, median(big.patch),
         median(big.patch_floor), "patch floor", 2},
        {"  same against the patch of the smaller tree", median(big.patch), median(small.patch),
         small_patch, 1.5},
    };
    add_wait_rows(big, tree, &rows);
    std::printf("\n%u items, %s, history file of %.1f MB; medians of %d rounds\n", larger, tree,
                big.file_mb, kLargerRounds);
    print_rows(rows);
    print_calls(big, tree);
    std::fflush(stdout);
  };
  const std::string& larger_path = bench::saved_history(larger);
  if (!adds_tree) bench::load_history(larger);
  print_larger(measure(kLargerRounds, larger_path, false), loaded, "reloaded");
  uninit();
  if (larger_trees == "reloaded") return 0;
  print_larger(measure(kLargerRounds, bench::start_live_session(larger), false), live,
               "live session");
  uninit();
  return 0;
}
