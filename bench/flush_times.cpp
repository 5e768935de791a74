// flush_to_disk at 100,000 items against its floors, through the shared
// library as a host calls it: a plain program without Google Benchmark, so
// that the same rows can be measured for the Linux .so and for the 32-bit
// DLL under Wine.
//
//   taskhistory_flush_times [items] [folder] [larger,...] [both|reloaded]
//
// Builds the benchmark workload (the default tree and `items` items, 100,000
// unless given), saves it, and times in each of several rounds, so that a
// library figure and the figure it is compared with see the same load of
// the machine:
//   - a full flush (a category added and deleted again before it, so the
//     tree is the same but its shape changed);
//   - its floors, written with the calls the library's saves make (write,
//     ftruncate, fdatasync; on Windows WriteFile, SetEndOfFile,
//     FlushFileBuffers): F2, the same bytes written over both existing
//     files in place in 1 MiB writes, each cut to length and committed
//     once; and the six-commit floor, the same with the three commits a
//     save makes of each file (50 zero bytes, the rest, the header);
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
// deletes, records scattered in memory), whose build time is printed.
// With `larger` (item counts separated by commas, 0 for none), both trees
// of each size are measured too, in fewer rounds, with the growth of a
// full flush from the size before; with "reloaded" after them, only the
// reloaded trees of those sizes. A 32-bit process cannot hold a larger
// tree's bytes beside it: there the full floors write as many bytes from
// the file's first MiB over and over. Prints the medians over the rounds
// with ratios and targets. Files go to `folder` ($TH_BENCH_DIR, else
// "bench-data"). The first tree is the saved history loaded back by init,
// or, with TH_LIVE set, the tree as the adds built it (records and nodes
// in the order of the adds).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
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

// The bytes a full floor writes: those of the tree's history file, held
// in memory, or (`bytes` null, a tree too large to hold twice) as many
// bytes as that file has, its first MiB over and over.
struct FloorSource {
  const th_test::Bytes* bytes = nullptr;
  uint64_t size = 0;
  th_test::Bytes block;  // the file's first MiB, when bytes is null
  const unsigned char* at(uint64_t offset) const {
    return bytes != nullptr ? bytes->data() + offset : block.data() + offset % block.size();
  }
};

constexpr size_t kPiece = size_t{1} << 20;  // a floor's writes: 1 MiB, as a save's buffer

// An existing file opened for the floors, written with the calls the
// library's saves make: write, ftruncate and fdatasync (fsync where there
// is none) on POSIX; WriteFile, SetEndOfFile and FlushFileBuffers on
// Windows.
class FloorFile {
 public:
  explicit FloorFile(const std::string& path) {
#if defined(_WIN32)
    h_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ok_ = h_ != INVALID_HANDLE_VALUE;
#else
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ok_ = fd_ >= 0;
#endif
  }
  ~FloorFile() {
#if defined(_WIN32)
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
#else
    if (fd_ >= 0) ::close(fd_);
#endif
  }
  FloorFile(const FloorFile&) = delete;
  FloorFile& operator=(const FloorFile&) = delete;
  bool ok() const { return ok_; }
  // Writes n bytes at the position in pieces of at most 1 MiB.
  void write(const FloorSource& src, uint64_t from, uint64_t n) {
    for (uint64_t done = 0; ok_ && done < n;) {
      size_t piece = static_cast<size_t>(std::min<uint64_t>(kPiece, n - done));
      if (src.bytes == nullptr) {
        piece = std::min(piece,
                         src.block.size() - static_cast<size_t>((from + done) % src.block.size()));
      }
      ok_ = put(src.at(from + done), piece);
      done += piece;
    }
  }
  void write_zeros(size_t n) {
    static const unsigned char zeros[64] = {};
    ok_ = ok_ && put(zeros, n);
  }
  void rewind() {
#if defined(_WIN32)
    LARGE_INTEGER zero{};
    ok_ = ok_ && SetFilePointerEx(h_, zero, nullptr, FILE_BEGIN) != 0;
#else
    ok_ = ok_ && ::lseek(fd_, 0, SEEK_SET) == 0;
#endif
  }
  void cut(uint64_t length) {
#if defined(_WIN32)
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(length);
    LARGE_INTEGER zero{}, here{};
    ok_ = ok_ && SetFilePointerEx(h_, zero, &here, FILE_CURRENT) != 0 &&
          SetFilePointerEx(h_, to, nullptr, FILE_BEGIN) != 0 && SetEndOfFile(h_) != 0 &&
          SetFilePointerEx(h_, here, nullptr, FILE_BEGIN) != 0;
#else
    ok_ = ok_ && ::ftruncate(fd_, static_cast<off_t>(length)) == 0;
#endif
  }
  void commit() {
#if defined(_WIN32)
    ok_ = ok_ && FlushFileBuffers(h_) != 0;
#elif defined(__linux__)
    ok_ = ok_ && ::fdatasync(fd_) == 0;
#else
    ok_ = ok_ && ::fsync(fd_) == 0;
#endif
  }

