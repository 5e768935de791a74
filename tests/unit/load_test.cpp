// Loading: round trips with the saver, every reading quirk of the format,
// hostile files (huge counts and lengths), the parent search against a
// literal model of it, running out of memory, checking and scanning.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "history_bytes.h"
#include "historyfile/block_reader.h"
#include "historyfile/check_value.h"
#include "historyfile/format.h"
#include "historyfile/load.h"
#include "historyfile/save.h"
#include "hostile_files.h"
#include "platform/memory.h"
#include "test_fs.h"
#include "test_hooks/allocation.h"
#include "tree/store.h"
#include "tree_dump.h"

namespace {

using th_test::Bytes;
using th_test::bytes_of;
using th_test::HistoryBytes;
using th_test::TestFs;

// One node of a loaded tree, in pre-order (below items too).
struct Seen {
  // Depth, saved id, kind and record are compared together, so two equal lists in pre-order mean
  // the same tree: pre-order with depths fixes every parent and the order of siblings.
  size_t depth;
  uint32_t saved_id;
  int32_t kind;
  Bytes record;
  bool operator==(const Seen& o) const {
    return depth == o.depth && saved_id == o.saved_id && kind == o.kind && record == o.record;
  }
};

// Flattens the store's tree into plain values, so a snapshot can be compared after a later load
// has replaced the nodes it was taken from.
std::vector<Seen> seen(const th::Store& s) {
  std::vector<Seen> out;
  for (const tree_dump::DumpedNode& d : tree_dump::nodes(s)) {
    out.push_back({d.depth, d.saved_id, d.kind, d.record});
  }
  return out;
}

class LoadTest : public ::testing::Test {
 protected:
  // Starts the store with two nodes, a root and one child, neither of them with a saved id from a
  // file. A failed load is measured against this tree.
  LoadTest() {
    th::Node* root = store.make_node(0);
    store.root_id = root->id;
    store.insert_child(root, store.make_node(0));  // the tree a failed load keeps
  }
  // An ASSERT leaves a test early, possibly with a failure still armed. Clearing it here keeps it
  // from reaching the tests that run afterwards.
  ~LoadTest() override { th::set_alloc_failure(0, false); }
  // Replaces the file "h" and loads it into the fixture's one store. Store, major and minor carry
  // over between calls, so a second load in the same test starts from what the first one left.
  int32_t load(const Bytes& file) {
    fs.put("h", file);
    return th::load_history_file(&major, &minor, "h", store);
  }
  // What a failed load must leave as it was.
  struct State {
    NodeId root;
    uint32_t live;
    std::vector<Seen> tree;
    // The live count is compared besides the tree because nodes that a failed load made but never
    // linked below the root would not show up in a walk of the tree.
    bool operator==(const State& o) const {
      return root == o.root && live == o.live && tree == o.tree;
    }
  };
  State state() const { return {store.root_id, store.live_nodes(), seen(store)}; }

  TestFs fs;
  th_test::UseFs use{fs};
  th::Store store;
  // No file built here carries -7 as a version number, so finding it after a load proves that the
  // load did not write the caller's number.
  int32_t major = -7;
  int32_t minor = -7;
};

// The loaded tree without saved ids, to compare trees of different files.
std::vector<Seen> shape(const th::Store& s) {
  // Zeroes the ids because the saver numbers nodes itself: the same tree can carry different ids
  // in two files. Depth, kind, record and order remain to be compared.
  std::vector<Seen> out = seen(s);
  for (Seen& x : out) x.saved_id = 0;
  return out;
}

TEST_F(LoadTest, SaveLoadSaveGivesTheSameRecordsOrderCountAndCheckValue) {
  const Bytes file = HistoryBytes()
                         .block(1, 1, 0, bytes_of("root"))
                         .block(1, 2, 0, bytes_of("cat"))
                         .block(2, 3, 1, bytes_of("item in cat"))
                         .block(2, 4, 0, bytes_of("sub"))
                         .block(4, 5, 1, bytes_of("deep item"))
                         .block(1, 6, 1, bytes_of("item in root"))
                         .build();
  // Has to be an ASSERT: the rest of the test saves what this load produced, and would only repeat
  // the failure in less clear forms.
  ASSERT_EQ(load(file), 0);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 5);
  const std::vector<Seen> want = {
      {0, 1, 0, bytes_of("root")},        {1, 2, 0, bytes_of("cat")},
      {2, 3, 1, bytes_of("item in cat")}, {2, 4, 0, bytes_of("sub")},
      {3, 5, 1, bytes_of("deep item")},   {1, 6, 1, bytes_of("item in root")}};
  EXPECT_EQ(seen(store), want);

  ASSERT_TRUE(th::save_history_file(2, 5, "again", store));
  const Bytes again = fs.bytes("again");
  // The comparisons below run over the ranges of the first file only, so equal sizes are required
  // before they may read the second.
  ASSERT_EQ(again.size(), file.size());
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + 50, again.begin()));  // check and count
  // Each block: only the two ids of the line may differ.
  for (size_t off = 50; off < file.size();) {
    // The record length stands as eight hex digits at offset 25 of the 36-byte node line. For the
    // first block, at 50, a length of 4 gives the end 50 + 36 + 4 = 90, where the next line
    // starts.
    const std::string len_text(file.begin() + off + 25, file.begin() + off + 33);
    const size_t end = off + 36 + std::stoul(len_text, nullptr, 16);
    // Starting 22 bytes into the line leaves out the two ids and takes in the kind, the length,
    // the filler and the record.
    EXPECT_TRUE(std::equal(file.begin() + off + 22, file.begin() + end, again.begin() + off + 22));
    off = end;
  }
  // A fresh store, so that nothing of the first load can make the second one look right. The ids
  // may have changed on the way through the saver, hence shape and not seen.
  th::Store second;
  ASSERT_EQ(th::load_history_file(&major, &minor, "again", second), 0);
  EXPECT_EQ(shape(second), shape(store));
}

