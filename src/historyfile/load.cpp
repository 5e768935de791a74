// Loading, checking and scanning: one pass over a history file. The pass
// reads the header and then one block after another while the node count
// (signed) allows and the file has bytes left; a building pass turns every
// readable block into a node and appends it to the node its parent id
// names.
//
// Parent search: a block's parent is the first node in pre-order below the
// last parent (the node that received the previous block) whose saved_id
// is the parent id, else the first such node below the loaded root, where
// a search compares items but never looks below them. While the saved ids
// of the searchable nodes are unique, that node is simply the searchable
// node with that id, so an index from saved id to node answers in constant
// time; once a duplicate appears the pass switches to an index over the
// pre-order (preorder_index.h) that gives the literal search's node in
// O(log n), so that no file makes loading walk the tree per block.
// A node is searchable when it is the root or its parent is a searchable
// category: nodes appended below an item are never found.
#include <memory>

#include "historyfile/block_reader.h"
#include "historyfile/check_value.h"
#include "historyfile/format.h"
#include "historyfile/load.h"
#include "historyfile/preorder_index.h"
#include "historyfile/save.h"
#include "historyfile/saved_id_index.h"
#include "platform/memory.h"
#include "tree/store.h"

namespace th {
namespace {

// The tree a building pass makes, apart from the store's tree until it is
// installed. Whatever is not installed is destroyed with the builder.
class TreeBuilder {
 public:
  explicit TreeBuilder(Store& store) : store_(store), preorder_(store) {}
  ~TreeBuilder() {
    store_.lock.assert_held();
    if (root_ != nullptr) store_.destroy_node(root_);
  }
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  // Makes room for n nodes in the store's id table and in the index, so
  // that neither grows while blocks are read; false when memory for them
  // cannot be allocated.
  bool reserve(uint32_t n) {
    store_.lock.assert_held();
    reserved_ = n;
    return index_.reserve(n) && store_.reserve_nodes(n);
  }
  // A fresh node for the next block (its kind is the block's, once read),
  // or nullptr without memory.
  Node* make_node() {
    store_.lock.assert_held();
    return store_.make_node(kCategoryKind);
  }
  // Destroys a node that was not placed.
  void discard(Node* node) {
    store_.lock.assert_held();
    store_.destroy_node(node);
  }
  // Places a readable node; false when memory for the index ran out (the
  // node is then destroyed). *place and *parent tell where it went.
  bool place(Node* node, uint32_t parent_id, BlockPlace* place, NodeId* parent,
             uint32_t* parent_slot);
  // The store the tree is built in.
  Store& store() { return store_; }
  // Releases the record of a placed node (a scan keeps none).
  void release_record(Node* node) {
    store_.lock.assert_held();
    store_.free_record(node->record);
    node->record = nullptr;
    node->record_size = 0;
  }
  // Makes the loaded tree the store's tree (a fresh root when no block
  // was placed); false when memory for that root cannot be allocated.
  bool install();
  uint32_t nodes() const { return nodes_; }
  // Blocks placed where a save does not write them: orphans and nodes
  // below an item.
  uint32_t unsaved() const { return unsaved_; }
  // Fetches the index's place for a block's node while its record is
  // read (a LineSeen callback; self is the builder).
  static void prefetch(void* self, const LineFields& line) {
    static_cast<TreeBuilder*>(self)->index_.prefetch(line.node_id);
  }

 private:
  Node* find_parent(uint32_t id) const;
  // Enters a searchable node that goes below `parent` (null: the root)
  // into the index in use; false when memory ran out.
  bool index(Node* node, Node* parent);
  // Moves from the saved-id index to the pre-order index, entering the
  // searchable nodes of the tree so far; false when memory ran out.
  bool start_literal();

