/*
 * Drives the store's editing and look-up calls on small hand-built trees: insert, detach, remove,
 * clear, parent search, enumeration by kind and reordering. Each test starts with a fresh store,
 * builds its tree through add and compares child lists by node id, read either along the sibling
 * links or through nth_child. Kind 0 is a category; the other kinds used here count as items. A
 * node left outside the tree is destroyed by the test that made it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tree/store.h"

namespace th {
namespace {

class TreeOps : public ::testing::Test {
 protected:
  void SetUp() override {
    create_store(&s);
    root = s->root();
  }
  void TearDown() override { destroy_store(&s); }

  // Appends a new node as the parent's last child. The tests keep the returned pointer across
  // later adds, so they rely on nodes not moving; it ends when the node is removed, alone or with
  // a subtree above it.
  Node* add(Node* parent, int32_t kind) {
    Node* n = s->make_node(kind);
    s->insert_child(parent, n);
    return n;
  }
  // Follows the sibling links, so it shows the real order of the list with both kinds mixed,
  // independent of nth_child and its cursor.
  std::vector<NodeId> ids_of(Node* n) {
    std::vector<NodeId> out;
    for (Node* c = s->first_child(n); c != nullptr; c = s->next_sibling(c)) out.push_back(c->id);
    return out;
  }
  // Asks for places 0, 1, 2 and so on until nth_child answers 0, which is no node's id and marks
  // the end of that kind.
  std::vector<NodeId> enumerate(Node* n, ChildKind kind) {
    std::vector<NodeId> out;
    for (uint32_t i = 0;; ++i) {
      const NodeId id = s->nth_child(n, kind, i);
      if (id == 0) return out;
      out.push_back(id);
    }
  }

  // Set anew before each test; root belongs to the store and is valid only until TearDown.
  Store* s = nullptr;
  Node* root = nullptr;
};

TEST_F(TreeOps, InsertAppendsAndCountsCategories) {
  Node* item = add(root, 1);
  Node* cat = add(root, 0);
  EXPECT_EQ(root->category_count, 1);
  EXPECT_EQ(ids_of(root), (std::vector<NodeId>{item->id, cat->id}));
  // Starting at 99 shows that both outputs are really written. Either pointer may be null, and the
  // return value is the total of both kinds.
  uint32_t items = 99, cats = 99;
  EXPECT_EQ(s->child_counts(root, &items, &cats), 2u);
  EXPECT_EQ(items, 1u);
  EXPECT_EQ(cats, 1u);
  EXPECT_EQ(s->child_counts(root, nullptr, nullptr), 2u);
}

TEST_F(TreeOps, RemoveAndDetachAcceptOnlyDirectChildren) {
  Node* cat = add(root, 0);
  Node* grandchild = add(cat, 1);
  // The grandchild is below root, but its parent is cat, so both calls refuse it and leave cat's
  // list alone.
  EXPECT_EQ(s->remove_child(root, grandchild->id), TreeEdit::kNotAChild);
  EXPECT_EQ(s->detach_child(root, grandchild->id), TreeEdit::kNotAChild);
  EXPECT_EQ(s->remove_child(root, 0xDEADBEEF), TreeEdit::kNotAChild);
  EXPECT_EQ(cat->children.count, 1u);
  // The ids are copied first: removing cat destroys it with its subtree, and neither pointer may
  // be read after that.
  const NodeId cat_id = cat->id, gc_id = grandchild->id;
  EXPECT_EQ(s->remove_child(root, cat_id), TreeEdit::kDone);
  EXPECT_EQ(root->category_count, 0);
  EXPECT_EQ(s->lookup(gc_id), nullptr);
  EXPECT_EQ(s->remove_child(root, cat_id), TreeEdit::kNotAChild);  // second time: gone
}

TEST_F(TreeOps, DetachedNodeKeepsSubtreeAndMovesToTheEnd) {
  Node* a = add(root, 0);
  Node* b = add(root, 0);
  Node* moved = add(a, 0);
  Node* below = add(moved, 1);
  add(b, 1);
  // Detaching unlinks the node without destroying it: a's category count drops, the parent link is
  // gone and the item below goes along. As b already has a child, the insert also shows that the
  // node lands at the end.
  ASSERT_EQ(s->detach_child(a, moved->id), TreeEdit::kDone);
  EXPECT_EQ(a->category_count, 0);
  EXPECT_EQ(s->parent_of(moved), nullptr);
  s->insert_child(b, moved);
  EXPECT_EQ(ids_of(b).back(), moved->id);
  EXPECT_EQ(s->find_parent(root, below->id), moved->id);
  EXPECT_EQ(s->find_parent(root, moved->id), b->id);
}

TEST_F(TreeOps, ClearChildrenKeepsTheNodeItself) {
  Node* cat = add(root, 0);
  add(add(cat, 0), 1);
  add(cat, 1);
  s->clear_children(cat);
  EXPECT_EQ(cat->children.count, 0u);
  EXPECT_EQ(cat->category_count, 0);
  // Root and cat are left of five nodes; the inner category, its item and the direct item are
  // gone.
  EXPECT_EQ(s->live_nodes(), 2u);
  s->clear_children(cat);  // already empty
  EXPECT_EQ(s->live_nodes(), 2u);
}

TEST_F(TreeOps, FindParentBehavesLikeADepthFirstSearch) {
  Node* cat = add(root, 0);
  Node* item = add(cat, 1);
  Node* below_item = add(item, 1);  // only loading can make this
  Node* loose = s->make_node(0);
  EXPECT_EQ(s->find_parent(root, root->id), 0u);
  EXPECT_EQ(s->find_parent(root, cat->id), root->id);
  EXPECT_EQ(s->find_parent(root, item->id), cat->id);
  // The search finds an item but does not go on into its children, so from root this node has no
  // parent to report.
  EXPECT_EQ(s->find_parent(root, below_item->id), 0u);
  EXPECT_EQ(s->find_parent(root, loose->id), 0u);
  EXPECT_EQ(s->find_parent(root, 0), 0u);
  EXPECT_EQ(s->find_parent(root, 0x7FFFFFFF), 0u);
  // The start node's own list is searched even when the start is an item.
  EXPECT_EQ(s->find_parent(item, below_item->id), item->id);
  EXPECT_EQ(s->find_parent(cat, item->id), cat->id);
  EXPECT_EQ(s->find_parent(cat, cat->id), 0u);
  s->destroy_node(loose);
}

// tree_parent answers as the search from the root does, through every way
// a node comes to hang below an item or stops doing so.
TEST_F(TreeOps, TreeParentAgreesWithTheSearchFromTheRoot) {
  Node* a = add(root, 0);
  Node* item = add(a, 1);
  Node* loose_item = add(root, 1);
  std::vector<Node*> all{root, a, item, loose_item};
  auto agree = [&](const char* when) {
    for (Node* n : all) {
      EXPECT_EQ(s->tree_parent(n->id), s->find_parent(root, n->id)) << when << " " << n->id;
    }
    EXPECT_EQ(s->tree_parent(0), 0u);
    EXPECT_EQ(s->tree_parent(0x7FFFFFF0u), 0u);
  };
  agree("categories only above");
  EXPECT_FALSE(s->has_nodes_below_items());
  // One node under an item is enough to turn the answer true. From root the search does not reach
  // below or deeper, so tree_parent must give 0 for both.
  Node* below = add(item, 0);  // as a loaded file may place it
  Node* deeper = add(below, 0);
  all.push_back(below);
  all.push_back(deeper);
  EXPECT_TRUE(s->has_nodes_below_items());
  agree("a category below an item");
  // Moving below takes deeper with it, so nothing is left under an item and both have a parent
  // again.
  ASSERT_EQ(s->detach_child(item, below->id), TreeEdit::kDone);
  s->insert_child(a, below);
  EXPECT_FALSE(s->has_nodes_below_items());
  agree("moved out");
  add(loose_item, 1);
  EXPECT_TRUE(s->has_nodes_below_items());
  s->clear_children(loose_item);
  EXPECT_FALSE(s->has_nodes_below_items());
  add(add(deeper, 1), 0);
  EXPECT_TRUE(s->has_nodes_below_items());
  ASSERT_EQ(s->remove_child(a, below->id), TreeEdit::kDone);  // the whole subtree goes
  // below and deeper were destroyed with the subtree; their pointers must go before agree reads an
  // id through them.
  all.resize(4);
  EXPECT_FALSE(s->has_nodes_below_items());
  agree("removed");
  // Here the item leaves the tree with its child still under it, and the pair is destroyed from
  // outside.
  Node* holder = add(a, 1);
  add(holder, 0);
  ASSERT_EQ(s->detach_child(a, holder->id), TreeEdit::kDone);
  s->destroy_node(holder);
  EXPECT_FALSE(s->has_nodes_below_items());
}

TEST_F(TreeOps, NthChildCountsOnlyTheSelectedKind) {
  Node* p = add(root, 1);
  Node* q = add(root, 0);
  Node* r = add(root, 1);
  Node* t = add(root, 0);
  // The list is p, q, r, t with items at p and r. Category 1 skips p and r and gives t; kind 7 is
  // treated as an item, so its place 1 is r. A place past the end gives 0, even 0xFFFFFFFF.
  struct Case {
    int32_t kind;  // a record kind, as adjust_sub_order takes it
    uint32_t index;
    NodeId want;
  } cases[] = {{0, 0, q->id}, {0, 1, t->id}, {0, 2, 0},     {1, 0, p->id},
               {1, 1, r->id}, {1, 4, 0},     {7, 1, r->id}, {1, 0xFFFFFFFF, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(s->nth_child(root, child_kind_of(c.kind), c.index), c.want)
        << "kind " << c.kind << " index " << c.index;
  }
  Node* empty = s->make_node(0);
  EXPECT_EQ(s->nth_child(empty, ChildKind::kCategories, 0), 0u);
  s->destroy_node(empty);
}

TEST_F(TreeOps, EnumerationStaysRightAcrossChangesOfTheList) {
  std::vector<Node*> items;
  for (int i = 0; i < 10; ++i) {
    items.push_back(add(root, 1));
    add(root, 0);
  }
  EXPECT_EQ(s->nth_child(root, ChildKind::kItems, 5), items[5]->id);
  // Changes drop the cursor: the next answers must reflect them.
  ASSERT_EQ(s->remove_child(root, items[3]->id), TreeEdit::kDone);
  // Without items[3] the items run 0, 1, 2, 4, 5, 6, so place 5 is now items[6] and place 3 is
  // items[4].
  EXPECT_EQ(s->nth_child(root, ChildKind::kItems, 5), items[6]->id);
  EXPECT_EQ(s->nth_child(root, ChildKind::kItems, 3), items[4]->id);
  std::vector<NodeId> order;
  for (int i = 9; i >= 0; --i) {
    if (i != 3) order.push_back(items[i]->id);
  }
  ASSERT_EQ(s->reorder_children(root, ChildKind::kItems, order.data()), TreeEdit::kDone);
  EXPECT_EQ(enumerate(root, ChildKind::kItems), order);
  EXPECT_EQ(s->nth_child(root, ChildKind::kItems, 2), order[2]);  // backwards from the cursor
}

// Gives root the children c1, i1, c2, i2, i3, so that the kinds are interleaved and moving one
// kind could disturb the other.
class Reorder : public TreeOps {
 protected:
  void SetUp() override {
    TreeOps::SetUp();
    c1 = add(root, 0);
    i1 = add(root, 1);
    c2 = add(root, 0);
    i2 = add(root, 1);
    i3 = add(root, 1);
  }
  Node *c1, *i1, *c2, *i2, *i3;
};

TEST_F(Reorder, ItemsAndCategoriesMoveWithinTheirOwnPlaces) {
  const NodeId items[] = {i3->id, i1->id, i2->id, 12345};  // extra entry ignored
  ASSERT_EQ(s->reorder_children(root, ChildKind::kItems, items), TreeEdit::kDone);
  // The items hold places 1, 3 and 4 of the list, and i3, i1, i2 fill them in turn; c1 and c2 stay
  // at 0 and 2.
  EXPECT_EQ(ids_of(root), (std::vector<NodeId>{c1->id, i3->id, c2->id, i1->id, i2->id}));
  const NodeId cats[] = {c2->id, c1->id};
  ASSERT_EQ(s->reorder_children(root, ChildKind::kCategories, cats), TreeEdit::kDone);
  EXPECT_EQ(ids_of(root), (std::vector<NodeId>{c2->id, i3->id, c1->id, i1->id, i2->id}));
  // A relinked list can read right from the front and still have a wrong count, tail or parent
  // link, so these are checked as well.
  EXPECT_EQ(root->category_count, 2);
  EXPECT_EQ(root->children.count, 5u);
  EXPECT_EQ(s->nth_child(root, ChildKind::kCategories, 0), c2->id);
  EXPECT_EQ(s->parent_of(s->at(root->children.last)), root);
  EXPECT_EQ(s->at(root->children.last)->id, i2->id);
}

TEST_F(Reorder, ArraysThatDoNotMatchTheChildrenChangeNothing) {
  Node* other = add(c1, 1);
  const std::vector<NodeId> before = ids_of(root);
  // Each array has three entries, one for each item of root, because reorder_children is told no
  // length and reads that many.
  const std::vector<std::vector<NodeId>> bad = {
      {i1->id, i1->id, i2->id},     // repeated, one missing
      {i1->id, i2->id, c1->id},     // a category among the items
      {i1->id, i2->id, other->id},  // a grandchild
      {i1->id, i2->id, 0},         {i1->id, i2->id, 0xABCDEF01},
  };
  for (const auto& order : bad) {
    EXPECT_EQ(s->reorder_children(root, ChildKind::kItems, order.data()), TreeEdit::kWrongOrder);
    EXPECT_EQ(ids_of(root), before);
  }
  EXPECT_EQ(s->reorder_children(root, ChildKind::kItems, nullptr), TreeEdit::kWrongOrder);
}

TEST_F(Reorder, NoChildOfTheKindReadsNoArray) {
  // This node has an item but no category, so a category order needs no entries and null is
  // accepted.
  Node* empty = add(root, 0);
  add(empty, 1);
  EXPECT_EQ(s->reorder_children(empty, ChildKind::kCategories, nullptr), TreeEdit::kDone);
  EXPECT_EQ(empty->children.count, 1u);
}

}  // namespace
}  // namespace th
