#include "tree/store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "platform/memory.h"
#include "test_hooks/allocation.h"
#include "test_hooks/node_ids.h"

namespace th {
namespace {

uint8_t* buffer_of(Store& s, const char* text) {
  const size_t n = std::strlen(text);
  uint8_t* p = s.new_record(static_cast<uint32_t>(n));
  std::memcpy(p, text, n);
  return p;
}

TEST(Store, CreateTwiceKeepsTheFirstTree) {
  Store* s = nullptr;
  create_store(&s);
  ASSERT_NE(s, nullptr);
  Store* first = s;
  const NodeId root = s->root_id;
  ASSERT_NE(root, 0u);
  // A mark on the first tree: a second create_store that built a new one would lose this child.
  s->insert_child(s->root(), s->make_node(1));
  create_store(&s);
  EXPECT_EQ(s, first);
  EXPECT_EQ(s->root_id, root);
  EXPECT_EQ(s->root()->children.count, 1u);
  destroy_store(&s);
  EXPECT_EQ(s, nullptr);
  destroy_store(&s);  // no store: nothing happens
  EXPECT_EQ(s, nullptr);
}

TEST(Store, NewNodeIsEmptyAndStandsNowhere) {
  Store s;
  Node* n = s.make_node(1);
  ASSERT_NE(n, nullptr);
  EXPECT_NE(n->id, 0u);
  EXPECT_EQ(n->category_count, 0);
  EXPECT_EQ(n->children.count, 0u);
  EXPECT_EQ(n->record, nullptr);
  EXPECT_EQ(s.parent_of(n), nullptr);
  EXPECT_EQ(s.lookup(n->id), n);
}

TEST(Store, SetRecordReplacesAndReleases) {
  Store s;
  Node* n = s.make_node(0);
  s.set_record(n, buffer_of(s, "first"), 5, 0);
  uint32_t size = 0;
  EXPECT_EQ(std::memcmp(Store::get_record(n, &size), "first", 5), 0);
  EXPECT_EQ(size, 5u);
  s.set_record(n, buffer_of(s, "second!"), 7, 0);  // the old buffer is freed (ASan checks)
  EXPECT_EQ(std::memcmp(Store::get_record(n, nullptr), "second!", 7), 0);
  s.set_record(n, nullptr, 0, 0);
  EXPECT_EQ(Store::get_record(n, &size), nullptr);
  EXPECT_EQ(size, 0u);
}

TEST(Store, DestroyingASubtreeReleasesEveryNode) {
  Store s;
  Node* top = s.make_node(0);
  Node* mid = s.make_node(0);
  s.insert_child(top, mid);
  for (int i = 0; i < 5; ++i) {
    Node* item = s.make_node(1);
    s.set_record(item, buffer_of(s, "rec"), 3, 0);
    s.insert_child(i % 2 ? top : mid, item);
  }
  const NodeId mid_id = mid->id;
  EXPECT_EQ(s.live_nodes(), 7u);
  s.destroy_node(top);
  EXPECT_EQ(s.live_nodes(), 0u);
  EXPECT_EQ(s.lookup(mid_id), nullptr);
}

// A record pinned for a save that reads it without the lock outlives
// every way its node gives it up while the pins last, and end_pins frees
// it (the sanitizer legs report one freed early, or never). Records made
// after the pins are freed as usual.
TEST(Store, PinnedRecordsOutliveEveryWayTheirNodesGiveThemUp) {
  struct Built {
    Node* category;
    Node* item;
  };
  struct Case {
    const char* what;
    std::function<void(Store&, Built&)> give_up;
  };
  const auto same_size = [](Store& s, Node* n) { s.set_record(n, buffer_of(s, "RECORD"), 6, 0); };
  const Case cases[] = {
      {"replaced by a record of the same size", [&](Store& s, Built& b) { same_size(s, b.item); }},
      {"replaced by a longer record",
       [](Store& s, Built& b) { s.set_record(b.item, buffer_of(s, "RECORD+"), 7, 0); }},
      {"replaced twice",
       [&](Store& s, Built& b) {
         same_size(s, b.item);
         s.set_record(b.item, buffer_of(s, "rec"), 3, 0);
         same_size(s, b.item);
       }},
      {"taken away", [](Store& s, Built& b) { s.set_record(b.item, nullptr, 0, 0); }},
      {"destroyed with its category",
       [](Store& s, Built& b) {
         ASSERT_EQ(s.remove_child(s.root(), b.category->id), TreeEdit::kDone);
       }},
      {"in the change list, dropped by mark_saved",
       [&](Store& s, Built& b) {
         same_size(s, b.item);
         s.saves.mark_saved();
       }},
      {"in the change list, dropped by a change of shape",
       [&](Store& s, Built& b) {
         same_size(s, b.item);
         s.insert_child(b.category, s.make_node(1));
         same_size(s, b.item);
       }},
      {"in the change list, dropped when it overflows",
       [&](Store& s, Built& b) {
         same_size(s, b.item);
         for (Node* n = s.first_child(b.category); n != nullptr; n = s.next_sibling(n)) {
           if (n != b.item) same_size(s, n);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Store s;
    LockGuard guard(s.lock);
    Node* root = s.make_node(0);
    s.root_id = root->id;
    Built b{s.make_node(0), nullptr};
    s.insert_child(root, b.category);
    for (uint32_t i = 0; i <= SaveState::kMaxRecordChanges; ++i) {
      Node* n = s.make_node(1);
      s.set_record(n, buffer_of(s, "record"), 6, 0);
      s.insert_child(b.category, n);
      if (b.item == nullptr) b.item = n;
    }
    s.saves.mark_saved();
    ASSERT_TRUE(s.saves.begin_pins(s.pool_slots(), s.live_nodes()));
    s.saves.pin(b.item->self);
    const uint8_t* pinned = b.item->record;
    c.give_up(s, b);
    EXPECT_EQ(std::memcmp(pinned, "record", 6), 0);
    s.saves.end_pins();
    // Once neither the pins nor the change list keep it, it went back:
    // its slot serves a record of its size again.
    s.saves.mark_saved();
    bool reused = false;
    for (uint32_t i = 0; i < 2 * SaveState::kMaxRecordChanges + 8 && !reused; ++i) {
      reused = s.new_record(6) == pinned;
    }
    EXPECT_TRUE(reused);
  }
}

// What the change list held when the pins began is what a patch reads as
// the records it writes over: it outlives mark_saved until end_pins.
TEST(Store, RecordsOfTheChangeListOutliveMarkSavedWhilePinsLast) {
  Store s;
  LockGuard guard(s.lock);
  Node* root = s.make_node(0);
  s.root_id = root->id;
  Node* item = s.make_node(1);
  s.set_record(item, buffer_of(s, "before"), 6, 0);
  s.insert_child(root, item);
  s.saves.mark_saved();
  s.set_record(item, buffer_of(s, "after!"), 6, 0);
  uint32_t count = 0;
  const SaveState::RecordChange* changes = s.saves.record_changes(&count);
  ASSERT_EQ(count, 1u);
  const uint8_t* before = changes[0].saved;
  ASSERT_TRUE(s.saves.begin_pins(s.pool_slots(), 1));
  s.saves.pin(item->self);
  s.saves.mark_saved();
  s.set_record(item, buffer_of(s, "later!"), 6, 0);
  EXPECT_EQ(std::memcmp(before, "before", 6), 0);
  s.saves.end_pins();
  EXPECT_EQ(std::memcmp(Store::get_record(item, nullptr), "later!", 6), 0);
}

// The records the change list drops while pins last are kept beside the
// pinned ones, however few those are, and go back when the pins end.
TEST(Store, RecordsTheChangeListDropsWhilePinsLastGoBackWhenTheyEnd) {
  Store s;
  LockGuard guard(s.lock);
  Node* root = s.make_node(0);
  s.root_id = root->id;
  std::vector<Node*> items;
  for (int i = 0; i < 10; ++i) {
    Node* n = s.make_node(1);
    s.set_record(n, buffer_of(s, "before"), 6, 0);
    s.insert_child(root, n);
    items.push_back(n);
  }
  s.saves.mark_saved();
  std::set<const uint8_t*> dropped;
  for (Node* n : items) {
    dropped.insert(n->record);
    s.set_record(n, buffer_of(s, "after!"), 6, 0);  // the change list keeps "before"
  }
  ASSERT_TRUE(
      s.saves.begin_pins(s.pool_slots(), 0));  // no record pinned, room for the change list's
  s.saves.mark_saved();                        // drops them: kept while the pins last
  for (const uint8_t* r : dropped) EXPECT_EQ(std::memcmp(r, "before", 6), 0);
  s.saves.end_pins();
  std::set<const uint8_t*> reused;
  for (int i = 0; i < 20; ++i) {
    const uint8_t* r = s.new_record(6);
    if (dropped.count(r) != 0) reused.insert(r);
  }
  EXPECT_EQ(reused, dropped);
}

TEST(Store, IdsAreNeverZeroAndNotReusedSoon) {
  Store s;
  std::set<NodeId> seen;
  NodeId previous = 0;
  // Make and destroy over a million nodes, a few alive at a time: slots are
  // reused all along, ids never.
  Node* keep = s.make_node(0);
  for (int i = 0; i < 1100000; ++i) {
    Node* n = s.make_node(1);
    ASSERT_NE(n->id, 0u);
    // Strictly rising ids rule out any repeat, so the set needs only a sample of 11 ids for the
    // look-ups at the end.
    ASSERT_GT(n->id, previous);
    previous = n->id;
    if (i % 100000 == 0) seen.insert(n->id);
    s.destroy_node(n);
  }
  EXPECT_NE(s.lookup(keep->id), nullptr);
  for (NodeId id : seen) EXPECT_EQ(s.lookup(id), nullptr);
}

// After the counter goes round, ids skip ffffffff and 0 and every id that
// is still live.
TEST(Store, TheCounterSkipsFfffffffZeroAndLiveIdsWhenItGoesRound) {
  Store s;
  // The first value is the next id to try, the second tells whether the counter has gone round.
  // The old state is kept because later tests draw from the same counter.
  const NodeIdCounter before = exchange_node_id_counter_for_testing({0xFFFFFFFEu, false});
  Node* a = s.make_node(0);
  Node* b = s.make_node(0);  // passes ffffffff and 0: the counter has gone round
  // Starts again at a's id with the round already made: fffffffe is taken, ffffffff and 0 are
  // skipped, 1 is taken, so c gets 2.
  exchange_node_id_counter_for_testing({0xFFFFFFFEu, true});
  Node* c = s.make_node(0);  // fffffffe is a's, 1 is b's
  exchange_node_id_counter_for_testing(before);
  EXPECT_EQ(a->id, 0xFFFFFFFEu);
  EXPECT_EQ(b->id, 1u);
  EXPECT_EQ(c->id, 2u);
  EXPECT_EQ(s.lookup(0xFFFFFFFFu), nullptr);
}

TEST(Store, LookupRejectsValuesNeverHandedOut) {
  Store s;
  Node* n = s.make_node(0);
  for (NodeId id : {0u, n->id + 1, 0xFFFFFFFFu, 0x80000000u}) EXPECT_EQ(s.lookup(id), nullptr);
}

TEST(Store, AllocationFailureGivesNoNode) {
  Store s;
  set_alloc_failure(1, true);
  Node* n = s.make_node(0);
  // Must be cleared before the last check, which shows that the store still works after the
  // failure.
  set_alloc_failure(0, false);
  EXPECT_EQ(n, nullptr);
  EXPECT_EQ(s.live_nodes(), 0u);
  EXPECT_NE(s.make_node(0), nullptr);
}

TEST(Store, MillionDeepChainIsSearchedAndDestroyedWithoutRecursion) {
  Store* s = nullptr;
  create_store(&s);
  Node* parent = s->root();
  const int depth = 1000000;
  // Deep enough that a walk using one stack frame per level would be likely to overflow the stack.
  for (int i = 0; i < depth; ++i) {
    Node* c = s->make_node(0);
    ASSERT_NE(c, nullptr);
    s->insert_child(parent, c);
    parent = c;
  }
  Node* deepest = parent;
  Node* above = s->parent_of(deepest);
  EXPECT_EQ(s->find_parent(s->root(), deepest->id), above->id);
  int visited = 0;
  for (Node* n = s->root(); n != nullptr; n = s->next_preorder(n, s->root(), true)) ++visited;
  EXPECT_EQ(visited, depth + 1);
  // The root's only child carries the whole chain, so this one removal frees a million nodes and
  // leaves just the root.
  EXPECT_EQ(s->remove_child(s->root(), s->first_child(s->root())->id), TreeEdit::kDone);
  EXPECT_EQ(s->live_nodes(), 1u);
  destroy_store(&s);
}

}  // namespace
}  // namespace th
