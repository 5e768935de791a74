// Several threads add, delete, move, read, update, reorder and check at
// once through the exports; afterwards the tree must be whole: every node
// stands in exactly one list, the one its parent link names, no node is
// lost, and the counts agree with what enumeration finds.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.h"
#include "historyfile/load.h"
#include "temp_folder.h"
#include "tree_dump.h"

namespace th_test {
namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 3000;

bool one_of(int32_t rc, std::initializer_list<int32_t> allowed) {
  for (int32_t a : allowed) {
    if (rc == a) return true;
  }
  return false;
}

// One thread's work: nodes it added (which it may update, move and
// delete) and the fixed categories that nobody deletes or moves.
class Worker {
 public:
  Worker(unsigned seed, const std::vector<NodeId>& fixed) : rng_(seed), fixed_(fixed) {}

  void run() {
    for (int r = 0; r < kRounds; ++r) step(pick(10));
  }
  int failures() const { return failures_; }
  const char* first_failure() const { return first_failure_; }

 private:
  struct Mine {
    NodeId id;
    bool category;
  };

  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  NodeId any_category() {
    std::vector<NodeId> cats(fixed_);
    for (const Mine& m : mine_) {
      if (m.category) cats.push_back(m.id);
    }
    return cats[pick(static_cast<uint32_t>(cats.size()))];
  }
  Mine* any_mine() { return mine_.empty() ? nullptr : &mine_[pick(mine_.size())]; }
  // Failures are counted here and reported by the main thread.
  void expect(bool ok, const char* what) {
    if (ok) return;
    if (failures_++ == 0) first_failure_ = what;
  }

  void step(uint32_t op) {
    switch (op) {
      case 0:
      case 1: add(false); break;
      case 2: add(true); break;
      case 3: remove(); break;
      case 4: move(); break;
      case 5: browse(); break;
      case 6: update(); break;
      case 7: reorder(); break;
      default: check(); break;
    }
  }

  void add(bool category) {
    const NodeId parent = any_category();
    int32_t rc;
    NodeId id;
    if (category) {
      CategoryInfo c = th_test::category("c");
      rc = add_category_to_category(parent, &c);
      id = c.id;
    } else {
      ItemInfo i = th_test::item("i");
      rc = add_item_to_category(parent, &i);
      id = i.id;
    }
    expect(one_of(rc, {0, -1}), "add");
    if (rc == 0) mine_.push_back({id, category});
  }

  void remove() {
    if (mine_.empty()) return;
    const size_t k = pick(mine_.size());
    expect(one_of(delete_item(mine_[k].id), {0, -1}), "delete");
    mine_.erase(mine_.begin() + static_cast<std::ptrdiff_t>(k));
  }

  void move() {
    Mine* m = any_mine();
    if (m != nullptr) expect(one_of(move_category(any_category(), m->id), {0, -1}), "move");
  }

  void browse() {
    const NodeId parent = any_category();
    for (uint32_t k = 0; k < 64; ++k) {
      CategoryInfo c{};
      if (get_category_info(parent, k, &c) != 0 || c.id == 0) break;
      expect(c.uid_len == 20 && name_of(c) != "", "category record");
    }
    for (uint32_t k = 0; k < 64; ++k) {
      ItemInfo i{};
      if (get_item_info(parent, k, &i) != 0 || i.id == 0) break;
      expect(i.uid_len == 20 && i.text1_len > 0, "item record");
    }
  }

  void update() {
    Mine* m = any_mine();
    if (m == nullptr) return;
    int32_t rc;
    if (m->category) {
      CategoryInfo c = th_test::category("renamed");
      c.id = m->id;
      c.uid_len = 20;
      std::memset(c.uid, '7', 20);
      rc = update_category_info(&c);
    } else {
      ItemInfo i = th_test::item("updated");
      i.id = m->id;
      i.uid_len = 20;
      std::memset(i.uid, '7', 20);
      rc = update_item_info(&i);
    }
    expect(one_of(rc, {0, -1}), "update");
  }

  void reorder() {
    const NodeId parent = any_category();
    std::vector<NodeId> items;
    for (uint32_t k = 0;; ++k) {
      const NodeId id = get_item_info(parent, k, nullptr);
      if (id == 0) break;
      items.insert(items.begin(), id);
    }
    // Other threads may add items between the enumeration and the call,
    // and the library reads one entry per item it then holds: zeros after
    // the ids keep that read inside the array (and make the call refuse).
    items.resize(items.size() + kThreads * kRounds, 0);
    const int32_t rc = adjust_sub_order(1, parent, items.data(), 0);
    expect(one_of(rc, {0, -1}), "reorder");
  }

  void check() {
    Mine* m = any_mine();
    if (m == nullptr) return;
    const int32_t kind = m->category ? 0 : 1;
    expect(one_of(verify_data(1, kind, nullptr, m->id), {0, kind == 0 ? -23 : -37}), "verify");
    const NodeId parent = get_parent_id(m->id);
    if (parent != 0) expect(one_of(verify_data(1, 0, nullptr, parent), {0, -23}), "parent");
    CategoryInfo root{};
    expect(get_root_info(&root) == 0, "root");
  }