 private:
  bool put(const void* p, size_t n) {
#if defined(_WIN32)
    DWORD w = 0;
    return WriteFile(h_, p, static_cast<DWORD>(n), &w, nullptr) != 0 && w == n;
#else
    return ::write(fd_, p, n) == static_cast<ssize_t>(n);
#endif
  }
#if defined(_WIN32)
  HANDLE h_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
  bool ok_ = false;
};

// F2's half: the bytes written over one existing file in place in 1 MiB
// writes, cut to their length and committed once.
bool write_in_place(const FloorSource& src, const std::string& path) {
  FloorFile f(path);
  f.write(src, 0, src.size);
  f.cut(src.size);
  f.commit();
  return f.ok();
}

// The same with the three commits a save makes of a file: 50 zero bytes
// where the header goes, committed; the rest in 1 MiB writes, cut and
// committed; the header over the zeros, committed.
bool write_in_place_committed(const FloorSource& src, const std::string& path) {
  const size_t head = 50;
  FloorFile f(path);
  f.write_zeros(head);
  f.commit();
  f.write(src, head, src.size - head);
  f.cut(src.size);
  f.commit();
  f.rewind();
  f.write(src, 0, head);
  f.commit();
  return f.ok();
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

// Reads up to `most` bytes of the start of the file into *out.
bool read_prefix(const std::string& path, size_t most, th_test::Bytes* out) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  out->clear();
  std::vector<unsigned char> block(1 << 20);
  size_t got = 0;
  while (out->size() < most &&
         (got = std::fread(block.data(), 1, std::min(block.size(), most - out->size()), in)) > 0) {
    out->insert(out->end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
  }
  const bool ok = std::ferror(in) == 0;
  std::fclose(in);
  return ok;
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
  std::vector<double> full, floor, floor6, empty, patch, patch_floor;
  Waits reader_full, reader_patch, worker_full, worker_patch;
  Waits reader_floor, reader_patch_floor;  // the reader's calls during the floors
};

// The two floor files and what the floors write over them.
struct FloorFiles {
  FloorSource source;  // the bytes of the full floors
  std::string a, b;
  std::vector<uint64_t> offsets;  // of the patch floor's pieces
};

// F2: both files.
void write_full_floor(void* files) {
  const FloorFiles& f = *static_cast<const FloorFiles*>(files);
  if (!write_in_place(f.source, f.a) || !write_in_place(f.source, f.b)) fail("floor write failed");
}

// The six-commit floor: both files, three commits each.
void write_committed_floor(void* files) {
  const FloorFiles& f = *static_cast<const FloorFiles*>(files);
  if (!write_in_place_committed(f.source, f.a) || !write_in_place_committed(f.source, f.b)) {
    fail("floor write failed");
  }
}

void write_patch_floor(void* files) {
  const FloorFiles& f = *static_cast<const FloorFiles*>(files);
  if (!patch_in_place(f.a, f.offsets) || !patch_in_place(f.b, f.offsets)) {
    fail("floor patch failed");
  }
}

// Runs `rounds` rounds over the tree the store holds, whose history is at
// `history`; saved once first, so that both files exist. With
// `hold_bytes` the full floors write the history file's bytes held in
// memory; without, as many bytes from its first MiB (a tree too large to
// hold beside its file's bytes), and the floor's files are copies made a
// block at a time.
Series measure(int rounds, const std::string& history, bool hold_bytes) {
  const int kEmptyRuns = 3;
  flush_or_fail();
  th_test::Bytes bytes;
  if (!read_prefix(history, hold_bytes ? SIZE_MAX : kPiece, &bytes)) {
    fail("cannot read " + history);
  }
  FloorFiles files{{}, bench::data_path("floor-a.dat"), bench::data_path("floor-b.dat"), {}};
  files.source.size = bench::file_size(history);
  if (hold_bytes) {
    files.source.bytes = &bytes;
  } else {
    files.source.block = bytes;
  }
  for (const std::string& p : {files.a, files.b}) {
    // Both exist, as the history files do.
    if (!hold_bytes) {
      copy_file(history, p);
    } else if (!th_test::write_file(p, bytes)) {
      fail("cannot write " + p);
    }
  }
  const uint64_t size = files.source.size;
  for (uint64_t i = 0; i < 100; ++i) files.offsets.push_back(4096 + i * ((size - 8192) / 100));
  const std::vector<std::pair<NodeId, uint32_t>> picked = bench::spread_items(100);
  const NodeId busiest = bench::busiest_category().category;

  Series s;
  s.file_mb = static_cast<double>(size) / 1e6;
  for (int round = 0; round < rounds; ++round) {
    bench::change_shape();
    s.full.push_back(timed_ms(flush_or_fail));
    s.floor.push_back(timed_ms([&] { write_full_floor(&files); }));
    s.floor6.push_back(timed_ms([&] { write_committed_floor(&files); }));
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
    s.reader_floor.add(bench::watched(bench::Caller::kReader, busiest, &write_full_floor, &files));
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

// The targets of a full flush against F2, by tree and size (0: shown
// only): the DLL against its floor written the same way through Windows'
// calls.
double full_target(bool live, uint32_t items) {
#if defined(_WIN32)
  if (items > 1000000) return 0;
  return live ? 1.6 : 1.4;
#else
  if (live) return items <= 1000000 ? 1.3 : 1.5;
  return items <= 100000 ? 1.2 : items <= 1000000 ? 1.15 : 0;
#endif
}

// The rows of a tree's full flushes: against F2 and against the
// six-commit floor.
void add_full_rows(const Series& s, bool live, uint32_t items, std::vector<Row>* rows) {
  const std::string tree = live ? "live session" : "reloaded";
  rows->push_back({"flush_to_disk, both files whole, " + tree, median(s.full), median(s.floor),
                   "F2 (1 commit a file)", full_target(live, items)});
  rows->push_back({"  same against the six-commit floor", median(s.full), median(s.floor6),
                   "6-commit floor", 0});
}

// Parses "1000000,3000000" (or one count, or 0 for none).
std::vector<uint32_t> counts(const char* text) {
  std::vector<uint32_t> out;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(p, &end, 10);
    if (end == p) break;
    if (n > 0) out.push_back(static_cast<uint32_t>(n));
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

// Builds the live session of `items` items and prints how long that took.
const std::string& timed_live_session(uint32_t items) {
  const auto t0 = Clock::now();
  const std::string& path = bench::start_live_session(items);
  std::printf("building the live session of %u items (adds, updates, deletes): %.2f s\n", items,
              bench::seconds_between(t0, Clock::now()));
  std::fflush(stdout);
  return path;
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
  const std::vector<uint32_t> larger = counts(argc > 3 ? argv[3] : "0");
  const std::string larger_trees = argc > 4 ? argv[4] : "both";
  const int kRounds = 9, kLargerRounds = 5;
  const bool adds_tree = std::getenv("TH_LIVE") != nullptr;
  // A 64-bit process holds even the largest tree's bytes beside it.
  const bool hold_large = sizeof(void*) >= 8;

  const std::string& path = bench::saved_history(items);
  if (!adds_tree) bench::load_history(items);
  const Series loaded = measure(kRounds, path, true);
  uninit();
  // The live session's tree, each round over copies of its own file's bytes.
  const Series live = measure(kRounds, timed_live_session(items), true);
  uninit();

  const double full_ms = median(loaded.full);
  std::vector<Row> rows;
  add_full_rows(loaded, false, items, &rows);
  rows.push_back(
      {"flush_to_disk, nothing changed", median(loaded.empty), full_ms, "full flush", 0.01});
  rows.push_back({"flush_to_disk, 100 items' counters changed", median(loaded.patch), full_ms,
                  "full flush", 0.05});
  rows.push_back({"  same against its floor (3 commits a file)", median(loaded.patch),
                  median(loaded.patch_floor), "patch floor", 2});
  add_full_rows(live, true, items, &rows);
  rows.push_back({"flush_to_disk, live session, 100 changed", median(live.patch),
                  median(live.patch_floor), "patch floor", 2});
  add_wait_rows(loaded, "reloaded", &rows);
  add_wait_rows(live, "live session", &rows);
  std::printf("%u items, history file of %.1f MB (live session's %.1f MB); medians of %d rounds\n",
              items, loaded.file_mb, live.file_mb, kRounds);
  print_rows(rows);
  print_calls(loaded, "reloaded");
  print_calls(live, "live session");
  std::fflush(stdout);

  // The larger trees, each printed as soon as it is measured; a full
  // flush's growth from one size to the next, per tenfold size.
  const std::string small_patch = "patch at " + std::to_string(items);
  double last_full[2] = {median(loaded.full), median(live.full)};
  uint32_t last_items = items;
  const auto print_larger = [&](const Series& big, const Series& small, bool is_live, uint32_t n) {
    const char* tree = is_live ? "live session" : "reloaded";
    rows.clear();
    add_full_rows(big, is_live, n, &rows);
    rows.push_back({std::string("flush_to_disk, 100 items' counters changed, ") + tree,
                    median(big.patch), median(big.patch_floor), "patch floor", 2});
    rows.push_back({"  same against the patch of the smaller tree", median(big.patch),
                    median(small.patch), small_patch, 1.5});
    add_wait_rows(big, tree, &rows);
    std::printf("\n%u items, %s, history file of %.1f MB; medians of %d rounds%s\n", n, tree,
                big.file_mb, kLargerRounds,
                hold_large ? "" : " (the full floors write the file's first MiB over and over)");
    print_rows(rows);
    print_calls(big, tree);
    const double grown = median(big.full) / last_full[is_live];
    const double decade = std::pow(grown, 1.0 / std::log10(static_cast<double>(n) / last_items));
    std::printf("  full flush %u -> %u items: %.2fx, %.2fx per tenfold size (target <= 11x: %s)\n",
                last_items, n, grown, decade, decade <= 11 ? "PASS" : "MISS");
    last_full[is_live] = median(big.full);
    std::fflush(stdout);
  };
  for (uint32_t n : larger) {
    const std::string& larger_path = bench::saved_history(n);
    if (!adds_tree) bench::load_history(n);
    print_larger(measure(kLargerRounds, larger_path, hold_large), loaded, false, n);
    uninit();
    if (larger_trees != "reloaded") {
      print_larger(measure(kLargerRounds, timed_live_session(n), hold_large), live, true, n);
      uninit();
    }
    last_items = n;
  }
  return 0;
}
