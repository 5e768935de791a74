// Saving: the bytes of a saved file (pre-order, lines, records, header,
// check value, length), what is left out, and every failing operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "history_bytes.h"
#include "historyfile/check_value.h"
#include "historyfile/load.h"
#include "historyfile/save.h"
#include "platform/memory.h"
#include "test_fs.h"
#include "test_hooks/allocation.h"
#include "tree/store.h"

namespace {

using th_test::Bytes;
using th_test::FsOp;
using th_test::TestFs;

// A store of its own with helpers to grow a tree in it.
class Tree {
 public:
  Tree() {
    root = store.make_node(0);
    store.root_id = root->id;
  }
  th::Node* add(th::Node* parent, int32_t kind, const std::string& record) {
    th::Node* n = store.make_node(kind);
    store.insert_child(parent, n);
    if (!record.empty()) give(n, record);
    return n;
  }
  void give(th::Node* n, const std::string& record) {
    uint8_t* buf = store.new_record(static_cast<uint32_t>(record.size()));
    std::memcpy(buf, record.data(), record.size());
    store.set_record(n, buf, static_cast<uint32_t>(record.size()),
                     th::record_fcs(buf, record.size()));
  }
  th::Store store;
  th::Node* root;
};

// The printable part is 5 + 8 + 1 + 8 + 1 + 1 + 1 + 8 = 33 characters, and three zero bytes bring
// the line to 36. The cut at 33 holds only while kind is a single digit.
std::string line_text(uint32_t parent, uint32_t id, int kind, size_t len) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "item=%08x %08x %d %08x", parent, id, kind,
                static_cast<unsigned>(len));
  return std::string(buf, 33) + std::string(3, '\0');
}

// "version=02.05 " is 14 characters, the check value 4, a space, the count 8 and the newline 1: 28
// in all, padded with 22 zero bytes to the fixed 50. The version matches the 2 and 5 that save()
// passes.
std::string header_text(uint16_t check, uint32_t count) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "version=02.05 %04x %08x\n", check, count);
  return std::string(buf, 28) + std::string(22, '\0');
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class SaveTest : public ::testing::Test {
 protected:
  // The result alone does not tell a file that could not be opened from one that was spoilt
  // halfway; opened, taken from run.touched, does.
  bool save(const char* path = "h", bool* opened = nullptr) {
    th::SaveRun run;
    const bool r = th::save_history_file(2, 5, path, tree.store, &run);
    if (opened != nullptr) *opened = run.touched;
    return r;
  }
  TestFs fs;
  // Declared after fs, so it is destroyed first and the library lets go of fs while fs still
  // exists.
  th_test::UseFs use{fs};
  Tree tree;
};

TEST_F(SaveTest, WritesTheTreeInPreOrderWithLinesRecordsAndHeader) {
  tree.give(tree.root, "root-record");
  th::Node* a = tree.add(tree.root, 0, "cat-A");
  th::Node* a1 = tree.add(a, 7, "item-a1 with a longer record");
  th::Node* b = tree.add(a, 0, "cat-B");
  th::Node* r1 = tree.add(tree.root, 1, "item-r1");
  ASSERT_TRUE(save());

  struct Want {
    th::Node* parent;
    th::Node* node;
    int kind;
    std::string record;
  };
  const Want blocks[] = {{tree.root, tree.root, 0, "root-record"},
                         {tree.root, a, 0, "cat-A"},
                         {a, a1, 1, "item-a1 with a longer record"},
                         {a, b, 0, "cat-B"},
                         {tree.root, r1, 1, "item-r1"}};
  std::string body;
  std::string records;
  for (const Want& w : blocks) {
    body += line_text(w.parent->id, w.node->id, w.kind, w.record.size()) + w.record;
    records += w.record;
  }
  const uint16_t fcs =
      th::fcs16_run(th::kFcsInit, reinterpret_cast<const uint8_t*>(records.data()), records.size());
  const std::string file = as_text(fs.bytes("h"));
  EXPECT_EQ(file.size(), 50 + 36 * 5 + records.size());
  EXPECT_EQ(file, header_text(static_cast<uint16_t>(~fcs), 5) + body);
}

