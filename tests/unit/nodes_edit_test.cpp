// The exports that change the tree's shape: delete, move and reorder, with
// every refusal leaving the tree as it was.
#include <gtest/gtest.h>

#include <vector>

#include "api_test_support.h"

namespace th_test {
namespace {

// Below the root: category a (category a1 with item a1i, item ai), category
// b, item r; `gone` names a deleted node, `stray` a category below an item.
class EditTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    a_ = add_cat(root_, "a");
    a1_ = add_cat(a_, "a1");
    a1i_ = add_item(a1_, "a1i");
    ai_ = add_item(a_, "ai");
    b_ = add_cat(root_, "b");
    r_ = add_item(root_, "r");
    // Created and then deleted, so this id was valid once; kNeverHandedOut covers ids that never
    // were.
    gone_ = add_cat(root_, "gone");
    ASSERT_EQ(delete_category(gone_), 0);
    stray_ = raw_child(ai_, 0);
  }
  NodeId a_ = 0, a1_ = 0, a1i_ = 0, ai_ = 0, b_ = 0, r_ = 0, gone_ = 0, stray_ = 0;
};

TEST_F(EditTest, DeleteTakesTheWholeSubtree) {
  const uint32_t cats_before = info_of(root_).sub_category_count;
  EXPECT_EQ(delete_category(a_), 0);
  // A deleted node reports parent 0, and so do its descendants at every depth, here down to a1i
  // two levels below a.
  for (NodeId id : {a_, a1_, a1i_, ai_}) EXPECT_EQ(get_parent_id(id), 0u) << id;
  // Only direct children count: a1 goes as well, yet the root's count falls by one.
  EXPECT_EQ(info_of(root_).sub_category_count, cats_before - 1);
  EXPECT_EQ(delete_category(a_), -1);
  EXPECT_EQ(snapshot().size(), 3u);  // root, b and r
}

TEST_F(EditTest, BothDeleteNamesTakeEitherKind) {
  const uint32_t items_before = info_of(a1_).item_count;
  // The names are crossed on purpose: an item goes through delete_category here, and a category
  // through delete_item below.
  EXPECT_EQ(delete_category(a1i_), 0);
  EXPECT_EQ(info_of(a1_).item_count, items_before - 1);
  EXPECT_EQ(delete_item(b_), 0);
  EXPECT_EQ(get_parent_id(b_), 0u);
  EXPECT_EQ(delete_item(b_), -1);
}

