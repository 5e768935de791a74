// Saving and loading the whole history: flush_to_disk and init against
// their floors and against SQLite, and one change made durable.
//
// Every timing is taken by hand around the measured call only (the
// benchmarks use manual time); building the tree, unloading it and
// removing files happen outside. Files live in data_dir() on the disk
// under test; reads come from the page cache (the file was just written),
// for the library, its floor and SQLite alike.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "file_bytes.h"
#include "floors.h"
#include "historyfile/format.h"
#include "historyfile/load.h"
#include "hostile_files.h"
#include "sqlite_store.h"
#include "tree/store.h"
#include "workload.h"

namespace bench {
namespace {

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!th_test::read_file(path, &bytes)) fail("cannot read " + path);
  return bytes;
}

template <typename Fn>
double timed(Fn&& fn) {
  const auto t0 = Clock::now();
  fn();
  return seconds_between(t0, Clock::now());
}

void set_file_counters(benchmark::State& state, const std::string& path) {
  state.counters["file_bytes"] = static_cast<double>(file_size(path));
}

// ---- flush_to_disk -----------------------------------------------------

void BM_Flush(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  load_history(n);
  for (auto _ : state) {
    change_shape();
    int32_t r = 0;
    state.SetIterationTime(timed([&] { r = flush_to_disk(); }));
    if (r != 0) fail("flush_to_disk failed");
  }
  set_file_counters(state, saved_history(n));
}

// The same tree as a host's session holds it (start_live_session): records
// scattered in memory in the order the session made them. Saved once
// before the timed flushes, so that both files exist as in BM_Flush.
void BM_FlushLive(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const std::string& path = start_live_session(n);
  if (flush_to_disk() != 0) fail("flush_to_disk failed");
  for (auto _ : state) {
    change_shape();
    int32_t r = 0;
    state.SetIterationTime(timed([&] { r = flush_to_disk(); }));
    if (r != 0) fail("flush_to_disk failed");
  }
  set_file_counters(state, path);
}

// A flush after one that saved both files, with nothing changed since.
void BM_FlushUnchanged(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  load_history(n);
  if (flush_to_disk() != 0) fail("flush_to_disk failed");
  for (auto _ : state) {
    int32_t r = 0;
    state.SetIterationTime(timed([&] { r = flush_to_disk(); }));
    if (r != 0) fail("flush_to_disk failed");
  }
}

// A flush after 100 items spread over the tree changed a counter (value2),
// as running downloads do: every record keeps its size.
void BM_FlushHundredTicked(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  load_history(n);
  if (flush_to_disk() != 0) fail("flush_to_disk failed");
  const std::vector<std::pair<NodeId, uint32_t>> picked = spread_items(100);
  for (auto _ : state) {
    tick(picked);
    int32_t r = 0;
    state.SetIterationTime(timed([&] { r = flush_to_disk(); }));
    if (r != 0) fail("flush_to_disk failed");
  }
}

// What another thread waits for during a flush (flush_watched): in each
// iteration a full flush and a patch of 100 same-size changes while a
// second thread calls get_item_info in a loop, and a full flush while it
// calls update_item_info; the tree of range(0) items, reloaded by init
// (range(1) 0) or as a live session holds it (1). The time is the full
// flush's; the counters are the medians of the iterations: each flush's
// time and the other thread's longest single call during it.
void BM_FlushWaits(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  if (state.range(1) == 0) {
    load_history(n);
  } else {
    start_live_session(n);
  }
  if (flush_to_disk() != 0) fail("flush_to_disk failed");
  const std::vector<std::pair<NodeId, uint32_t>> picked = spread_items(100);
  const NodeId busiest = busiest_category().category;
  std::vector<double> full, full_wait, patch, patch_wait, update_flush, update_wait;
  for (auto _ : state) {
    change_shape();
    const FlushWait f = flush_watched(Caller::kReader, busiest);
    state.SetIterationTime(f.flush_ms / 1000.0);
    tick(picked);
    const FlushWait p = flush_watched(Caller::kReader, busiest);
    change_shape();
    const FlushWait u = flush_watched(Caller::kWorker, busiest);
    full.push_back(f.flush_ms);
    full_wait.push_back(f.longest_ms);
    patch.push_back(p.flush_ms);
    patch_wait.push_back(p.longest_ms);
    update_flush.push_back(u.flush_ms);
    update_wait.push_back(u.longest_ms);
  }
  state.counters["full_ms"] = median(full);
  state.counters["full_wait_ms"] = median(full_wait);
  state.counters["patch_ms"] = median(patch);
  state.counters["patch_wait_ms"] = median(patch_wait);
  state.counters["update_flush_ms"] = median(update_flush);
  state.counters["update_wait_ms"] = median(update_wait);
}