// A snapshot formats each node line once, when it puts the blocks in
// file order: every file written from it takes those bytes as they are.
TEST_F(SaveTest, ASnapshotHoldsEachNodeLineFormattedForEveryFileItWrites) {
  tree.give(tree.root, "root-record");
  th::Node* a = tree.add(tree.root, 0, "cat-A");
  th::Node* a1 = tree.add(a, 1, "item-a1");
  th::Node* r1 = tree.add(tree.root, 1, "item-r1 longer");
  th::SaveSnapshot snapshot;
  {
    th::LockGuard guard(tree.store.lock);
    ASSERT_TRUE(snapshot.take_tree(tree.store, false));
  }
  snapshot.arrange(tree.store);
  const std::string lines[] = {
      line_text(tree.root->id, tree.root->id, 0, 11), line_text(tree.root->id, a->id, 0, 5),
      line_text(a->id, a1->id, 1, 7), line_text(tree.root->id, r1->id, 1, 14)};
  ASSERT_EQ(snapshot.count(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(snapshot.blocks()[i].line), 36), lines[i])
        << i;
  }
  ASSERT_TRUE(th::save_history_file(2, 5, "h", snapshot));
  ASSERT_TRUE(th::save_history_file(2, 5, "h2", snapshot));
  EXPECT_EQ(fs.bytes("h"), fs.bytes("h2"));
  const std::string file = as_text(fs.bytes("h"));
  EXPECT_EQ(file.substr(50, 36), lines[0]);
  EXPECT_EQ(file.substr(50 + 36 + 11, 36), lines[1]);
}

TEST_F(SaveTest, LeavesOutNodesWithoutRecordAndChildrenOfItems) {
  tree.give(tree.root, "R");
  // A node without a record takes its whole subtree with it: below-bare has a record and is still
  // left out.
  th::Node* bare = tree.add(tree.root, 0, "");
  tree.add(bare, 0, "below-bare");
  th::Node* item = tree.add(tree.root, 1, "I");
  tree.add(item, 0, "below-item");
  th::Node* kept = tree.add(tree.root, 0, "K");
  ASSERT_TRUE(save());
  const std::string records = "RIK";
  const uint16_t fcs =
      th::fcs16_run(th::kFcsInit, reinterpret_cast<const uint8_t*>(records.data()), 3);
  const std::string want = header_text(static_cast<uint16_t>(~fcs), 3) +
                           line_text(tree.root->id, tree.root->id, 0, 1) + "R" +
                           line_text(tree.root->id, item->id, 1, 1) + "I" +
                           line_text(tree.root->id, kept->id, 0, 1) + "K";
  EXPECT_EQ(as_text(fs.bytes("h")), want);
}