// The line with record length 0 yields no node and does not become the root. It still uses up one
// pass of the node count, so the count is set to 3 for one line and two blocks; with 2 the child
// would not be read.
TEST_F(LoadTest, FirstReadableBlockIsTheRootWhateverParentItNames) {
  uint8_t zero_length[36];
  th::format_node_line(th::LineFields{5, 9, 0, 0}, zero_length);
  const Bytes file = HistoryBytes()
                         .raw(Bytes(zero_length, zero_length + 36))
                         .block(0x99, 1, 0, bytes_of("root"))
                         .block(1, 2, 1, bytes_of("child"))
                         .count(3)
                         .build();
  ASSERT_EQ(load(file), 0);
  const std::vector<Seen> want = {{0, 1, 0, bytes_of("root")}, {1, 2, 1, bytes_of("child")}};
  EXPECT_EQ(seen(store), want);
}

// The parent id is tested before the choice of root, so the first block does not become the root
// although no root exists yet. The next block does, and its own parent id 3, which names nothing,
// is ignored.
TEST_F(LoadTest, ParentIdFfffffffMakesTheBlockUnreadableButCountsItsRecord) {
  HistoryBytes b;
  b.block(0xffffffff, 7, 0, bytes_of("never the root"))
      .block(3, 1, 0, bytes_of("root"))
      .block(0xffffffff, 2, 0, bytes_of("dropped"))
      .block(1, 3, 1, bytes_of("kept"));
  ASSERT_EQ(load(b.build()), 0);
  const std::vector<Seen> want = {{0, 1, 0, bytes_of("root")}, {1, 3, 1, bytes_of("kept")}};
  EXPECT_EQ(seen(store), want);

  // The same blocks with a check value over the kept records only fail.
  const std::string kept = "rootkept";
  // Runs over the eight bytes "rootkept" alone. The value that loads also covers the records of
  // the two dropped blocks, so this one must be rejected with -1.
  const uint16_t fcs =
      th::fcs16_run(th::kFcsInit, reinterpret_cast<const uint8_t*>(kept.data()), kept.size());
  EXPECT_EQ(load(b.check(th::check_value_of(fcs)).build()), -1);
}

// The last parent is the node the previous block was hung below, not that block itself. Y is the
// telling block: a search from the root would meet X first, below C1, and only the start at C2
// finds X'.
TEST_F(LoadTest, DuplicateIdsResolveBelowTheLastParentFirst) {
  const Bytes file = HistoryBytes()
                         .block(1, 1, 0, bytes_of("R"))
                         .block(1, 2, 0, bytes_of("C1"))
                         .block(2, 5, 0, bytes_of("X"))
                         .block(1, 3, 0, bytes_of("C2"))
                         .block(3, 5, 0, bytes_of("X'"))  // last parent is now C2
                         .block(5, 6, 1, bytes_of("Y"))   // found below C2: under X'
                         .block(2, 7, 1, bytes_of("Z"))   // not below X': from the root, C1
                         .block(5, 8, 1, bytes_of("W"))   // below C1: under X
                         .build();
  ASSERT_EQ(load(file), 0);
  const std::vector<Seen> want = {
      {0, 1, 0, bytes_of("R")},  {1, 2, 0, bytes_of("C1")}, {2, 5, 0, bytes_of("X")},
      {3, 8, 1, bytes_of("W")},  {2, 7, 1, bytes_of("Z")},  {1, 3, 0, bytes_of("C2")},
      {2, 5, 0, bytes_of("X'")}, {3, 6, 1, bytes_of("Y")},
  };
  EXPECT_EQ(seen(store), want);
}

// Node 3 hangs below item 2, and the search compares an item without looking under it. So block 4,
// which names 3, finds no parent from the item or from the root. Block 6 names 9 before 9 exists,
// and it is not tried again when 9 arrives.
TEST_F(LoadTest, ABlockWhoseParentIsAnItemGoesBelowTheItemAndIsNeverFound) {
  const Bytes file = HistoryBytes()
                         .block(1, 1, 0, bytes_of("R"))
                         .block(1, 2, 1, bytes_of("item"))
                         .block(2, 3, 0, bytes_of("below item"))
                         .block(3, 4, 0, bytes_of("below that: dropped"))
                         .block(1, 5, 0, bytes_of("C"))
                         .block(9, 6, 0, bytes_of("parent comes later: dropped"))
                         .block(1, 9, 0, bytes_of("late"))
                         .build();
  ASSERT_EQ(load(file), 0);
  const std::vector<Seen> want = {{0, 1, 0, bytes_of("R")},
                                  {1, 2, 1, bytes_of("item")},
                                  {2, 3, 0, bytes_of("below item")},
                                  {1, 5, 0, bytes_of("C")},
                                  {1, 9, 0, bytes_of("late")}};
  EXPECT_EQ(seen(store), want);
}

// Block 2 names the root itself, which is compared, and is attached. Block 3 names node 2, which
// exists, but only below an item, so it is dropped; the load still succeeds.
TEST_F(LoadTest, AnItemAsRootIsComparedButNotSearchedBelow) {
  const Bytes file = HistoryBytes()
                         .block(1, 1, 1, bytes_of("item root"))
                         .block(1, 2, 0, bytes_of("below the root"))
                         .block(2, 3, 0, bytes_of("not found"))
                         .build();
  ASSERT_EQ(load(file), 0);
  const std::vector<Seen> want = {{0, 1, 1, bytes_of("item root")},
                                  {1, 2, 0, bytes_of("below the root")}};
  EXPECT_EQ(seen(store), want);
}