  Store& store_;
  SavedIdIndex index_;      // saved id -> slot of every searchable node, while unique
  PreorderIndex preorder_;  // once a saved id repeats
  bool literal_ = false;    // a duplicate saved id was seen: search as the literal search
  uint32_t reserved_ = 0;
  Node* root_ = nullptr;
  Node* last_parent_ = nullptr;
  uint32_t nodes_ = 0;
  uint32_t unsaved_ = 0;
};

Node* TreeBuilder::find_parent(uint32_t id) const {
  store_.lock.assert_held();
  // Blocks come in runs below one parent, and the last parent is the first
  // node the literal search compares.
  if (last_parent_->saved_id == id) return last_parent_;
  if (literal_) return preorder_.find(id, last_parent_);
  const uint32_t slot = index_.find(id);
  return slot == SavedIdIndex::kNone ? nullptr : store_.at(slot);
}

bool TreeBuilder::start_literal() {
  store_.lock.assert_held();
  literal_ = true;
  index_.clear();
  if (!preorder_.reserve(reserved_)) return false;
  for (Node* n = root_; n != nullptr; n = store_.next_preorder(n, root_, is_category(n->kind))) {
    if (!preorder_.add(n == root_ ? nullptr : store_.parent_of(n), n)) return false;
  }
  return true;
}

bool TreeBuilder::index(Node* node, Node* parent) {
  if (literal_) return preorder_.add(parent, node);
  const Insertion added = index_.add(node->saved_id, node->self);
  if (added != Insertion::kPresent) return added == Insertion::kStored;
  return start_literal() && preorder_.add(parent, node);
}

bool TreeBuilder::place(Node* node, uint32_t parent_id, BlockPlace* place, NodeId* parent,
                        uint32_t* parent_slot) {
  store_.lock.assert_held();
  Node* p = nullptr;
  if (root_ != nullptr) {
    p = find_parent(parent_id);
    if (p == nullptr) {
      store_.destroy_node(node);
      *place = BlockPlace::kOrphan;
      ++unsaved_;
      return true;
    }
  }
  // Searchable nodes are exactly those a save writes (a parent found is
  // always searchable).
  const bool searchable = p == nullptr || is_category(p->kind);
  if (searchable && !index(node, p)) {
    store_.destroy_node(node);
    return false;
  }
  if (!searchable) ++unsaved_;
  if (p == nullptr) {
    root_ = last_parent_ = node;
    *place = BlockPlace::kRoot;
  } else {
    store_.insert_child(p, node);
    last_parent_ = p;
    *place = BlockPlace::kAttached;
    *parent = p->id;
    *parent_slot = p->self;
  }
  ++nodes_;
  return true;
}

bool TreeBuilder::install() {
  store_.lock.assert_held();
  if (root_ == nullptr) root_ = store_.make_node(kCategoryKind);
  if (root_ == nullptr) return false;
  store_.replace_root(root_);
  root_ = nullptr;
  return true;
}

// One pass over an open file's blocks: building through `builder` when
// it is given, else only reading. Results go to the summary.
class Pass {
 public:
  // A pass that does not keep records releases each one once the
  // observer has seen it (a scan's tree only serves the parent search).
  Pass(BlockObserver* observer, PassSummary* sum, bool keep_records)
      : observer_(observer), sum_(*sum), keep_records_(keep_records) {}
  bool read_header(BlockReader& in, int32_t* major, int32_t* minor);
  void read_blocks(BlockReader& in, TreeBuilder* builder);

 private:
  // Reads one block; false when the pass has to give up (no memory).
  bool read_block(BlockReader& in, TreeBuilder* builder, uint32_t index);
  bool build(Node* node, TreeBuilder& builder, BlockReport* rep);

