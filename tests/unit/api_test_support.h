// Helpers shared by the tests of the exported functions: a fixture that
// makes and destroys the library's store, record builders, and a snapshot
// of the whole tree for "nothing changed" checks.
#ifndef TASKHISTORY_TESTS_API_TEST_SUPPORT_H
#define TASKHISTORY_TESTS_API_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "taskhistory.h"
#include "test_hooks/allocation.h"
#include "tree/store.h"
#include "tree_dump.h"

namespace th_test {

// An id that the store's counter does not reach in a test run.
constexpr NodeId kNeverHandedOut = 0xFFFFFFF0u;

inline CategoryInfo category(const char* name) {
  CategoryInfo c{};
  c.name_len = static_cast<uint32_t>(std::strlen(name));
  std::memcpy(c.name, name, c.name_len);
  return c;
}

inline ItemInfo item(const char* text1) {
  ItemInfo i{};
  i.text1_len = static_cast<uint32_t>(std::strlen(text1));
  std::memcpy(i.text1, text1, i.text1_len);
  return i;
}

inline std::string text(const uint8_t* bytes, uint32_t len) {
  return std::string(reinterpret_cast<const char*>(bytes), len);
}
inline std::string name_of(const CategoryInfo& c) { return text(c.name, c.name_len); }
inline std::string key_of(const CategoryInfo& c) { return text(c.key, c.key_len); }
inline std::string path_of(const CategoryInfo& c) { return text(c.path, c.path_len); }
inline std::string uid_of(const CategoryInfo& c) { return text(c.uid, c.uid_len); }

inline bool all_digits(const uint8_t* uid, uint32_t len) {
  for (uint32_t k = 0; k < len; ++k) {
    if (uid[k] < '0' || uid[k] > '9') return false;
  }
  return true;
}

// One node as the tree holds it.
struct NodeView {
  NodeId id, parent;
  int32_t kind;
  std::vector<uint8_t> record;
  bool operator==(const NodeView& o) const {
    return id == o.id && parent == o.parent && kind == o.kind && record == o.record;
  }
};

// The whole tree of the library's store in pre-order; also checks that
// every live node is reachable from the root.
inline std::vector<NodeView> snapshot() {
  th::Store& s = *th::the_store();
  th::LockGuard guard(s.lock);
  std::vector<NodeView> out;
  for (const tree_dump::DumpedNode& d : tree_dump::nodes(s)) {
    out.push_back({d.id, d.parent_id, d.kind, d.record});
  }
  EXPECT_EQ(out.size(), s.live_nodes());
  return out;
}

// The categories directly below `parent`, as get_category_info gives them.
inline std::vector<CategoryInfo> categories_of(NodeId parent) {
  std::vector<CategoryInfo> out;
  for (uint32_t k = 0;; ++k) {
    CategoryInfo c{};
    if (get_category_info(parent, k, &c) != 0 || c.id == 0) return out;
    out.push_back(c);
  }
}

// Makes the library's store for each test and destroys it afterwards.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    th::create_store(&th::the_store());
    ASSERT_NE(th::the_store(), nullptr);
    root_ = static_cast<NodeId>(get_root_info(nullptr));
  }
  void TearDown() override {
    th::set_alloc_failure(0, false);
    th::destroy_store(&th::the_store());
  }
  NodeId add_cat(NodeId parent, const char* name) {
    CategoryInfo c = category(name);
    EXPECT_EQ(add_category_to_category(parent, &c), 0) << name;
    return c.id;
  }
  NodeId add_item(NodeId parent, const char* text1) {
    ItemInfo i = item(text1);
    EXPECT_EQ(add_item_to_category(parent, &i), 0) << text1;
    return i.id;
  }
  // The record of the category `cat` with its counts, as its parent's
  // get_category_info (or get_root_info) gives it.
  CategoryInfo info_of(NodeId cat) {
    CategoryInfo c{};
    if (cat == root_) {
      EXPECT_EQ(get_root_info(&c), 0);
      return c;
    }
    for (const CategoryInfo& x : categories_of(get_parent_id(cat))) {
      if (x.id == cat) return x;
    }
    ADD_FAILURE() << "no category " << cat;
    return c;
  }
  // A node of `kind` hung below `parent` through the tree itself, for
  // shapes the exports refuse to make (below an item, without a record).
  NodeId raw_child(NodeId parent, int32_t kind) {
    th::Store& s = *th::the_store();
    th::Node* n = s.make_node(kind);
    s.insert_child(s.lookup(parent), n);
    return n->id;
  }
  NodeId root_ = 0;
};

}  // namespace th_test

#endif  // TASKHISTORY_TESTS_API_TEST_SUPPORT_H