// Same-sized record changes after a full save: the plan finds each
// written record where that save put it (its node line and old record
// stand there), in file order, leaves out the nodes the save did not
// write, and the patch ends byte for byte as a full save of the changed
// tree.
TEST_F(SaveTest, APatchPlanFindsTheChangedRecordsWhereTheLastFullSaveWroteThem) {
  tree.give(tree.root, "root-record");
  th::Node* a = tree.add(tree.root, 0, "cat-A");
  th::Node* a1 = tree.add(a, 7, "item-a1 with a longer record");
  th::Node* b = tree.add(a, 0, "cat-B");
  th::Node* b1 = tree.add(b, 3, "item-b1");
  th::Node* bare = tree.add(tree.root, 0, "");
  th::Node* hidden = tree.add(bare, 1, "below-bare");
  th::Node* item = tree.add(tree.root, 1, "item-r1");
  th::Node* below_item = tree.add(item, 1, "below-item");
  th::Node* last = tree.add(tree.root, 1, "last");
  struct Case {
    const char* what;
    std::vector<th::Node*> changed;
    size_t written;  // of them, the save wrote this many
  };
  const Case cases[] = {
      {"the root's record", {tree.root}, 1},
      {"the last block", {last}, 1},
      {"records in reverse file order", {last, b1, item, a1, a}, 5},
      {"records the save left out", {hidden, below_item}, 0},
      {"every record", {tree.root, a, a1, b, b1, hidden, item, below_item, last}, 7},
  };
  char fill = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    th::SaveRun run;
    ASSERT_TRUE(th::save_history_file(2, 5, "h", tree.store, &run));
    tree.store.saves.mark_saved();
    const Bytes saved = fs.bytes("h");
    for (th::Node* n : c.changed) tree.give(n, std::string(n->record_size, fill));
    ++fill;
    th::PatchPlan plan;
    ASSERT_TRUE(th::plan_patch(tree.store, run.totals, &plan));
    ASSERT_EQ(plan.records.size(), c.written);
    uint64_t end = 0;
    for (const th::RecordPatch& p : plan.records) {
      ASSERT_GE(p.offset, end + th::kNodeLineSize);
      ASSERT_LE(p.offset + p.size, saved.size());
      EXPECT_EQ(std::memcmp(saved.data() + p.offset - th::kNodeLineSize, p.line, th::kNodeLineSize),
                0);
      EXPECT_EQ(std::memcmp(saved.data() + p.offset, p.before, p.size), 0);
      end = p.offset + p.size;
    }
    bool touched = false;
    ASSERT_TRUE(th::patch_history_file(2, 5, "h", plan, &touched));
    ASSERT_TRUE(save("whole"));
    EXPECT_EQ(fs.bytes("h"), fs.bytes("whole"));
  }
}

// The places a full save notes stay known through same-sized record
// changes only: any other change of the tree forgets them, the next full
// save notes them again, and a save whose walk does not end notes none.
// A save without memory for them (the allocations after the snapshot's)
// saves the file all the same; no patch can be planned until a save notes
// them.
TEST_F(SaveTest, TheBlockPlacesOfAFullSaveLastUntilTheTreeChangesBeyondSameSizedRecords) {
  tree.give(tree.root, "R");
  for (bool persistent : {false, true}) {
    th::set_alloc_failure(3, persistent);  // after the snapshot's two
    EXPECT_TRUE(save());
    th::set_alloc_failure(0, false);
    uint32_t none_blocks = 0;
    uint64_t none_length = 0;
    EXPECT_FALSE(tree.store.saves.places_known(&none_blocks, &none_length)) << persistent;
    th::PatchPlan none;
    EXPECT_FALSE(th::plan_patch(tree.store, th::SaveTotals{}, &none)) << persistent;
  }
  th::Node* c = tree.add(tree.root, 0, "C");
  th::Node* i = tree.add(c, 1, "item");
  th::Node* j = tree.add(c, 1, "jtem");
  th::Node* k = nullptr;
  struct Case {
    const char* what;
    std::function<void()> change;
    bool known;
  };
  const Case cases[] = {
      {"a record of the same size", [&] { tree.give(i, "ITEM"); }, true},
      {"a longer record", [&] { tree.give(i, "item+"); }, false},
      {"a shorter record", [&] { tree.give(i, "it"); }, false},
      {"a record taken away", [&] { tree.store.set_record(j, nullptr, 0, 0); }, false},
      {"a record given", [&] { tree.give(j, "j"); }, false},
      {"an add", [&] { k = tree.add(c, 1, "more"); }, false},
      {"a reorder",
       [&] {
         const NodeId order[] = {k->id, j->id, i->id};
         ASSERT_EQ(tree.store.reorder_children(c, th::ChildKind::kItems, order),
                   th::TreeEdit::kDone);
       },
       false},
      {"a delete", [&] { ASSERT_EQ(tree.store.remove_child(c, k->id), th::TreeEdit::kDone); },
       false},
      {"a new root",
       [&] {
         th::Node* other = tree.store.make_node(0);
         tree.give(other, "S");
         tree.store.replace_root(other);
         tree.root = other;
       },
       false},
  };
  uint32_t blocks = 0;
  uint64_t length = 0;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    th::SaveRun run;
    ASSERT_TRUE(th::save_history_file(2, 5, "h", tree.store, &run));
    ASSERT_TRUE(tree.store.saves.places_known(&blocks, &length));
    EXPECT_EQ(blocks, run.totals.node_count);
    EXPECT_EQ(length, fs.bytes("h").size());
    cs.change();
    EXPECT_EQ(tree.store.saves.places_known(&blocks, &length), cs.known);
  }
  c = tree.add(tree.root, 0, "C2");
  fs.fail(th_test::kWrite, 3);  // the first block's record
  EXPECT_FALSE(save());
  fs.disarm();
  EXPECT_FALSE(tree.store.saves.places_known(&blocks, &length));
  th::SaveRun run;
  ASSERT_TRUE(th::save_history_file(2, 5, "h", tree.store, &run));
  tree.store.saves.mark_saved();
  tree.give(c, "c2");
  th::PatchPlan plan;
  ASSERT_TRUE(th::plan_patch(tree.store, run.totals, &plan));
  ASSERT_EQ(plan.records.size(), 1u);
  EXPECT_EQ(plan.records[0].offset, 50u + 36 + 1 + 36);
  // Totals of another save than the one the places were noted with give
  // no plan: a full save is needed.
  th::SaveTotals other = run.totals;
  other.length += 1;
  EXPECT_FALSE(th::plan_patch(tree.store, other, &plan));
}