TEST_F(LoadTest, CapitalTagPassesTheTagTestButYieldsNoNumbers) {
  Bytes file = HistoryBytes().block(1, 1, 0, bytes_of("R")).build();
  std::memcpy(file.data(), "VERSION=", 8);
  // No numbers: count 0, check value 0, which matches an empty FCS.
  const NodeId old_root = store.root_id;
  ASSERT_EQ(load(file), 0);
  EXPECT_EQ(major, -7);
  EXPECT_EQ(minor, -7);
  EXPECT_NE(store.root_id, old_root);
  // One node is left of the two the fixture started with: the old tree is gone and the fresh root
  // stands alone.
  EXPECT_EQ(store.live_nodes(), 1u);
  EXPECT_EQ(store.root()->record, nullptr);
  EXPECT_EQ(store.root()->kind, 0);
}

// Node counts that do not match the blocks: reading stops at the end of
// the file, blocks past the count are not read, a count with the top bit
// set reads no block; the check value over what was read decides.
TEST_F(LoadTest, NodeCountAgainstTheBlocksPresent) {
  // For a count of 2 the loader reads R and A. A check value over all three records then fails
  // with -1, and one over the first two loads with two nodes. A count of 0 reads nothing and
  // leaves the single fresh root.
  struct Case {
    uint32_t count;
    bool check_over_all;
    int32_t result;
    uint32_t nodes;  // in the store afterwards
  } cases[] = {
      {10, true, 0, 3},           {0x7fffffff, true, 0, 3},   {2, true, -1, 2}, {2, false, 0, 2},
      {0x80000000u, false, 0, 1}, {0xffffffffu, true, -1, 2}, {0, false, 0, 1},
  };
  for (const Case& c : cases) {
    HistoryBytes b;
    b.block(1, 1, 0, bytes_of("R")).block(1, 2, 0, bytes_of("A"));
    // Taken before the third block is added, so it covers the records R and A only.
    const uint16_t two = b.fcs();
    b.block(1, 3, 0, bytes_of("B")).count(c.count);
    uint16_t fcs = c.check_over_all ? b.fcs() : two;
    // Counts that read no block end with the FCS at its starting value, so that is the value the
    // check field must be made from if the load is to succeed.
    if (c.count == 0 || c.count >= 0x80000000u) fcs = c.check_over_all ? b.fcs() : th::kFcsInit;
    b.check(th::check_value_of(fcs));
    th::PassSummary sum;
    fs.put("h", b.build());
    // The check without a store runs first on the same bytes, and has to give the same result as
    // the load that follows.
    EXPECT_EQ(th::check_history_file("h", &sum), c.result) << c.count;
    EXPECT_LE(sum.blocks_read, 3u);
    // Taken again for each case, because the store holds whatever the last successful case loaded.
    // A failing case must keep that tree, not the one from the fixture.
    const State before = state();
    EXPECT_EQ(load(b.build()), c.result) << c.count;
    if (c.result == 0) {
      EXPECT_EQ(store.live_nodes(), c.nodes) << c.count;
    } else {
      EXPECT_TRUE(state() == before) << c.count;
    }
  }
}

// Five record bytes follow the line, so 6 is the smallest length that is too long, and the two
// large values would ask for gigabytes if the length were believed. The short record adds nothing
// to the FCS, so a check value of 0 matches and the load returns 0.
TEST_F(LoadTest, RecordLengthBeyondTheFileIsAShortRecordFoundWithoutAllocating) {
  for (uint32_t length : {0xffffffffu, 0x7fffffffu, 6u}) {
    uint8_t line[36];
    th::format_node_line(th::LineFields{1, 1, 0, length}, line);
    Bytes file =
        HistoryBytes().raw(Bytes(line, line + 36)).raw(bytes_of("12345")).count(1).check(0).build();
    fs.put("h", file);
    // Reset after the file has been put in place, so that the allocations for building and storing
    // it are not counted against the load.
    th::reset_alloc_count();
    ASSERT_EQ(th::load_history_file(&major, &minor, "h", store), 0) << length;
    EXPECT_LT(th::alloc_count(), 8u) << length;  // a node and a fresh root, no record
    EXPECT_EQ(store.live_nodes(), 1u);
    EXPECT_EQ(store.root()->record, nullptr);
  }
}

TEST_F(LoadTest, AChangedRecordByteFailsAndTheStoreKeepsItsTree) {
  Bytes file = HistoryBytes()
                   .version(1, 5)
                   .block(1, 1, 0, bytes_of("root"))
                   .block(1, 2, 1, bytes_of("item"))
                   .build();
  // The second byte from the end is the "e" of "item"; flipping 0x20 makes it "E". Lengths and
  // lines stay as they were, so only the check value can catch it.
  file[file.size() - 2] ^= 0x20;
  const State before = state();
  EXPECT_EQ(load(file), -1);
  EXPECT_TRUE(state() == before);
  // The header's numbers are handed to the caller before the records are checked, so a result of
  // -1 does not mean that major and minor are untouched. Only the store is protected.
  EXPECT_EQ(major, 1);  // the rejected file's numbers
  EXPECT_EQ(minor, 5);
}