  std::mt19937 rng_;
  const std::vector<NodeId>& fixed_;
  std::vector<Mine> mine_;
  int failures_ = 0;
  const char* first_failure_ = "";
};

using ConcurrencyTest = StoreTest;

// Checks the tree's structure through the store itself.
void expect_whole_tree() {
  th::Store& s = *th::the_store();
  th::LockGuard guard(s.lock);
  std::map<NodeId, int> listed;
  uint32_t reached = 0;
  const th::Node* root = s.root();
  for (const th::Node* n = root; n != nullptr; n = s.next_preorder(n, root, true)) {
    ++reached;
    uint32_t count = 0, cats = 0;
    for (const th::Node* c = s.first_child(n); c != nullptr; c = s.next_sibling(c)) {
      ++listed[c->id];
      ++count;
      cats += c->kind == 0;
      EXPECT_EQ(s.parent_of(c), n);
      EXPECT_NE(c->record, nullptr);
    }
    EXPECT_EQ(count, n->children.count);
    EXPECT_EQ(static_cast<int32_t>(cats), n->category_count);
    EXPECT_TRUE(n->kind == 0 || count == 0) << "children below an item";
  }
  EXPECT_EQ(reached, s.live_nodes());
  EXPECT_EQ(listed.size() + 1, reached);
  for (const auto& entry : listed) EXPECT_EQ(entry.second, 1) << entry.first;
}

// Checks the counts that get_category_info reports against enumeration.
void expect_counts_agree(NodeId parent) {
  for (const CategoryInfo& c : categories_of(parent)) {
    uint32_t items = 0;
    while (get_item_info(c.id, items, nullptr) != 0) ++items;
    EXPECT_EQ(items, c.item_count);
    EXPECT_EQ(categories_of(c.id).size(), c.sub_category_count);
  }
}

TEST_F(ConcurrencyTest, ManyThreadsLeaveAWholeTree) {
  std::vector<NodeId> fixed;
  for (const char* name : {"f1", "f2", "f3"}) fixed.push_back(add_cat(root_, name));
  std::vector<Worker> workers;
  for (int t = 0; t < kThreads; ++t) workers.emplace_back(1000u + t, fixed);
  std::vector<std::thread> threads;
  for (Worker& w : workers) threads.emplace_back([&w] { w.run(); });
  for (std::thread& t : threads) t.join();
  for (const Worker& w : workers) EXPECT_EQ(w.failures(), 0) << w.first_failure();
  expect_whole_tree();
  std::vector<NodeId> pending{root_};
  while (!pending.empty()) {
    const NodeId p = pending.back();
    pending.pop_back();
    expect_counts_agree(p);
    for (const CategoryInfo& c : categories_of(p)) pending.push_back(c.id);
  }
  EXPECT_EQ(categories_of(root_).size(), fixed.size());
}

// The same workers while another thread flushes over and over: every
// flush returns 0 and leaves both files loading whole (each file is
// checked as soon as its flush returns, before the next one begins),
// the workers go on while the files are written, and after the last
// flush the history loads back as the tree the threads left.
TEST(ConcurrencyFlushTest, FlushesWhileThreadsEditSaveTreesThatLoadWhole) {
  TempFolder dir("th_flushes_");
  const std::string path = dir.file("h");
  ::uninit();
  ASSERT_EQ(::init(path.c_str(), static_cast<uint32_t>(path.size())), -4);
  const NodeId root = get_root_info(nullptr);
  std::vector<NodeId> fixed;
  for (const char* name : {"f1", "f2", "f3"}) {
    CategoryInfo c = category(name);
    ASSERT_EQ(add_category_to_category(root, &c), 0);
    fixed.push_back(c.id);
  }
  std::vector<Worker> workers;
  for (int t = 0; t < kThreads; ++t) workers.emplace_back(2000u + t, fixed);
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (Worker& w : workers) {
    threads.emplace_back([&w, &running] {
      w.run();
      --running;
    });
  }
  int flushes = 0;
  int failed_flushes = 0;
  int unsound_files = 0;
  // Flushes until every worker is done, and at least a few times.
  while (running > 0 || flushes < 3) {
    if (::flush_to_disk() != 0) ++failed_flushes;
    ++flushes;
    for (const std::string& f : {path, path + ".bak"}) {
      th::PassSummary sum;
      if (th::check_history_file(f.c_str(), &sum) != th::kLoaded || sum.lost != 0) ++unsound_files;
    }
  }
  for (std::thread& t : threads) t.join();
  for (const Worker& w : workers) EXPECT_EQ(w.failures(), 0) << w.first_failure();
  EXPECT_EQ(failed_flushes, 0);
  EXPECT_EQ(unsound_files, 0);
  expect_whole_tree();
  ASSERT_EQ(::flush_to_disk(), 0);
  const std::string left = tree_dump::tree_fingerprint();
  ::uninit();
  ASSERT_EQ(::init(path.c_str(), static_cast<uint32_t>(path.size())), 0);
  EXPECT_EQ(tree_dump::tree_fingerprint(), left);
  ::uninit();
  std::printf("[concurrency] %d flushes beside %d editing threads\n", flushes, kThreads);
}

}  // namespace
}  // namespace th_test