TEST_F(SaveTest, RootWithoutRecordGivesAnEmpty50ByteFile) {
  tree.add(tree.root, 0, "not written: the root has no record");
  ASSERT_TRUE(save());
  // With no record written, both the check value and the count are expected to be 0, and the
  // header keeps its full size.
  EXPECT_EQ(as_text(fs.bytes("h")), header_text(0, 0));
}

TEST_F(SaveTest, ReplacesALongerEarlierFileWithoutTrailingBytes) {
  fs.put("h", Bytes(5000, 'x'));
  tree.give(tree.root, "short");
  ASSERT_TRUE(save());
  EXPECT_EQ(fs.bytes("h").size(), 50u + 36u + 5u);
}

// A power cut at any operation of a save, with any subset of the pending
// operations reaching the disk: a file that passes its check is the
// earlier one or the new one, never an earlier header in front of new
// blocks, nor a header in front of blocks that did not reach the disk.
TEST_F(SaveTest, APowerCutLeavesNoMixOfTheOldAndTheNewFile) {
  const char* records[] = {"root record", "category", "item record"};
  Tree earlier;  // the same records under other node ids
  for (Tree* t : {&earlier, &tree}) {
    t->give(t->root, records[0]);
    t->add(t->add(t->root, 0, records[1]), 1, records[2]);
  }
  ASSERT_TRUE(th::save_history_file(2, 5, "h", earlier.store));
  const Bytes old = fs.bytes("h");
  ASSERT_TRUE(save());
  const Bytes fresh = fs.bytes("h");
  ASSERT_NE(old, fresh);
  // The operations of the same save run to its end: the crash falls at
  // each of them in turn, whatever the save comes to be made of.
  fs.put("h", old);
  fs.crash_at(0);
  ASSERT_TRUE(save());
  ASSERT_EQ(fs.bytes("h"), fresh);
  const uint64_t ops = fs.disk_ops();
  ASSERT_GT(ops, 0u);
  for (uint64_t k = 1; k <= ops; ++k) {
    fs.put("h", old);
    fs.crash_at(k);
    save();
    const size_t pending = fs.state("h").pending.size();
    ASSERT_LE(pending, 12u);
    const TestFs crashed = fs;
    for (uint32_t mask = 0; mask < (1u << pending); ++mask) {
      fs = crashed;
      fs.restart_partial([mask](const std::string&, size_t i) { return (mask >> i) & 1; });
      const Bytes got = fs.bytes("h");
      if (th::check_history_file("h", nullptr) == 0) {
        EXPECT_TRUE(got == old || got == fresh) << "crash at " << k << " mask " << mask;
      }
    }
  }
}