// The check value runs over record bytes alone. Damage to filler in the header or in a node line
// therefore goes unnoticed, and the file loads with 0.
TEST_F(LoadTest, ChangedLinesOrFillerDoNotChangeTheCheck) {
  Bytes file =
      HistoryBytes().block(1, 1, 0, bytes_of("root")).block(1, 2, 1, bytes_of("item")).build();
  file[40] = 'x';        // the header's filler
  file[50 + 34] = 0x55;  // a node line's filler
  EXPECT_EQ(load(file), 0);
}

TEST_F(LoadTest, UnusableFilesGiveMinusTwoAndKeepTheCallersNumbers) {
  const Bytes good = HistoryBytes().version(1, 5).block(1, 1, 0, bytes_of("R")).build();
  Bytes wrong_tag = good;
  wrong_tag[7] = ':';
  // 49 bytes is one short of the 50-byte header. The wrong tag differs in its last byte, and the
  // third file is empty. Each fails before a version number is read, which is why major stays at
  // -7.
  const std::vector<Bytes> files = {Bytes(good.begin(), good.begin() + 49), wrong_tag, Bytes()};
  const State before = state();
  for (const Bytes& f : files) {
    EXPECT_EQ(load(f), -2);
    // Running out of memory has its own value inside the library and becomes -2 only through
    // reported_load_result. An unusable file must not be taken for that case.
    EXPECT_NE(load(f), th::kLoadNoMemory);  // -2 reported, but a cause of its own
    EXPECT_TRUE(state() == before);
    EXPECT_EQ(major, -7);
  }
  EXPECT_EQ(th::load_history_file(&major, &minor, "missing", store), -2);
  fs.put("ro", good);
  fs.set_special("ro");  // a folder or device: it can't be opened as a file
  EXPECT_EQ(th::load_history_file(&major, &minor, "ro", store), -2);
  EXPECT_TRUE(state() == before);
  EXPECT_EQ(major, -7);
}

// Loading opens the file for reading only: a file the user may read but
// not write loads.
TEST_F(LoadTest, AReadOnlyFileLoads) {
  // Written before the file is marked unwritable, since the mark is about later opens for writing.
  fs.put("ro", HistoryBytes().block(1, 1, 0, bytes_of("R")).block(1, 2, 1, bytes_of("I")).build());
  fs.set_unwritable("ro");
  th::FileTakenIn taken = th::FileTakenIn::kNotRead;
  EXPECT_EQ(th::load_history_file(&major, &minor, "ro", store, &taken), 0);
  EXPECT_EQ(taken, th::FileTakenIn::kWhole);
  EXPECT_EQ(store.live_nodes(), 2u);
}

// Whether a save of the loaded tree writes back every block of the file.
TEST_F(LoadTest, TellsWhetherTheFileWasTakenInWhole) {
  using th::FileTakenIn;
  // One record for every block keeps the cases down to ids, kinds, counts and the check value,
  // which are what decides the verdict.
  const Bytes r = bytes_of("R");
  // Files taken in part still pass their check value. For the bytes after the counted blocks it is
  // computed over the single counted record; otherwise the verdict would be kFailed. With the root
  // flipped to an item, block 2 still attaches to it but block 3 cannot find 2 below it.
  struct Case {
    const char* what;
    Bytes file;
    FileTakenIn taken;
  } cases[] = {
      {"a plain tree", HistoryBytes().block(1, 1, 0, r).block(1, 2, 0, r).block(2, 3, 1, r).build(),
       FileTakenIn::kWhole},
      {"only a header", HistoryBytes().build(), FileTakenIn::kWhole},
      {"a dropped block", HistoryBytes().block(1, 1, 0, r).block(0xffffffffu, 2, 0, r).build(),
       FileTakenIn::kInPart},
      {"an orphan", HistoryBytes().block(1, 1, 0, r).block(7, 2, 0, r).build(),
       FileTakenIn::kInPart},
      {"a block below an item",
       HistoryBytes().block(1, 1, 0, r).block(1, 2, 1, r).block(2, 3, 0, r).build(),
       FileTakenIn::kInPart},
      {"a root whose kind digit flipped to item",
       HistoryBytes().block(1, 1, 1, r).block(1, 2, 0, r).block(2, 3, 1, r).build(),
       FileTakenIn::kInPart},
      {"bytes after the counted blocks",
       HistoryBytes()
           .block(1, 1, 0, r)
           .block(1, 2, 0, r)
           .count(1)
           .check(th::check_value_of(th::fcs16_run(th::kFcsInit, r.data(), 1)))
           .build(),
       FileTakenIn::kInPart},
      {"fewer blocks than counted", HistoryBytes().block(1, 1, 0, r).count(2).build(),
       FileTakenIn::kInPart},
      {"a check value that does not match", HistoryBytes().block(1, 1, 0, r).check(1).build(),
       FileTakenIn::kFailed},
      {"no header", Bytes(10, 0), FileTakenIn::kFailed},
  };
  for (const Case& c : cases) {
    fs.put("h", c.file);
    // Starts at kNotRead, which no case expects, so a load that forgot to set the verdict would
    // show.
    FileTakenIn taken = FileTakenIn::kNotRead;
    th::load_history_file(&major, &minor, "h", store, &taken);
    EXPECT_EQ(taken, c.taken) << c.what;
    th::PassSummary sum;
    // The scan needs neither a store nor an observer, and has to reach the same verdict as the
    // load, also for files that fail.
    th::scan_history_file("h", nullptr, &sum);
    EXPECT_EQ(sum.taken_in, c.taken) << c.what;
  }
}