TEST_F(EditTest, RefusedDeletesChangeNothing) {
  const std::vector<NodeView> before = snapshot();
  for (NodeId id : {NodeId{0}, root_, gone_, kNeverHandedOut, stray_}) {
    EXPECT_EQ(delete_category(id), -1) << id;
    EXPECT_EQ(delete_item(id), -1) << id;
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(EditTest, MoveKeepsRecordAndSubtree) {
  const std::vector<NodeView> before = snapshot();
  // The destination comes first: this puts a below b. The category goes through move_item, so the
  // name does not restrict the kind.
  EXPECT_EQ(move_item(b_, a_), 0);
  EXPECT_EQ(get_parent_id(a_), b_);
  EXPECT_EQ(get_parent_id(a1i_), a1_);
  EXPECT_EQ(get_category_info(b_, 0, nullptr), a_);
  const std::vector<NodeView> after = snapshot();
  ASSERT_EQ(after.size(), before.size());
  // Nodes are matched by id, not by position, because the move changes where a and its subtree
  // stand in the snapshot. Only the parent of a may differ; its descendants keep theirs.
  for (const NodeView& v : after) {
    for (const NodeView& w : before) {
      if (v.id != w.id) continue;
      EXPECT_EQ(v.record, w.record);
      EXPECT_EQ(v.parent, v.id == a_ ? b_ : w.parent);
    }
  }
  // A move to the node's own parent puts it last there.
  EXPECT_EQ(move_category(a1_, a1i_), 0);
  const NodeId i2 = add_item(a1_, "second");
  // With two items the effect shows: a1i, second becomes second, a1i.
  EXPECT_EQ(move_category(a1_, a1i_), 0);
  EXPECT_EQ(get_item_info(a1_, 0, nullptr), i2);
  EXPECT_EQ(get_item_info(a1_, 1, nullptr), a1i_);
}

TEST_F(EditTest, RefusedMovesChangeNothing) {
  const std::vector<NodeView> before = snapshot();
  // Destination first, as in the calls. Besides ids that name no usable node, the cases hold the
  // root as the node, items as destinations (r, ai), a node moved into itself (a, a) and a node
  // moved below its own descendant (a1, a).
  const struct {
    NodeId destination, node;
  } cases[] = {
      {0, a1_},     {b_, 0},      {b_, root_},  {b_, gone_}, {b_, kNeverHandedOut},
      {b_, stray_}, {gone_, a1_}, {r_, a1_},    {ai_, b_},   {kNeverHandedOut, a1_},
      {a_, a_},     {a1_, a_},    {stray_, b_}, {0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(move_category(c.destination, c.node), -1) << c.destination << "<-" << c.node;
    EXPECT_EQ(move_item(c.destination, c.node), -1) << c.destination << "<-" << c.node;
  }
  EXPECT_EQ(snapshot(), before);
}

// Children of one category, in order: C1, I1, C2, I2, I3.
class OrderTest : public StoreTest {
 protected:
  // The kinds are interleaved so that a reorder of one kind also shows whether the other kept its
  // places.
  void SetUp() override {
    StoreTest::SetUp();
    p_ = add_cat(root_, "p");
    c1_ = add_cat(p_, "C1");
    i1_ = add_item(p_, "I1");
    c2_ = add_cat(p_, "C2");
    i2_ = add_item(p_, "I2");
    i3_ = add_item(p_, "I3");
  }
  // Filters the snapshot by parent, so the result has the order in which the snapshot lists the
  // siblings.
  std::vector<NodeId> children() {
    std::vector<NodeId> out;
    for (const NodeView& v : snapshot()) {
      if (v.parent == p_) out.push_back(v.id);
    }
    return out;
  }
  NodeId p_ = 0, c1_ = 0, i1_ = 0, c2_ = 0, i2_ = 0, i3_ = 0;
};

TEST_F(OrderTest, ReordersOneKindAndKeepsTheOther) {
  const NodeId items[] = {i3_, i1_, i2_, c1_};  // extra entries are not read
  // A nonzero first argument selects items, 0 selects categories. The chosen kind is dealt out
  // over the places it already holds: items sit at places 2, 4 and 5, so i3, i1, i2 turn C1 I1 C2
  // I2 I3 into C1 I3 C2 I1 I2. The last argument does not limit what is read: 0 here and 99 below
  // both succeed.
  EXPECT_EQ(adjust_sub_order(7, p_, items, 0), 0);
  EXPECT_EQ(children(), (std::vector<NodeId>{c1_, i3_, c2_, i1_, i2_}));
  const NodeId cats[] = {c2_, c1_};
  EXPECT_EQ(adjust_sub_order(0, p_, cats, 99), 0);
  EXPECT_EQ(children(), (std::vector<NodeId>{c2_, i3_, c1_, i1_, i2_}));
  EXPECT_EQ(get_item_info(p_, 0, nullptr), i3_);
  EXPECT_EQ(get_category_info(p_, 1, nullptr), c1_);
  EXPECT_EQ(info_of(p_).item_count, 3u);
  EXPECT_EQ(info_of(p_).sub_category_count, 2u);
}

TEST_F(OrderTest, AParentWithoutChildrenOfTheKindReadsNoArray) {
  const NodeId empty = add_cat(p_, "empty");
  EXPECT_EQ(adjust_sub_order(0, empty, nullptr, 0), 0);
  // c1 is a category with no items, so a null array is accepted; for p, which has three, the next
  // test expects -1.
  EXPECT_EQ(adjust_sub_order(1, c1_, nullptr, 0), 0);
  EXPECT_EQ(adjust_sub_order(1, i1_, nullptr, 0), 0);  // an item has no children
}

TEST_F(OrderTest, ArraysThatDoNotFitChangeNothing) {
  const NodeId gone = add_item(root_, "gone");
  ASSERT_EQ(delete_item(gone), 0);
  const NodeId elsewhere = add_item(root_, "elsewhere");
  // Taken after the setup above, so the comparison at the end covers the refused calls alone.
  const std::vector<NodeView> before = snapshot();
  // Each array has three entries, as many as p has items, so the entries themselves cause the
  // refusal: a duplicate that leaves i3 out, a category, another parent's item, a deleted id,
  // zero, and an id never handed out.
  const std::vector<std::vector<NodeId>> bad_items = {
      {i1_, i1_, i2_},  {i1_, i2_, c1_}, {i1_, i2_, elsewhere},
      {i1_, i2_, gone}, {i1_, i2_, 0},   {i3_, i2_, kNeverHandedOut},
  };
  for (const auto& order : bad_items) EXPECT_EQ(adjust_sub_order(1, p_, order.data(), 3), -1);
  EXPECT_EQ(adjust_sub_order(1, p_, nullptr, 0), -1);
  const NodeId cats[] = {c1_, c2_};
  // The array would fit p, so here the parent alone is the reason for the refusal.
  for (NodeId parent : {NodeId{0}, gone, kNeverHandedOut}) {
    EXPECT_EQ(adjust_sub_order(0, parent, cats, 2), -1) << parent;
  }
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace th_test