TEST_F(SaveTest, CommitsTheFile) {
  tree.give(tree.root, "durable");
  ASSERT_TRUE(save());
  EXPECT_EQ(fs.state("h").durable, fs.bytes("h"));
  EXPECT_TRUE(fs.state("h").pending.empty());
}

TEST_F(SaveTest, FileThatCannotBeOpenedIsNotTouched) {
  fs.put("h", th_test::bytes_of("earlier"));
  fs.set_unwritable("h");
  tree.give(tree.root, "R");
  // Starts as the opposite of the expected value, so the check below cannot pass by accident.
  bool opened = true;
  EXPECT_FALSE(save("h", &opened));
  EXPECT_FALSE(opened);
  EXPECT_EQ(as_text(fs.bytes("h")), "earlier");
}

// Every operation of a save made to fail in turn: the result is -1; a
// failing write, seek or early commit leaves a file that the loader
// refuses (it does not start with a header), a failing last commit or
// close a complete file.
TEST_F(SaveTest, EveryFailingOperationGivesMinusOne) {
  tree.give(tree.root, "R");
  th::Node* c = tree.add(tree.root, 0, "C");
  tree.add(c, 1, "item");
  ASSERT_TRUE(save());
  const Bytes good = fs.bytes("h");
  const uint64_t writes = 1 + 2 * 3 + 1;
  struct Case {
    FsOp op;
    uint64_t k;
    bool complete;
  };
  std::vector<Case> cases = {{th_test::kSeek, 1, false},   {th_test::kCommit, 1, false},
                             {th_test::kCommit, 2, false}, {th_test::kCommit, 3, true},
                             {th_test::kClose, 1, true},   {th_test::kCut, 1, false}};
  for (uint64_t k = 1; k <= writes; ++k) cases.push_back({th_test::kWrite, k, false});
  for (size_t prefix : {size_t{0}, size_t{3}}) {
    for (const Case& cs : cases) {
      fs.put("h", th_test::bytes_of("earlier"));
      fs.set_failed_write_prefix(prefix);
      fs.fail(cs.op, cs.k);
      bool opened = false;
      EXPECT_FALSE(save("h", &opened)) << static_cast<int>(cs.op) << " " << cs.k;
      EXPECT_TRUE(opened);
      fs.disarm();
      const bool complete = fs.bytes("h") == good;
      EXPECT_EQ(complete, cs.complete) << static_cast<int>(cs.op) << " " << cs.k;
      if (!cs.complete) {
        EXPECT_EQ(th::check_history_file("h", nullptr), -2);
      }
    }
  }
}

TEST_F(SaveTest, WriteNodeBlocksCountsBlocksAndStopsAtTheFirstFailure) {
  tree.give(tree.root, "R");
  for (int i = 0; i < 4; ++i) tree.add(tree.root, 1, "item" + std::to_string(i));
  auto file = fs.create_committed("w");
  uint16_t fcs = th::kFcsInit;
  bool failed = false;
  EXPECT_EQ(th::write_node_blocks(tree.store, *file, tree.root, 77, &fcs, &failed), 5u);
  EXPECT_FALSE(failed);
  const std::string all = "Ritem0item1item2item3";
  EXPECT_EQ(fcs,
            th::fcs16_run(th::kFcsInit, reinterpret_cast<const uint8_t*>(all.data()), all.size()));
  EXPECT_EQ(as_text(fs.bytes("w")).substr(0, 33), line_text(77, tree.root->id, 0, 1).substr(0, 33));

  fs.fail(th_test::kWrite, 5);  // the third block's line
  auto again = fs.create_committed("w2");
  failed = false;
  EXPECT_EQ(th::write_node_blocks(tree.store, *again, tree.root, 77, nullptr, &failed), 2u);
  EXPECT_TRUE(failed);
}

}  // namespace