// The parent search stated literally: depth first in pre-order from the
// last parent, then from the root, comparing items but not looking below
// them. Nodes hold indexes into one vector; no recursion.
class LiteralTree {
 public:
  // Places one block or drops it silently. A dropped block leaves last_ alone, so the next search
  // starts where the last successful one ended.
  void add(uint32_t parent, uint32_t id, int32_t kind, const Bytes& rec) {
    if (parent == 0xffffffffu) return;
    // The first block that gets this far becomes the root whatever parent it names. It is also the
    // first last parent, so from here on both starts are valid indexes.
    if (root_ < 0) {
      nodes_.push_back({id, kind, rec, {}});
      root_ = last_ = 0;
      return;
    }
    // The order of the two searches matters only when ids repeat: the match below the last parent
    // wins over an earlier one in the tree's pre-order.
    long p = find(last_, parent);
    if (p < 0) p = find(root_, parent);
    if (p < 0) return;
    nodes_.push_back({id, kind, rec, {}});
    // Goes through the index p again after the push_back, which may have moved the vector; a
    // reference taken before it would dangle.
    nodes_[static_cast<size_t>(p)].kids.push_back(nodes_.size() - 1);
    // The parent is remembered, not the new node. A run of siblings thus finds its parent at the
    // first comparison.
    last_ = p;
  }
  std::vector<Seen> seen() const {
    std::vector<Seen> out;
    std::vector<std::pair<size_t, size_t>> stack;  // node, depth
    if (root_ >= 0) stack.push_back({0, 0});
    while (!stack.empty()) {
      // Copies the pair out, since pop_back destroys the element on the stack.
      const auto [n, d] = stack.back();
      stack.pop_back();
      out.push_back({d, nodes_[n].saved, nodes_[n].kind, nodes_[n].rec});
      // Children are pushed last to first so that the first child is popped next, which gives
      // pre-order. The loop counts down with an unsigned index and tests before it decrements, so
      // a node without children is skipped.
      for (size_t k = nodes_[n].kids.size(); k-- > 0;) stack.push_back({nodes_[n].kids[k], d + 1});
    }
    return out;
  }

 private:
  struct N {
    uint32_t saved;
    int32_t kind;
    Bytes rec;
    std::vector<size_t> kids;
  };
  // Returns the index of the first match in pre-order, or -1. The start must be a valid index; add
  // calls this only once a root exists.
  long find(long start, uint32_t id) const {
    std::vector<size_t> stack = {static_cast<size_t>(start)};
    while (!stack.empty()) {
      const size_t n = stack.back();
      stack.pop_back();
      // Comparing before looking at the kind is what lets an item be found as a parent.
      if (nodes_[n].saved == id) return static_cast<long>(n);
      // Every kind but 0 stops the descent, so the kind 5 used in the random files behaves like an
      // item here.
      if (nodes_[n].kind != 0) continue;
      for (size_t k = nodes_[n].kids.size(); k-- > 0;) stack.push_back(nodes_[n].kids[k]);
    }
    return -1;
  }
  std::vector<N> nodes_;
  // -1 stands for no root yet; seen then returns an empty list. Once set to 0 it never changes.
  long root_ = -1;
  long last_ = -1;
};

TEST_F(LoadTest, ParentSearchGivesTheLiteralSearchesResult) {
  // Modes: unique ids; duplicates from the start; duplicates from halfway.
  for (int mode = 0; mode < 3; ++mode) {
    for (uint32_t seed = 0; seed < 40; ++seed) {
      // The factor 3 gives each pair of mode and seed a generator of its own, 0 to 119, and a
      // failure can be repeated from the two numbers in its message.
      std::mt19937 rng(seed * 3 + static_cast<uint32_t>(mode));
      HistoryBytes b;
      LiteralTree want;
      std::vector<uint32_t> ids;
      const int blocks = 150;
      for (int i = 0; i < blocks; ++i) {
        // In mode 2 the first 75 ids are unique and the ones after that are drawn from 1 to 25, so
        // they repeat ids already in the tree. This covers a loader that meets its first duplicate
        // in the middle of a file.
        const bool dup = mode == 1 || (mode == 2 && i >= blocks / 2);
        const uint32_t id = dup ? 1 + rng() % 25 : static_cast<uint32_t>(i + 1);
        // Picks from all ids used so far, including those of dropped blocks and of nodes below
        // items, so some parents are named that the search cannot reach.
        uint32_t parent = ids.empty() ? 1 : ids[rng() % ids.size()];
        // About one block in twenty gets the unreadable parent id and one in twenty a parent that
        // does not exist. If the very first block is hit by the former, a later one becomes the
        // root.
        const uint32_t r = rng() % 20;
        if (r == 0) parent = 0xffffffffu;
        if (r == 1) parent = 100000 + rng() % 5;  // never an id
        const int32_t kinds[] = {0, 0, 0, 1, 1, 5};
        const int32_t kind = kinds[rng() % 6];
        // The second byte is the block's number, below 150, so two blocks with the same id and
        // kind still differ and a wrong choice between them shows up.
        const Bytes rec = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(i)};
        b.block(parent, id, kind, rec);
        want.add(parent, id, kind, rec);
        ids.push_back(id);
      }
      ASSERT_EQ(load(b.build()), 0);
      ASSERT_EQ(seen(store), want.seen()) << "mode " << mode << " seed " << seed;
    }
  }
}