  BlockObserver* observer_;
  PassSummary& sum_;
  bool keep_records_;
};

bool Pass::read_header(BlockReader& in, int32_t* major, int32_t* minor) {
  uint8_t block[kHeaderBlockSize];
  if (in.read(block, kHeaderBlockSize) < kHeaderBlockSize) return false;
  sum_.header_read = true;
  if (!has_header_tag(block)) return false;
  sum_.tag_ok = true;
  HeaderFields h;
  h.major = *major;
  h.minor = *minor;
  parse_header_block(block, &h);
  *major = h.major;
  *minor = h.minor;
  sum_.header = h;
  sum_.save_count = save_count_of(block);
  return true;
}

bool Pass::build(Node* node, TreeBuilder& builder, BlockReport* rep) {
  if (rep->status == BlockStatus::kNoMemory) {
    builder.discard(node);
    return false;
  }
  if (rep->status != BlockStatus::kReadable) {
    builder.discard(node);
    rep->place = BlockPlace::kDropped;
    rep->record = nullptr;
    ++sum_.lost;
    return true;
  }
  const NodeId id = node->id;
  const uint32_t slot = node->self;
  if (!builder.place(node, rep->line.parent_id, &rep->place, &rep->parent, &rep->parent_slot)) {
    return false;
  }
  if (rep->place == BlockPlace::kOrphan) {
    rep->record = nullptr;
  } else {
    rep->node = id;
    rep->node_slot = slot;
  }
  return true;
}

bool Pass::read_block(BlockReader& in, TreeBuilder* builder, uint32_t index) {
  BlockReport rep;
  rep.index = index;
  rep.offset = in.position();
  Node* node = nullptr;
  if (builder != nullptr && (node = builder->make_node()) == nullptr) return false;
  rep.status =
      read_node_block(builder != nullptr ? &builder->store() : nullptr, node, in, &sum_.fcs,
                      &rep.line, builder != nullptr ? &TreeBuilder::prefetch : nullptr, builder);
  rep.end = in.position();
  rep.fcs = sum_.fcs;
  if (node != nullptr) rep.record = node->record;
  if (builder != nullptr && !build(node, *builder, &rep)) return false;
  if (observer_ != nullptr) observer_->on_block(rep);
  if (!keep_records_ && rep.node != 0) builder->release_record(node);
  return true;
}

void Pass::read_blocks(BlockReader& in, TreeBuilder* builder) {
  const int32_t count = static_cast<int32_t>(sum_.header.node_count);
  for (int32_t i = 0; i < count && !in.exhausted(); ++i) {
    if (!read_block(in, builder, static_cast<uint32_t>(i))) {
      sum_.no_memory = true;
      break;
    }
    sum_.blocks_read = static_cast<uint32_t>(i) + 1;
  }
  sum_.end = in.position();
}

// The most blocks the pass can read: the header's count (as signed) and
// no more than the rest of the file holds, a block being at least its line
// and one record byte.
uint32_t blocks_possible(const PassSummary& sum, const BlockReader& in) {
  const int32_t count = static_cast<int32_t>(sum.header.node_count);
  if (count <= 0) return 0;
  const uint64_t fit = in.remaining() / (kNodeLineSize + 1);
  return fit < static_cast<uint64_t>(count) ? static_cast<uint32_t>(fit)
                                            : static_cast<uint32_t>(count);
}

// True when a building pass kept every block of the file where a save
// writes it: no block lost, every block the header counts read, and no
// byte after them.
bool took_all(const PassSummary& sum) {
  const int32_t count = static_cast<int32_t>(sum.header.node_count);
  const uint32_t counted = count > 0 ? static_cast<uint32_t>(count) : 0;
  return sum.lost == 0 && sum.blocks_read == counted && sum.end == sum.file_size;
}

// The blocks of a file whose header was read, and the verdict: building
// into `store` (installing the tree when the check passes) when given.
LoadResult read_body(BlockReader& in, Store* store, Pass& pass, PassSummary& sum) {
  if (store == nullptr) {
    pass.read_blocks(in, nullptr);
    sum.check_ok = fcs16_check(sum.header.check, sum.fcs);
    return sum.check_ok ? kLoaded : kCheckMismatch;
  }
  TreeBuilder builder(*store);
  if (!builder.reserve(blocks_possible(sum, in))) {
    sum.no_memory = true;
    return kLoadNoMemory;
  }
  pass.read_blocks(in, &builder);
  sum.nodes = builder.nodes();
  sum.lost += builder.unsaved();
  if (sum.no_memory) return kLoadNoMemory;
  sum.check_ok = fcs16_check(sum.header.check, sum.fcs);
  if (!sum.check_ok) return kCheckMismatch;
  if (!builder.install()) {
    sum.no_memory = true;
    return kLoadNoMemory;
  }
  sum.taken_in = took_all(sum) ? FileTakenIn::kWhole : FileTakenIn::kInPart;
  return kLoaded;
}

// The whole pass over an open file positioned at its start; the lock of
// `store` (when given) is held by the caller.
LoadResult run_pass_on(File& file, Store* store, BlockObserver* observer, bool keep_records,
                       PassSummary& sum, int32_t* major, int32_t* minor) {
  sum = PassSummary{};
  sum.opened = true;
  if (!file.size(&sum.file_size)) return sum.result = kUnusableFile;
  BlockReader in(file, sum.file_size);
  Pass pass(observer, &sum, keep_records);
  if (!pass.read_header(in, major, minor)) {
    sum.end = in.position();
    return sum.result = kUnusableFile;
  }
  return sum.result = read_body(in, store, pass, sum);
}

// Opens the file at `path` for reading only and runs `pass` over it
// (which fills sum); a file that cannot be opened is unusable.
template <typename PassOverFile>
LoadResult on_file_at(const char* path, PassSummary& sum, PassOverFile pass) {
  std::unique_ptr<File> file = file_system().open_for_reading(path);
  if (file == nullptr) {
    sum = PassSummary{};
    return sum.result = kUnusableFile;
  }
  pass(*file);
  return sum.result;  // the file closes as it goes: a reader learns nothing from the close
}

}  // namespace

LoadResult load_history_file(int32_t* major, int32_t* minor, const char* path, Store& store,
                             FileTakenIn* taken_in) {
  LockGuard guard(store.lock);
  PassSummary sum;
  const LoadResult r = on_file_at(
      path, sum, [&](File& file) { run_pass_on(file, &store, nullptr, true, sum, major, minor); });
  if (taken_in != nullptr) *taken_in = sum.taken_in;
  return r;
}

LoadResult check_history_file(const char* path, PassSummary* summary) {
  PassSummary local;
  PassSummary& sum = summary != nullptr ? *summary : local;
  int32_t major = 0;
  int32_t minor = 0;
  return on_file_at(path, sum, [&](File& file) {
    run_pass_on(file, nullptr, nullptr, true, sum, &major, &minor);
  });
}

LoadResult scan_history_file(const char* path, BlockObserver* observer, PassSummary* summary) {
  PassSummary local;
  PassSummary& sum = summary != nullptr ? *summary : local;
  return on_file_at(path, sum, [&](File& file) { scan_history_file(file, observer, &sum); });
}

uint64_t load_memory_bound(uint64_t nodes, uint64_t record_bytes) {
  // Per block: the node in the store's pool; its id table entry (reserved
  // for the file's count at 5 bytes an entry, up to 7.5 while it grows);
  // the record pool's header, spare byte and rounding of the record's slot
  // (kRecordSlotOverhead, at most four words; a record too large for a
  // slot: two words and the heap's header, which the chunks' share below
  // covers); and the larger of two passing needs. A load's is the saved-id
  // index (8 bytes an entry, at most half full: 16 bytes a block, 32
  // counted). A flush's, once the tree is in memory, is the block places
  // its full saves note (12 bytes a slot) with its snapshot: a SavedSlot
  // and a SavedBlock, a word to keep the record alive, a bit to say
  // whether it must be.
  constexpr uint64_t kLoadPassing = 32;
  constexpr uint64_t kFlushPassing =
      12 + sizeof(SavedSlot) + sizeof(SavedBlock) + sizeof(void*) + 1;
  constexpr uint64_t kPerBlock = sizeof(Node) + 8 + 4 * sizeof(void*) +
                                 (kLoadPassing > kFlushPassing ? kLoadPassing : kFlushPassing);
  static_assert(kRecordSlotOverhead <= 4 * sizeof(void*), "the slot fits the words counted");
  // Once per load: the reader's 256 KiB buffer, the pool's chunk table,
  // the half-used last chunk of the pool, and a margin; and the record
  // pool's last chunk. Per record byte: the tails of the record pool's
  // chunks, which no record fitted, at most 1/64 of them.
  constexpr uint64_t kPerLoad = (uint64_t{4} << 20) + kRecordChunkBytes;
  return kPerLoad + nodes * kPerBlock + record_bytes + record_bytes / 64;
}

LoadResult scan_history_file(File& file, BlockObserver* observer, PassSummary* summary) {
  PassSummary local;
  PassSummary& sum = summary != nullptr ? *summary : local;
  Store store;
  LockGuard guard(store.lock);
  int32_t major = 0;
  int32_t minor = 0;
  return run_pass_on(file, &store, observer, false, sum, &major, &minor);
}

InitLoads choose_init_file(InitCandidates& files, InitReason* why) {
  InitReason local;
  InitReason& reason = why != nullptr ? *why : local;
  const FileTakenIn main = files.load(HistoryFile::kMain);
  if (main == FileTakenIn::kWhole) {
    const uint64_t main_count = files.save_count(HistoryFile::kMain);
    const uint64_t copy_count = main_count != 0 ? files.save_count(HistoryFile::kCopy) : 0;
    bool try_copy = false;
    if (main_count != 0 && copy_count != 0) {
      try_copy = copy_count > main_count;
      reason = InitReason::kCopyNewer;
    } else {
      try_copy = !files.writable(HistoryFile::kMain) && files.writable(HistoryFile::kCopy);
      reason = InitReason::kMainReadOnly;
    }
    if (try_copy && files.load(HistoryFile::kCopy) == FileTakenIn::kWhole) return InitLoads::kCopy;
    reason = InitReason::kMainWhole;
    return InitLoads::kMain;
  }
  const FileTakenIn copy = files.load(HistoryFile::kCopy);
  if (copy == FileTakenIn::kWhole) {
    reason = InitReason::kMainNotWhole;
    return InitLoads::kCopy;
  }
  reason = InitReason::kInPart;
  if (main == FileTakenIn::kInPart) return InitLoads::kMain;
  if (copy == FileTakenIn::kInPart) return InitLoads::kCopy;
  reason = InitReason::kNeither;
  return InitLoads::kNeither;
}

}  // namespace th