// Writes the saved history's bytes over two files of its own with `write`
// each iteration: the floors of a full flush.
void run_flush_floor(benchmark::State& state,
                     bool (*write)(const std::vector<uint8_t>&, const std::string&,
                                   const std::string&),
                     const std::string& history) {
  const std::vector<uint8_t> bytes = file_bytes(history);
  const std::string a = data_path("floor-a.dat");
  const std::string b = data_path("floor-b.dat");
  write_two_files(bytes, a, b);  // both exist from here on, as the history files do
  for (auto _ : state) {
    bool ok = false;
    state.SetIterationTime(timed([&] { ok = write(bytes, a, b); }));
    if (!ok) fail("floor write failed");
  }
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}

const std::string& saved_of(const benchmark::State& state) {
  return saved_history(static_cast<uint32_t>(state.range(0)));
}

void BM_FlushFloor(benchmark::State& state) {
  run_flush_floor(state, &write_two_files, saved_of(state));
}

// The floor of an in-place save: the same bytes written over both files
// without truncation, one commit each.
void BM_FlushFloorInPlace(benchmark::State& state) {
  run_flush_floor(state, &write_two_files_in_place, saved_of(state));
}

// The same floor for the live session's file (its bytes differ from the
// reloaded tree's: other ids, other places of the items).
void BM_FlushLiveFloorInPlace(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  static std::map<uint32_t, std::string> saved;
  std::string& path = saved[n];
  if (path.empty()) {
    path = start_live_session(n);
    if (flush_to_disk() != 0) fail("flush_to_disk failed");
    uninit();
  }
  run_flush_floor(state, &write_two_files_in_place, path);
}

// The floor with the save's three commits per file.
void BM_FlushFloorCommitted(benchmark::State& state) {
  run_flush_floor(state, &write_two_files_committed, saved_of(state));
}

// The floor of a patched save of 100 records: 400 bytes at 100 places
// spread evenly over both files, with the three commits a file.
void BM_FlushFloorPatched(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> bytes = file_bytes(saved_history(n));
  const std::string a = data_path("floor-a.dat");
  const std::string b = data_path("floor-b.dat");
  write_two_files(bytes, a, b);
  std::vector<uint64_t> offsets;
  for (uint64_t i = 0; i < 100; ++i) offsets.push_back(4096 + i * ((bytes.size() - 8192) / 100));
  for (auto _ : state) {
    bool ok = false;
    state.SetIterationTime(timed([&] { ok = patch_two_files(a, b, offsets, 400); }));
    if (!ok) fail("floor write failed");
  }
}

// ---- init --------------------------------------------------------------

void BM_Init(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const std::string& path = saved_history(n);
  for (auto _ : state) {
    uninit();
    int32_t r = 0;
    state.SetIterationTime(
        timed([&] { r = init(path.c_str(), static_cast<uint32_t>(path.size() + 1)); }));
    if (r != 0) fail("init did not load the history");
  }
  set_file_counters(state, path);
}

// The loading pass alone, into a store of its own: init without the
// library's other steps.
void BM_LoadHistoryFile(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const std::string& path = saved_history(n);
  uninit();
  for (auto _ : state) {
    std::unique_ptr<th::Store> store(new th::Store);
    int32_t major = 0, minor = 0, r = 0;
    state.SetIterationTime(
        timed([&] { r = th::load_history_file(&major, &minor, path.c_str(), *store); }));
    if (r != 0) fail("load_history_file failed");
  }
  set_file_counters(state, path);
}

