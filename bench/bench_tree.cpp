// Browsing and editing: enumerating every item with get_item_info against
// the bare copy of the same records, deleting and moving items one by one,
// adding items, each at 10,000 and 100,000 items so that the growth shows;
// adding categories down a chain against side by side;
// and the memory a loaded tree takes per node.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "floors.h"
#include "tree/store.h"
#include "workload.h"

namespace bench {
namespace {

template <typename Fn>
double timed(Fn&& fn) {
  const auto t0 = Clock::now();
  fn();
  return seconds_between(t0, Clock::now());
}

// Every item of the tree with its category, in enumeration order.
struct Placed {
  NodeId item;
  size_t category;  // index into categories()
};
std::vector<Placed> every_item(const std::vector<ItemCount>& counts) {
  std::vector<Placed> out;
  for (size_t c = 0; c < counts.size(); ++c) {
    for (uint32_t i = 0; i < counts[c].items; ++i) {
      out.push_back({get_item_info(counts[c].category, i, nullptr), c});
    }
  }
  return out;
}

// ---- Enumeration ------------------------------------------------------------

void BM_Enumerate(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  load_history(n);
  const std::vector<ItemCount> counts = item_counts();
  std::unique_ptr<ItemInfo> info(new ItemInfo);
  for (auto _ : state) {
    uint64_t seen = 0;
    state.SetIterationTime(timed([&] {
      for (const ItemCount& c : counts) {
        for (uint32_t i = 0; i < c.items; ++i) {
          if (get_item_info(c.category, i, info.get()) == 0) seen += info->text1_len;
        }
      }
    }));
    benchmark::DoNotOptimize(seen);
    if (seen == 0) fail("enumeration saw nothing");
  }
  state.counters["items"] = n;
}

void BM_EnumerateFloor(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  load_history(n);
  th::Store& store = *th::the_store();
  std::vector<PackedRef> records;
  for (const Placed& p : every_item(item_counts())) {
    const th::Node* node = store.lookup(p.item);
    records.push_back({node->record, node->record_size});
  }
  std::unique_ptr<ItemInfo> info(new ItemInfo);
  for (auto _ : state) {
    uint64_t seen = 0;
    state.SetIterationTime(timed([&] { seen = copy_records(records, info.get()); }));
    benchmark::DoNotOptimize(seen);
  }
  state.counters["items"] = n;
}

// ---- Deleting and moving one by one ---------------------------------------------
// 10,000 items picked at random from a tree of 10,000 or 100,000 items: a
// delete or move whose cost grew with the tree would take about 10 times
// as long in the larger tree.

std::vector<Placed> picked_items(uint32_t n, uint32_t seed) {
  const std::vector<Placed> items = every_item(item_counts());
  std::vector<Placed> out;
  for (uint32_t k : shuffled(n, seed)) {
    if (out.size() == kSmall) break;
    out.push_back(items[k]);
  }
  return out;
}

void BM_DeleteItems(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    load_history(n);
    const std::vector<Placed> items = picked_items(n, 11);
    int32_t failures = 0;
    state.SetIterationTime(timed([&] {
      for (const Placed& p : items) failures += delete_item(p.item) != 0;
    }));
    if (failures != 0) fail("delete_item failed");
  }
  state.counters["ops"] = kSmall;
}

// The floor of a delete: releasing the record's memory, for the same
// number of records picked at random from as many as the tree holds.
void BM_DeleteFloor(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  load_history(n);
  th::Store& store = *th::the_store();
  std::vector<uint32_t> sizes;
  for (const Placed& p : every_item(item_counts()))
    sizes.push_back(store.lookup(p.item)->record_size);
  uninit();
  for (auto _ : state) {
    std::vector<void*> blocks(sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
      blocks[i] = std::malloc(sizes[i]);
      std::memset(blocks[i], 1, sizes[i]);
    }
    const std::vector<uint32_t> order = shuffled(n, 11);
    state.SetIterationTime(timed([&] {
      for (uint32_t i = 0; i < kSmall; ++i) std::free(blocks[order[i]]);
    }));
    for (uint32_t i = kSmall; i < n; ++i) std::free(blocks[order[i]]);
  }
  state.counters["ops"] = kSmall;
}

void BM_MoveItems(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    load_history(n);
    const std::vector<NodeId> cats = categories();
    const std::vector<Placed> items = picked_items(n, 13);
    int32_t failures = 0;
    state.SetIterationTime(timed([&] {
      for (const Placed& p : items) {
        failures += move_item(cats[(p.category + 1) % cats.size()], p.item) != 0;
      }
    }));
    if (failures != 0) fail("move_item failed");
  }
  state.counters["ops"] = kSmall;
}

