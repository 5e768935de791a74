// The benchmark workload: the default tree with N items of realistic size
// spread over its categories, built through the exports, and the files
// that hold it on disk.
//
// Every function here works on the library's one store (init/uninit) and
// must run on the benchmark thread only. Records are made from a fixed
// seed, so every run measures the same bytes.
#ifndef TASKHISTORY_BENCH_WORKLOAD_H
#define TASKHISTORY_BENCH_WORKLOAD_H

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "taskhistory.h"

namespace bench {

// Item counts of the two workload sizes.
constexpr uint32_t kSmall = 10000;
constexpr uint32_t kLarge = 100000;

// Fills *out (zeroed first) with item number i: a URL of 60 to 200 bytes,
// a file name, a folder, a referrer, short codes and numbers; about 450
// packed bytes on average. The same i always gives the same record.
void make_item(uint32_t i, ItemInfo* out);

// The folder the benchmark files live in: $TH_BENCH_DIR, else
// "bench-data" in the working folder; created on first use.
const std::string& data_dir();
std::string data_path(const std::string& name);

// Removes a file if it is there.
void remove_file(const std::string& path);

// Starts a fresh store holding the default tree: init on a path that has
// no file (its history and copy are removed first). Aborts on failure.
void start_default(const std::string& path);

// The categories of the current tree below the root, in pre-order.
std::vector<NodeId> categories();

// Adds n items (make_item(0..n-1)) spread over `cats` with fixed weights;
// returns the new ids in the order they were added. Aborts on failure.
std::vector<NodeId> add_items(const std::vector<NodeId>& cats, uint32_t n);

// The path of the saved history with the default tree and n items,
// written by flush_to_disk on the first call for each n (history and
// ".bak" copy); the store is left holding that tree.
const std::string& saved_history(uint32_t n);

// Makes the store hold the tree of saved_history(n), loaded by init.
void load_history(uint32_t n);

// Makes the store hold n items as a host's session leaves them: a fresh
// default tree (on a path of its own, "live-<n>.dat") filled by adds that
// are interleaved with same-size updates of items added before (each
// replaces the item's record with a new buffer) and with deletes of
// about one item in ten, so that records lie scattered in memory in the
// order a session made them rather than in save order. The items are
// those of add_items (make_item numbers), in other places of the lists;
// the same n always gives the same tree. Nothing is saved. Returns the
// path the store was started on.
const std::string& start_live_session(uint32_t n);

// Every item of the tree, as (parent category, index) pairs in
// enumeration order, with the item counts of each category.
struct ItemCount {
  NodeId category;
  uint32_t items;
};
std::vector<ItemCount> item_counts();

// `count` items spread evenly over the current tree (every
// (all items / count)-th of item_counts()'s enumeration order), as
// (parent category, index) pairs. Aborts when the tree has fewer.
std::vector<std::pair<NodeId, uint32_t>> spread_items(size_t count);

// Adds 1 to the counter value2 of each of `items` (pairs of spread_items)
// through get_item_info and update_item_info: changes that keep every
// record's size, as running downloads make them. Aborts on failure.
void tick(const std::vector<std::pair<NodeId, uint32_t>>& items);

// A category added and deleted again: the same tree, but a change of its
// shape, so that the next flush saves both files whole.
void change_shape();

// What another thread of the host waits for while this one flushes.
struct FlushWait {
  double flush_ms;    // flush_to_disk's own time
  double longest_ms;  // the longest single call of the other thread among
                      // those that ended after the flush began
  uint64_t calls;     // how many calls those were (the other thread stops
                      // calling once the flush has returned)
};

// The other thread's call: get_item_info on the items of a category in
// turn (a UI drawing its list), or update_item_info of one of its items
// with the counter value2 moved (a worker reporting progress; the record
// keeps its size).
enum class Caller { kReader, kWorker };

// Runs flush_to_disk on this thread while a thread of its own calls
// `caller`'s export in a loop on the items of `category` (which must hold
// at least one). The flush starts only after the other thread's first
// call has returned, so that it is calling all along; the thread is joined
// before this returns. No sleep and no timeout: the two threads meet on
// atomic flags. Aborts when the flush or a call fails. Unlike the rest of
// this file, the other thread calls exports while this one does.
FlushWait flush_watched(Caller caller, NodeId category);

// The same with `work` in the place of the flush (flush_ms is its time):
// what the other thread's calls take while this thread does something
// else, such as writing a floor's files, that leaves the store alone.
FlushWait watched(Caller caller, NodeId category, void (*work)(void*), void* context);

// The category of the current tree with the most items (item_counts()).
ItemCount busiest_category();

// The median of `v` (the mean of the middle two for an even count); 0 for
// none.
double median(std::vector<double> v);

// A seeded permutation of 0..n-1.
std::vector<uint32_t> shuffled(uint32_t n, uint32_t seed);

// Size of a file in bytes, 0 when it is not there.
uint64_t file_size(const std::string& path);

// Stops with a message; the benchmarks have no way to go on without their
// workload.
[[noreturn]] void fail(const std::string& what);

using Clock = std::chrono::steady_clock;
inline double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace bench

#endif  // TASKHISTORY_BENCH_WORKLOAD_H