void BM_InitFloor(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const std::string& path = saved_history(n);
  const std::vector<uint8_t> bytes = file_bytes(path);
  th::HeaderFields header;
  th::parse_header_block(bytes.data(), &header);
  for (auto _ : state) {
    int32_t check = 0;
    state.SetIterationTime(timed([&] { check = read_and_check(path); }));
    if (check < 0 || static_cast<uint32_t>(check) != header.check) {
      fail("the floor's check value differs from the file's");
    }
  }
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}

// The floor of a load that keeps every record in a block of its own: what
// the memory of the records costs on this machine comes on top.
void BM_InitFloorKeeping(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const std::string& path = saved_history(n);
  uninit();
  for (auto _ : state) {
    std::vector<void*> kept;
    kept.reserve(n + 16);
    state.SetIterationTime(timed([&] { read_check_and_keep(path, &kept); }));
    for (void* p : kept) std::free(p);
    if (kept.size() < n) fail("the floor kept too few records");
  }
}

// ---- hostile files -------------------------------------------------------

// A file of range(1) MB built to hit a slow path (th_test::Hostile
// range(0)), written once per run; init of it is timed. The plain shape is
// the reference of the same size.
const std::string& hostile_history(th_test::Hostile shape, uint32_t mb) {
  static std::map<std::pair<int, uint32_t>, std::string> made;
  std::string& path = made[{static_cast<int>(shape), mb}];
  if (!path.empty()) return path;
  path = data_path("hostile-" + std::to_string(static_cast<int>(shape)) + "-" + std::to_string(mb) +
                   "mb.dat");
  const th_test::Bytes bytes =
      th_test::hostile_file(shape, th_test::blocks_for_size(uint64_t{mb} << 20));
  if (!th_test::write_file(path, bytes)) fail("cannot write " + path);
  std::remove((path + ".bak").c_str());
  return path;
}

void BM_InitHostile(benchmark::State& state) {
  const auto shape = static_cast<th_test::Hostile>(state.range(0));
  const std::string& path = hostile_history(shape, static_cast<uint32_t>(state.range(1)));
  for (auto _ : state) {
    uninit();
    int32_t r = 0;
    state.SetIterationTime(
        timed([&] { r = init(path.c_str(), static_cast<uint32_t>(path.size() + 1)); }));
    if (r != 0) fail("init did not load " + path);
  }
  uninit();
  set_file_counters(state, path);
}

// ---- SQLite ------------------------------------------------------------

Journal journal_of(const benchmark::State& state) {
  return state.range(1) == 0 ? Journal::kWal : Journal::kDelete;
}

std::string sqlite_path(Journal j) {
  return data_path(std::string("history-") + journal_name(j) + ".sqlite");
}

// Writes the tree of saved_history(n) into a fresh database.
void fill_sqlite(uint32_t n, Journal j) {
  load_history(n);
  const std::string path = sqlite_path(j);
  SqliteStore::remove(path);
  SqliteStore db(path, j);
  db.insert_all(rows_of_tree());
}

void BM_SqliteInsert(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const Journal j = journal_of(state);
  load_history(n);
  const std::vector<Row> rows = rows_of_tree();
  const std::string path = sqlite_path(j);
  for (auto _ : state) {
    SqliteStore::remove(path);
    std::unique_ptr<SqliteStore> db(new SqliteStore(path, j));
    state.SetIterationTime(timed([&] { db->insert_all(rows); }));
  }
  state.SetLabel(journal_name(j));
}

void BM_SqliteReadTree(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const Journal j = journal_of(state);
  fill_sqlite(n, j);
  uninit();
  for (auto _ : state) {
    uint64_t rows = 0;
    state.SetIterationTime(timed([&] {
      SqliteStore db(sqlite_path(j), j);
      rows = db.read_tree();
    }));
    if (rows < n) fail("sqlite read lost rows");
  }
  state.SetLabel(journal_name(j));
}