// The floor of a move: unlinking a node from one doubly linked list of a
// bare array of 56-byte nodes (the library's node size) and appending it
// to another, for the same picks.
struct BareNode {
  uint32_t prev, next, list;
  uint8_t rest[44];
};
struct BareList {
  uint32_t first = kNone, last = kNone;
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
};

void bare_append(std::vector<BareNode>& nodes, BareList& l, uint32_t i, uint32_t list) {
  nodes[i].prev = l.last;
  nodes[i].next = BareList::kNone;
  nodes[i].list = list;
  if (l.last == BareList::kNone)
    l.first = i;
  else
    nodes[l.last].next = i;
  l.last = i;
}

void bare_unlink(std::vector<BareNode>& nodes, BareList& l, uint32_t i) {
  BareNode& n = nodes[i];
  if (n.prev == BareList::kNone)
    l.first = n.next;
  else
    nodes[n.prev].next = n.next;
  if (n.next == BareList::kNone)
    l.last = n.prev;
  else
    nodes[n.next].prev = n.prev;
}

void BM_MoveFloor(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  constexpr uint32_t kLists = 7;
  for (auto _ : state) {
    std::vector<BareNode> nodes(n);
    std::vector<BareList> lists(kLists);
    for (uint32_t i = 0; i < n; ++i) bare_append(nodes, lists[i % kLists], i, i % kLists);
    const std::vector<uint32_t> order = shuffled(n, 13);
    state.SetIterationTime(timed([&] {
      for (uint32_t k = 0; k < kSmall; ++k) {
        const uint32_t i = order[k];
        const uint32_t to = (nodes[i].list + 1) % kLists;
        bare_unlink(nodes, lists[nodes[i].list], i);
        bare_append(nodes, lists[to], i, to);
      }
    }));
    benchmark::DoNotOptimize(lists.data());
  }
  state.counters["ops"] = kSmall;
}

// ---- Adding -----------------------------------------------------------------

void BM_AddItems(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  constexpr uint32_t kPool = 1024;  // records made ahead, used round robin
  std::unique_ptr<ItemInfo[]> pool(new ItemInfo[kPool]);
  for (uint32_t i = 0; i < kPool; ++i) make_item(i, &pool[i]);
  const std::string path = data_path("add.dat");
  for (auto _ : state) {
    start_default(path);
    const std::vector<NodeId> cats = categories();
    int32_t failures = 0;
    state.SetIterationTime(timed([&] {
      for (uint32_t i = 0; i < n; ++i) {
        failures += add_item_to_category(cats[i % cats.size()], &pool[i % kPool]) != 0;
      }
    }));
    if (failures != 0) fail("add_item_to_category failed");
  }
  state.counters["items"] = n;
}

// 40,000 category adds, each below the one added before (a chain that ends
// 40,000 deep) or each below the root (side by side): an add that walked to
// the root would make the chain quadratic.
constexpr uint32_t kChainAdds = 40000;