// Larger files whose ids repeat, in shapes that make the pre-order index
// relabel often: long runs below one parent, deep chains, and parents
// picked from the whole tree.
TEST_F(LoadTest, ParentSearchGivesTheLiteralSearchesResultOnLargeFiles) {
  enum Shape { kRuns, kChain, kAnywhere };
  for (Shape shape : {kRuns, kChain, kAnywhere}) {
    std::mt19937 rng(static_cast<uint32_t>(shape) + 11);
    HistoryBytes b;
    LiteralTree want;
    std::vector<uint32_t> ids;
    const int blocks = 4000;
    for (int i = 0; i < blocks; ++i) {
      // The first two blocks share id 1, so the file has a duplicate from the start. The rest draw
      // from 300 ids, about thirteen uses of each over 4000 blocks.
      const uint32_t id = i < 2 ? 1 : 1 + rng() % 300;
      uint32_t parent = 1;
      if (shape == kChain && !ids.empty()) parent = ids.back();
      if (shape == kRuns && !ids.empty()) {
        // Names a block up to six places back, capped by how many there are. For i = 8 it goes
        // back 1, to ids[6]; for i = 2 it would go back 2 but is held to 1, which gives ids[0].
        const size_t back = std::min<size_t>(i % 97 == 0 ? 0 : i % 7, ids.size() - 1);
        parent = ids[ids.size() - 1 - back];
      }
      if (shape == kAnywhere && !ids.empty()) parent = ids[rng() % ids.size()];
      if (rng() % 50 == 0) parent = 100000;  // an orphan
      const int32_t kind = rng() % 8 == 0 ? 1 : 0;
      // Two bytes hold the whole block number, since 4000 does not fit in one: block 300 becomes
      // 44, 1. Every record in the file is thus different.
      const Bytes rec = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
      b.block(parent, id, kind, rec);
      want.add(parent, id, kind, rec);
      ids.push_back(id);
    }
    ASSERT_EQ(load(b.build()), 0);
    ASSERT_EQ(seen(store), want.seen()) << "shape " << shape;
  }
}

// The files built to hit slow or lossy paths load as the literal search
// places their blocks, and tell whether a save would write them all.
TEST_F(LoadTest, HostileFilesLoadAsTheLiteralSearchPlacesThem) {
  using th_test::Hostile;
  const struct {
    Hostile shape;
    th::FileTakenIn taken;
  } cases[] = {
      {Hostile::kPlain, th::FileTakenIn::kWhole},
      {Hostile::kRepeatedId, th::FileTakenIn::kInPart},
      {Hostile::kCollidingIds, th::FileTakenIn::kWhole},
      {Hostile::kDeepChain, th::FileTakenIn::kWhole},
      {Hostile::kFlippedKind, th::FileTakenIn::kInPart},
  };
  for (const auto& c : cases) {
    LiteralTree want;
    // The literal tree is fed by the same generator, with the same shape and count as the file
    // below, so both see one sequence of blocks. Changing 3000 in one place only would compare
    // different files.
    th_test::hostile_blocks(c.shape, 3000,
                            [&](uint32_t parent, uint32_t id, int32_t kind, const Bytes& rec) {
                              want.add(parent, id, kind, rec);
                            });
    fs.put("h", th_test::hostile_file(c.shape, 3000));
    th::FileTakenIn taken = th::FileTakenIn::kNotRead;
    ASSERT_EQ(th::load_history_file(&major, &minor, "h", store, &taken), 0)
        << th_test::hostile_name(c.shape);
    EXPECT_EQ(taken, c.taken) << th_test::hostile_name(c.shape);
    EXPECT_EQ(seen(store), want.seen()) << th_test::hostile_name(c.shape);
  }
  // The block count chosen for 1 MiB must come close without passing it: 1023 whole KiB means
  // 1047552 to 1048575 bytes.
  EXPECT_EQ(th_test::hostile_file(Hostile::kPlain, th_test::blocks_for_size(1 << 20)).size() >> 10,
            1023u);
}

TEST_F(LoadTest, RunningOutOfMemoryAnywhereKeepsTheStoresTree) {
  HistoryBytes b;
  b.block(1, 1, 0, bytes_of("root"));
  // Each block names i / 2 as its parent, and multiples of 3 are items. Block 6 therefore hangs
  // below item 3, and block 12, which names 6, is dropped, so the failures also fall on a load
  // that drops blocks.
  for (uint32_t i = 2; i < 40; ++i)
    b.block(i / 2, i, i % 3 == 0 ? 1 : 0, bytes_of("record " + std::to_string(i)));
  const Bytes file = b.build();
  fs.put("h", file);
  bool reached_the_end = false;
  const State before = state();
  // Lets the first allocation fail, then the second, and so on until a load gets through. The
  // bound of 10000 ends the loop if that never happens, and the flag checked at the end then fails
  // the test.
  for (uint64_t k = 1; !reached_the_end && k < 10000; ++k) {
    th::reset_alloc_count();
    th::set_alloc_failure(k, false);
    const int32_t r = th::load_history_file(&major, &minor, "h", store);
    // Switched off before anything else runs, because the comparisons below allocate too and must
    // neither fail nor meet the armed count.
    th::set_alloc_failure(0, false);
    // Fewer than k allocations means the failure was never reached, so this load ran to its end
    // and has to succeed. Until then each round must leave the tree of the fixture, which is why
    // one snapshot taken before the loop is enough.
    if (th::alloc_count() < k) {
      reached_the_end = true;
      EXPECT_EQ(r, 0);
    } else {
      ASSERT_EQ(r, th::kLoadNoMemory) << k;
      ASSERT_EQ(th::reported_load_result(th::LoadResult(r)), -2) << k;
      ASSERT_TRUE(state() == before) << k;
    }
  }
  EXPECT_TRUE(reached_the_end);
}

// What the scan reports for each pass, and that it leaves the store alone.
class Recorder : public th::BlockObserver {
 public:
  void on_block(const th::BlockReport& b) override {
    reports.push_back(b);
    // Copies the bytes during the call; the kept report has only a pointer to them. A block
    // without a record gets an empty entry, so both vectors keep the same indexes.
    records.push_back(b.record ? Bytes(b.record, b.record + b.line.record_length) : Bytes());
  }
  std::vector<th::BlockReport> reports;
  std::vector<Bytes> records;
};