// ---- One change made durable -------------------------------------------

void BM_ChangeThenFlush(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  load_history(n);
  const NodeId cat = categories()[2];
  std::unique_ptr<ItemInfo> item(new ItemInfo);
  if (get_item_info(cat, 0, item.get()) != 0) fail("no item to change");
  for (auto _ : state) {
    item->value2 += 1;
    int32_t r = 0;
    state.SetIterationTime(timed([&] {
      r = update_item_info(item.get());
      if (r == 0) r = flush_to_disk();
    }));
    if (r != 0) fail("change then flush failed");
  }
}

void BM_SqliteChange(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const Journal j = journal_of(state);
  fill_sqlite(n, j);
  const std::vector<Row> rows = rows_of_tree();
  std::vector<uint8_t> record(rows.back().record, rows.back().record + rows.back().size);
  SqliteStore db(sqlite_path(j), j);
  for (auto _ : state) {
    record[record.size() - 8] += 1;
    state.SetIterationTime(timed([&] {
      db.update_record(rows.back().id, record.data(), static_cast<uint32_t>(record.size()));
    }));
  }
  state.SetLabel(journal_name(j));
}

}  // namespace

#define TH_BENCH_MS(fn) BENCHMARK(fn)->UseManualTime()->Unit(benchmark::kMillisecond)

TH_BENCH_MS(BM_Flush)->Arg(kLarge)->Arg(kLarge * 10)->Iterations(3);
TH_BENCH_MS(BM_FlushLive)->Arg(kLarge)->Arg(kLarge * 10)->Iterations(3);
TH_BENCH_MS(BM_FlushFloor)->Arg(kLarge)->Iterations(3);
TH_BENCH_MS(BM_FlushFloorInPlace)->Arg(kLarge)->Arg(kLarge * 10)->Iterations(3);
TH_BENCH_MS(BM_FlushLiveFloorInPlace)->Arg(kLarge)->Arg(kLarge * 10)->Iterations(3);
TH_BENCH_MS(BM_FlushUnchanged)->Arg(kLarge)->Iterations(20);
TH_BENCH_MS(BM_FlushHundredTicked)->Arg(kLarge)->Arg(kLarge * 10)->Iterations(5);
TH_BENCH_MS(BM_FlushFloorPatched)->Arg(kLarge)->Arg(kLarge * 10)->Iterations(5);
TH_BENCH_MS(BM_FlushWaits)->ArgsProduct({{kLarge, kLarge * 10}, {0, 1}})->Iterations(3);
TH_BENCH_MS(BM_FlushFloorCommitted)->Arg(kLarge)->Iterations(3);
TH_BENCH_MS(BM_SqliteInsert)->Args({kLarge, 0})->Args({kLarge, 1})->Iterations(2);
TH_BENCH_MS(BM_Init)->Arg(kLarge)->Arg(kLarge * 10)->Iterations(5);
TH_BENCH_MS(BM_InitHostile)
    ->ArgsProduct({{static_cast<int>(th_test::Hostile::kPlain),
                    static_cast<int>(th_test::Hostile::kRepeatedId),
                    static_cast<int>(th_test::Hostile::kCollidingIds),
                    static_cast<int>(th_test::Hostile::kDeepChain)},
                   {3, 10, 50}})
    ->Iterations(3);
TH_BENCH_MS(BM_LoadHistoryFile)->Arg(kLarge)->Iterations(5);
TH_BENCH_MS(BM_InitFloor)->Arg(kLarge)->Iterations(5);
TH_BENCH_MS(BM_InitFloorKeeping)->Arg(kLarge)->Iterations(5);
TH_BENCH_MS(BM_SqliteReadTree)->Args({kLarge, 0})->Args({kLarge, 1})->Iterations(3);
TH_BENCH_MS(BM_ChangeThenFlush)->Arg(kLarge)->Iterations(3);
TH_BENCH_MS(BM_SqliteChange)->Args({kLarge, 0})->Args({kLarge, 1})->Iterations(20);

}  // namespace bench