void BM_AddCategories(benchmark::State& state) {
  const bool chain = state.range(0) != 0;
  const std::string path = data_path("chain.dat");
  for (auto _ : state) {
    start_default(path);
    const NodeId root = static_cast<NodeId>(get_root_info(nullptr));
    int32_t failures = 0;
    state.SetIterationTime(timed([&] {
      NodeId parent = root;
      for (uint32_t i = 0; i < kChainAdds; ++i) {
        CategoryInfo c{};
        c.name_len = 4;
        std::memcpy(c.name, "link", 4);
        failures += add_category_to_category(parent, &c) != 0;
        if (chain) parent = c.id;
      }
    }));
    if (failures != 0) fail("add_category_to_category failed");
  }
  state.counters["adds"] = kChainAdds;
}

// ---- Memory -----------------------------------------------------------------

// Heap and resident growth of loading the history of n items, per node,
// beyond the packed records; beside it the allocator's overhead for
// allocating the same record sizes one by one (its floor).
void BM_MemoryPerNode(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const std::string& path = saved_history(n);
  for (auto _ : state) {
    uninit();
    malloc_trim(0);
    const uint64_t heap0 = heap_in_use();
    const uint64_t rss0 = resident_bytes();
    if (init(path.c_str(), static_cast<uint32_t>(path.size() + 1)) != 0) fail("init failed");
    const uint64_t heap1 = heap_in_use();
    const uint64_t rss1 = resident_bytes();
    th::Store& store = *th::the_store();
    std::vector<uint32_t> sizes;
    uint64_t packed = 0;
    th::Node* root = store.root();
    for (th::Node* x = root; x != nullptr; x = store.next_preorder(x, root, x->kind == 0)) {
      sizes.push_back(x->record_size);
      packed += x->record_size;
    }
    const double nodes = static_cast<double>(store.live_nodes());
    // Signed: under a sanitizer's allocator mallinfo2 does not see the heap.
    const double heap_grown = static_cast<double>(heap1) - static_cast<double>(heap0);
    const double rss_grown = static_cast<double>(rss1) - static_cast<double>(rss0);
    const double heap_beyond = (heap_grown - packed) / nodes;
    const double rss_beyond = (rss_grown - packed) / nodes;
    const double floor = allocator_overhead(sizes);
    state.SetIterationTime(1e-3);  // not a timing; the counters are the result
    state.counters["nodes"] = nodes;
    state.counters["packed_avg"] = packed / nodes;
    state.counters["heap_beyond_record"] = heap_beyond;
    state.counters["rss_beyond_record"] = rss_beyond;
    state.counters["alloc_overhead"] = floor;
    state.counters["heap_beyond_floor"] = heap_beyond - floor;
    state.counters["rss_beyond_floor"] = rss_beyond - floor;
  }
}

}  // namespace

#define TH_BENCH_MS(fn) BENCHMARK(fn)->UseManualTime()->Unit(benchmark::kMillisecond)

TH_BENCH_MS(BM_Enumerate)->Arg(kSmall)->Arg(kLarge)->Iterations(5);
TH_BENCH_MS(BM_EnumerateFloor)->Arg(kSmall)->Arg(kLarge)->Iterations(5);
TH_BENCH_MS(BM_DeleteItems)->Arg(kSmall)->Arg(kLarge)->Iterations(3);
TH_BENCH_MS(BM_DeleteFloor)->Arg(kSmall)->Arg(kLarge)->Iterations(3);
TH_BENCH_MS(BM_MoveItems)->Arg(kSmall)->Arg(kLarge)->Iterations(3);
TH_BENCH_MS(BM_MoveFloor)->Arg(kSmall)->Arg(kLarge)->Iterations(3);
TH_BENCH_MS(BM_AddItems)->Arg(kSmall)->Arg(kLarge)->Iterations(2);
TH_BENCH_MS(BM_AddCategories)->Arg(0)->Arg(1)->Iterations(3);
TH_BENCH_MS(BM_MemoryPerNode)->Arg(kLarge)->Iterations(1);

}  // namespace bench