TEST_F(LoadTest, ScanReportsEveryPassAsTheLoaderMetIt) {
  // The line is well formed but for its first byte, and it claims three record bytes that do not
  // follow. A bad tag makes the reader take the 36 bytes of the line and nothing more.
  uint8_t bad[36];
  th::format_node_line(th::LineFields{1, 4, 0, 3}, bad);
  bad[0] = 'x';
  const Bytes file = HistoryBytes()
                         .block(1, 1, 0, bytes_of("root"))
                         .block(1, 2, 1, bytes_of("item"))
                         .block(0xffffffff, 3, 0, bytes_of("none"))
                         .block(8, 5, 0, bytes_of("orphan"))
                         .raw(Bytes(bad, bad + 36))
                         .count(6)
                         .build();
  fs.put("h", file);
  Recorder rec;
  th::PassSummary sum;
  const State before = state();
  EXPECT_EQ(th::scan_history_file("h", &rec, &sum), 0);
  EXPECT_TRUE(state() == before);
  ASSERT_EQ(rec.reports.size(), 5u);  // the file ends after the fifth pass
  using P = th::BlockPlace;
  using S = th::BlockStatus;
  const P places[] = {P::kRoot, P::kAttached, P::kDropped, P::kOrphan, P::kDropped};
  const S statuses[] = {S::kReadable, S::kReadable, S::kNoParent, S::kReadable, S::kBadTag};
  // Each offset is the one before plus 36 and the record length: 50 + 36 + 4 = 90, and after the
  // six bytes of "orphan" 170 + 36 + 6 = 212. The last pass takes 36 bytes and ends at 248, the
  // file's size.
  const uint64_t offsets[] = {50, 90, 130, 170, 212};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(rec.reports[i].place, places[i]) << i;
    EXPECT_EQ(rec.reports[i].status, statuses[i]) << i;
    EXPECT_EQ(rec.reports[i].offset, offsets[i]) << i;
    EXPECT_EQ(rec.reports[i].index, i);
  }
  EXPECT_EQ(rec.records[0], bytes_of("root"));
  EXPECT_EQ(rec.records[1], bytes_of("item"));
  EXPECT_EQ(rec.reports[1].parent, rec.reports[0].node);
  EXPECT_EQ(rec.reports[1].line.kind, 1);
  // Places name the nodes made, so that an observer can link blocks in an
  // array; blocks that made no node have none.
  EXPECT_EQ(rec.reports[1].parent_slot, rec.reports[0].node_slot);
  EXPECT_NE(rec.reports[1].node_slot, rec.reports[0].node_slot);
  // All ones stands for no slot. The root has a node but no parent, so only its parent slot is
  // empty.
  EXPECT_EQ(rec.reports[0].parent_slot, 0xFFFFFFFFu);
  for (size_t i = 2; i < 5; ++i) EXPECT_EQ(rec.reports[i].node_slot, 0xFFFFFFFFu) << i;
  EXPECT_EQ(sum.blocks_read, 5u);
  // Five passes were read, but only the root and the item became nodes.
  EXPECT_EQ(sum.nodes, 2u);
  EXPECT_EQ(sum.end, file.size());
  EXPECT_TRUE(sum.check_ok);
  // The header's count is reported as the file states it, 6, and not corrected to the five blocks
  // that were there.
  EXPECT_EQ(sum.header.node_count, 6u);

  // Checking reads the same and builds nothing.
  Recorder none;
  th::PassSummary checked;
  EXPECT_EQ(th::check_history_file("h", &checked), 0);
  EXPECT_EQ(checked.fcs, sum.fcs);
  EXPECT_EQ(checked.blocks_read, sum.blocks_read);
  // No node is made, although the same blocks were read and the same FCS came out.
  EXPECT_EQ(checked.nodes, 0u);
}

TEST_F(LoadTest, CheckGivesTheLoadersResultOnDamagedFiles) {
  const Bytes good =
      HistoryBytes().block(1, 1, 0, bytes_of("root")).block(1, 2, 1, bytes_of("item")).build();
  // Besides the good file, one loses its last record byte and one ends ten bytes into the first
  // node line.
  std::vector<Bytes> files = {good, Bytes(good.begin(), good.end() - 1),
                              Bytes(good.begin(), good.begin() + 60)};
  // The good file has 50 + 40 + 40 = 130 bytes, so steps of 7 give 19 damaged copies, with hits in
  // the header, the node lines and the records. The expected result is not spelled out; only
  // agreement between the check and the load is required.
  for (size_t i = 0; i < good.size(); i += 7) {
    Bytes f = good;
    f[i] ^= 0x41;
    files.push_back(f);
  }
  for (const Bytes& f : files) {
    fs.put("h", f);
    const int32_t checked = th::check_history_file("h", nullptr);
    EXPECT_EQ(load(f), checked);
  }
}

// init's choice between the main file and its copy, from what each file
// gives, and what the choice asks of them: the copy is loaded only when the
// main file does not settle it, and writability is asked only of a main
// file that loads whole.
class GivenFiles : public th::InitCandidates {
 public:
  // Both arrays are indexed by the HistoryFile value, so the main file's entry comes first.
  GivenFiles(th::FileTakenIn main, bool main_writable, th::FileTakenIn copy, bool copy_writable)
      : in_{main, copy}, writable_{main_writable, copy_writable} {}
  th::FileTakenIn load(th::HistoryFile f) override {
    // Each question is logged when it is asked. The tests compare the whole string, which fixes
    // the order of the questions and shows any that was not needed.
    asked_ += f == th::HistoryFile::kMain ? "load main;" : "load copy;";
    return in_[static_cast<int>(f)];
  }
  uint64_t save_count(th::HistoryFile f) override {
    asked_ += f == th::HistoryFile::kMain ? "count main;" : "count copy;";
    return count_[static_cast<int>(f)];
  }
  // Without this call both counts stay 0, which the choice treats as a file that carries no save
  // count.
  void set_counts(uint64_t main, uint64_t copy) {
    count_[0] = main;
    count_[1] = copy;
  }
  bool writable(th::HistoryFile f) override {
    asked_ += f == th::HistoryFile::kMain ? "writable main;" : "writable copy;";
    return writable_[static_cast<int>(f)];
  }
  const std::string& asked() const { return asked_; }

 private:
  th::FileTakenIn in_[2];
  bool writable_[2];
  uint64_t count_[2] = {0, 0};
  std::string asked_;
};

TEST(InitChoice, TakesTheFileThatHoldsTheNewestWholeHistory) {
  using F = th::FileTakenIn;
  using C = th::InitLoads;
  struct Case {
    F main;
    bool main_writable;
    F copy;
    bool copy_writable;
    C choice;
    const char* asked;
  };
  // No case sets a count, so a whole main file is followed by the question whether it can be
  // written. If it cannot, the copy is loaded only when it is writable, and is taken only when it
  // loads whole. A main file that is not whole gives way to a whole copy, or to a partial one if
  // it failed itself.
  const Case cases[] = {
      {F::kWhole, true, F::kWhole, true, C::kMain, "load main;count main;writable main;"},
      {F::kWhole, false, F::kWhole, false, C::kMain,
       "load main;count main;writable main;writable copy;"},
      {F::kWhole, false, F::kWhole, true, C::kCopy,
       "load main;count main;writable main;writable copy;load copy;"},
      {F::kWhole, false, F::kInPart, true, C::kMain,
       "load main;count main;writable main;writable copy;load copy;"},
      {F::kWhole, false, F::kFailed, true, C::kMain,
       "load main;count main;writable main;writable copy;load copy;"},
      {F::kInPart, true, F::kWhole, true, C::kCopy, "load main;load copy;"},
      {F::kInPart, true, F::kInPart, true, C::kMain, "load main;load copy;"},
      {F::kInPart, true, F::kFailed, true, C::kMain, "load main;load copy;"},
      {F::kFailed, true, F::kWhole, false, C::kCopy, "load main;load copy;"},
      {F::kFailed, true, F::kInPart, true, C::kCopy, "load main;load copy;"},
      {F::kFailed, true, F::kFailed, true, C::kNeither, "load main;load copy;"},
  };
  for (const Case& c : cases) {
    GivenFiles files(c.main, c.main_writable, c.copy, c.copy_writable);
    // Names the failing row by its index, which is the distance of c from the start of the array;
    // c has to be a reference for this.
    SCOPED_TRACE(std::to_string(&c - cases));
    EXPECT_EQ(th::choose_init_file(files), c.choice);
    EXPECT_EQ(files.asked(), c.asked);
  }
}

// With save counts in both files, the main file that loads whole gives way
// to a copy with a higher count that loads whole (equal counts: the main
// file; writability is not asked); without both counts the read-only rule
// stands. The reason comes with the choice.
TEST(InitChoice, TakesTheCopyWhoseSaveCountIsHigher) {
  using F = th::FileTakenIn;
  using C = th::InitLoads;
  using R = th::InitReason;
  struct Case {
    const char* what;
    uint64_t main_count, copy_count;
    bool main_writable;
    F copy;
    C choice;
    R why;
    const char* asked;
  };
  // Counts of 12 and 13 make the copy worth loading, and its load decides. With 12 and 12 or 13
  // and 12 the copy is not loaded, even beside a read-only main file. A main count of 0 skips the
  // copy's count altogether and goes on to writability.
  const Case cases[] = {
      {"the copy newer", 12, 13, true, F::kWhole, C::kCopy, R::kCopyNewer,
       "load main;count main;count copy;load copy;"},
      {"equal counts, the main file read-only", 12, 12, false, F::kWhole, C::kMain, R::kMainWhole,
       "load main;count main;count copy;"},
      {"the main file newer, read-only", 13, 12, false, F::kWhole, C::kMain, R::kMainWhole,
       "load main;count main;count copy;"},
      {"the copy newer but not whole", 12, 13, true, F::kInPart, C::kMain, R::kMainWhole,
       "load main;count main;count copy;load copy;"},
      {"a main file restored from an old backup", 3, 40, true, F::kWhole, C::kCopy, R::kCopyNewer,
       "load main;count main;count copy;load copy;"},
      {"the copy without a count (another writer's), the main file writable", 12, 0, true,
       F::kWhole, C::kMain, R::kMainWhole, "load main;count main;count copy;writable main;"},
      {"the main file without a count, read-only", 0, 13, false, F::kWhole, C::kCopy,
       R::kMainReadOnly, "load main;count main;writable main;writable copy;load copy;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The main file loads whole and the copy is writable in every row; the counts, the main file's
    // writability and what the copy gives are what varies.
    GivenFiles files(F::kWhole, c.main_writable, c.copy, true);
    files.set_counts(c.main_count, c.copy_count);
    // No row expects kNeither, so a choice that left the reason unset would fail the comparison
    // below.
    th::InitReason why = th::InitReason::kNeither;
    EXPECT_EQ(th::choose_init_file(files, &why), c.choice);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(files.asked(), c.asked);
  }
}

}  // namespace
