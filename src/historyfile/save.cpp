// Saving: the tree in one pre-order pass behind a placeholder header, then
// the real header written over the placeholder; or only the changed
// records between the same two header writes, found where the last full
// save noted their blocks (no walk of the tree). Every write, seek, cut,
// commit and close is checked.
//
// Three commits order what a power cut can leave: the placeholder is made
// durable before any block is written (so no earlier header can survive
// in front of new blocks), and the blocks before the real header is
// written (so a header never stands in front of blocks that did not reach
// the disk). Until the last commit the file on the disk is its earlier
// content, or begins with 50 zero bytes, which the loader refuses. A full
// save over a longer earlier file cuts it before the data commit, so that
// the committed header never stands in front of stale bytes.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "historyfile/save.h"

#include "historyfile/load.h"
#include "platform/memory.h"

namespace th {

void saved_header_block(int32_t major, int32_t minor, const SaveTotals& totals,
                        uint8_t out[kHeaderBlockSize]) {
  HeaderFields h;
  h.major = major;
  h.minor = minor;
  h.check = check_value_of(totals.fcs);
  h.node_count = totals.node_count;
  format_header_block(h, out);
  put_save_count(out, totals.count);
}

namespace {

// The node line a save writes for n below the parent id given.
void line_of(const Node* n, NodeId parent_id, uint8_t out[kNodeLineSize]) {
  LineFields line;
  line.parent_id = parent_id;
  line.node_id = n->id;
  line.kind = is_category(n->kind) ? kCategoryKind : kItemKind;
  line.record_length = n->record_size;
  format_node_line(line, out);
}

// Writes the placeholder at the start of a file just opened, and commits.
bool write_placeholder(File& file) {
  const uint8_t placeholder[kHeaderBlockSize] = {};
  return file.write(placeholder, kHeaderBlockSize) && file.flush_commit();
}

// A tree built by a session holds its records wherever the heap put them,
// in the order they were made, so each record the save copies out would
// wait for memory: the writer asks for the records of the blocks this far
// ahead of the one it writes, so that their fetches overlap the copies.
constexpr uint32_t kFetchAhead = 8;
constexpr uintptr_t kCacheLine = 64;

// Asks the CPU to fetch every cache line of the block's record (only a
// hint).
void fetch_record(const SavedBlock& b) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(b.record);
  const uintptr_t end = begin + b.size;
  for (uintptr_t at = begin & ~(kCacheLine - 1); at < end; at += kCacheLine) {
    __builtin_prefetch(reinterpret_cast<const void*>(at));
  }
}

bool write_block(File& file, const SavedBlock& b) {
  return file.write(b.line, kNodeLineSize) && file.write(b.record, b.size);
}

bool write_header(File& file, int32_t major, int32_t minor, const SaveTotals& totals) {
  uint8_t header[kHeaderBlockSize];
  saved_header_block(major, minor, totals, header);
  return file.seek(0) && file.write(header, kHeaderBlockSize);
}

// True when a file of `length` bytes whose first `got` bytes are `found`
// is totals.length bytes long and begins with the header block of that
// save.
bool is_saved_header(int32_t major, int32_t minor, uint64_t length, const uint8_t* found,
                     size_t got, const SaveTotals& totals) {
  uint8_t expected[kHeaderBlockSize];
  saved_header_block(major, minor, totals, expected);
  return length == totals.length && got >= kHeaderBlockSize &&
         std::memcmp(found, expected, kHeaderBlockSize) == 0;
}

// True when the open file, positioned at its start, is totals.length
// bytes long and begins with the header block of that save.
bool begins_with_header(File& file, int32_t major, int32_t minor, const SaveTotals& totals) {
  uint64_t length = 0;
  if (!file.size(&length) || length != totals.length) return false;
  uint8_t found[kHeaderBlockSize];
  return is_saved_header(major, minor, length, found, file.read(found, kHeaderBlockSize), totals);
}

// True when every place the plan writes still holds what the save wrote
// there: the node line and the old record of each changed record.
bool holds_old_records(File& file, const PatchPlan& plan) {
  std::vector<uint8_t> found;
  for (const RecordPatch& p : plan.records) {
    try {
      found.resize(kNodeLineSize + size_t{p.size});
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (!file.seek(p.offset - kNodeLineSize) ||
        file.read(found.data(), found.size()) != found.size() ||
        std::memcmp(found.data(), p.line, kNodeLineSize) != 0 ||
        std::memcmp(found.data() + kNodeLineSize, p.before, p.size) != 0) {
      return false;
    }
  }
  return true;
}

// The placeholder, the blocks, the cut and the header, with the commits
// between them; false at the first failure. Computes run->totals unless
// they are known.
bool write_contents(int32_t major, int32_t minor, File& file, const SaveSnapshot& snapshot,
                    SaveRun& run) {
  if (!write_placeholder(file)) return false;
  SaveTotals totals;
  uint16_t* fcs = run.totals_known ? nullptr : &totals.fcs;
  bool failed = false;
  uint64_t bytes = 0;
  totals.node_count = write_snapshot_blocks(snapshot, file, fcs, &bytes, &failed);
  if (failed) return false;
  totals.length = kHeaderBlockSize + bytes;
  totals.count = run.count;
  if (run.totals_known) {
    if (totals.node_count != run.totals.node_count || totals.length != run.totals.length) {
      return false;  // the tree is not the one the totals were made from
    }
    totals.fcs = run.totals.fcs;
  }
  if (!file.truncate(totals.length) || !file.flush_commit()) return false;
  run.totals = totals;
  run.totals_known = true;
  return write_header(file, major, minor, totals);
}

// Writes the whole save into an open file and commits and closes it.
bool write_and_close(int32_t major, int32_t minor, File& file, const SaveSnapshot& snapshot,
                     SaveRun& run) {
  if (!write_contents(major, minor, file, snapshot, run)) {
    run.failure = noted_failure();
    const KeepFailure keep;  // the commit and close after it tell nothing new
    file.flush_commit();
    file.close();
    return false;
  }
  bool ok = file.flush_commit();
  ok = file.close() && ok;
  if (!ok) run.failure = noted_failure();
  return ok;
}

// A changed record where the last full save put it, with the count of
// record bytes in front of it (the FCS runs over the records alone).
struct PlacedPatch {
  uint64_t stream;
  RecordPatch patch;
};

// Sorts the changes by their place and appends them to `records` (room
// reserved) in file order. Returns the FCS of the change (old XOR new
// records), run from zero through the `stream` record bytes of the file:
// the new FCS is the old one XOR this. O(c log c + c log stream).
uint16_t sort_and_fcs_delta(std::vector<PlacedPatch>& placed, uint64_t stream,
                            std::vector<RecordPatch>* records) {
  std::sort(placed.begin(), placed.end(),
            [](const PlacedPatch& a, const PlacedPatch& b) { return a.stream < b.stream; });
  uint16_t delta = 0;
  uint64_t delta_at = 0;  // record bytes that delta has been run through
  for (const PlacedPatch& p : placed) {
    const RecordPatch& r = p.patch;
    delta = fcs16_zeros(delta, p.stream - delta_at);
    // The FCS is linear, so the FCS of old XOR new from `delta` is the
    // old record's from `delta` XOR the new one's from zero.
    delta = fcs16_run(delta, r.before, r.size) ^ fcs16_run(0, r.bytes, r.size);
    delta_at = p.stream + r.size;
    records->push_back(r);
  }
  return fcs16_zeros(delta, stream - delta_at);
}

}  // namespace

SaveSnapshot::~SaveSnapshot() { clear(); }

void SaveSnapshot::free_copies() {
  if (relaid_ != nullptr) {
    relaid_->~RecordPool();
    mem_free(relaid_);
  }
  mem_free(copies_);
  relaid_ = nullptr;
  copies_ = nullptr;
  copy_slots_ = 0;
  copies_started_ = copied_ = false;
}

void SaveSnapshot::clear() {
  free_copies();
  mem_free(slots_);
  mem_free(blocks_);
  slots_ = nullptr;
  blocks_ = nullptr;
  top_ = kNoSlot;
  top_parent_id_ = 0;
  noting_ = false;
  live_ = nullptr;
  count_ = 0;
  bytes_ = 0;
  fcs_ = kFcsInit;
}

bool SaveSnapshot::take(Store& store, Node* top, NodeId parent_id, bool pin) {
  clear();
  const uint32_t slots = store.pool_slots();
  const uint32_t live = store.live_nodes();
  slots_ = static_cast<SavedSlot*>(mem_alloc(sizeof(SavedSlot) * size_t{slots}));
  blocks_ = static_cast<SavedBlock*>(mem_alloc(sizeof(SavedBlock) * size_t{live}));
  if ((slots_ == nullptr && slots != 0) || (blocks_ == nullptr && live != 0)) {
    clear();
    return false;
  }
  for (uint32_t i = 0; i < slots; ++i) {
    const Node* n = store.at(i);
    SavedSlot& s = slots_[i];
    s.id = n->id;
    if (n->id == 0) continue;  // a free slot
    s.record = n->record;
    s.size = n->record_size;
    s.first = is_category(n->kind) ? n->children.first : kItemSlot;
    s.next = n->next;
    s.parent = n->parent;
    s.fcs = n->fcs;
    if (pin && n->record != nullptr) store.saves.pin(i);
  }
  top_ = top->self;
  top_parent_id_ = parent_id;
  return true;
}

void SaveSnapshot::take_live(Store& store) {
  clear();
  live_ = &store;
}

bool SaveSnapshot::take_tree(Store& store, bool pin, bool relay) {
  clear();
  Node* root = store.root();
  if (root == nullptr) return true;
  if (!take(store, root, root->id, pin)) return false;
  // The copies beside the records and what the history needs anyway (its
  // load's bound, which counts the rest of the snapshot): within the
  // budget, or no copies; without them the save goes on from the records
  // as they lie.
  const uint32_t slots = store.pool_slots();
  const uint64_t budget = memory_budget();
  const uint64_t with_copies = load_memory_bound(store.live_nodes(), store.record_bytes()) +
                               store.record_pool_bytes() +
                               uint64_t{slots} * sizeof(Store::RecordCopy) + sizeof(RecordPool);
  if (relay && (budget == kNoMemoryBudget || with_copies <= budget)) {
    void* pool = mem_alloc(sizeof(RecordPool));
    copies_ = static_cast<Store::RecordCopy*>(mem_alloc(sizeof(Store::RecordCopy) * size_t{slots}));
    if (pool != nullptr && copies_ != nullptr) {
      relaid_ = new (pool) RecordPool();
      copy_slots_ = slots;
    } else {
      mem_free(pool);
      mem_free(copies_);
      copies_ = nullptr;
    }
  }
  // The first save of a tree notes where its blocks go, for the patches
  // after it; later saves of the same tree find them known.
  uint32_t known_blocks = 0;
  uint64_t known_length = 0;
  noting_ = !store.saves.places_known(&known_blocks, &known_length) &&
            store.saves.begin_places(store.places, store.pool_slots());
  return true;
}

void SaveSnapshot::arrange(Store& store) {
  count_ = 0;
  bytes_ = 0;
  fcs_ = kFcsInit;
  if (noting_) store.places.clear();
  // Blocks whose record does not lie right behind the one before: records
  // that a save would wait for, which copying in file order puts right.
  uint32_t scattered = 0;
  const uint8_t* next_at = nullptr;
  // Every node a save writes, in file order, as Store::next_preorder walks.
  for (uint32_t at = top_; at != kNoSlot;) {
    const SavedSlot& s = slots_[at];
    const bool written = s.record != nullptr && s.size != 0;
    if (written) {
      if (noting_) store.places.note(at, count_, kHeaderBlockSize + bytes_ + kNodeLineSize);
      SavedBlock& b = blocks_[count_++];
      b.record = s.record;
      b.size = s.size;
      b.slot = at;
      if (s.record != next_at) ++scattered;
      next_at = RecordPool::next_in_order(s.record, s.size);
      LineFields line;
      line.parent_id = at == top_ ? top_parent_id_ : slots_[s.parent].id;
      line.node_id = s.id;
      line.kind = s.first == kItemSlot ? kItemKind : kCategoryKind;
      line.record_length = s.size;
      format_node_line(line, b.line);
      bytes_ += kNodeLineSize + s.size;
      fcs_ = fcs16_join(fcs_, s.fcs, s.size);
      if (s.first != kItemSlot && s.first != kNoSlot) {
        at = s.first;
        continue;
      }
    }
    uint32_t x = at;
    at = kNoSlot;
    for (; x != kNoSlot && x != top_; x = slots_[x].parent) {
      if (slots_[x].next != kNoSlot) {
        at = slots_[x].next;
        break;
      }
    }
  }
  if (relaid_ != nullptr && scattered > count_ / 16) {
    for (uint32_t i = 0; i < copy_slots_; ++i) {
      copies_[i] = {slots_[i].id != 0 ? slots_[i].record : nullptr, nullptr};
    }
  } else {
    free_copies();  // in file order already: nothing to gain
  }
  mem_free(slots_);  // the list holds all that is written now
  slots_ = nullptr;
}

bool SaveSnapshot::start_copies() const {
  if (relaid_ == nullptr || copies_started_) return false;
  copies_started_ = true;
  return true;
}

bool SaveSnapshot::copy_block(uint32_t i) const {
  SavedBlock& b = blocks_[i];
  uint8_t* copy = relaid_->take_in_order(b.size);
  if (copy == nullptr) {
    drop_copies(i);
    return false;
  }
  std::memcpy(copy, b.record, b.size);
  copies_[b.slot].copy = copy;
  b.record = copy;
  return true;
}

void SaveSnapshot::drop_copies(uint32_t copied) const {
  for (uint32_t i = 0; i < copied; ++i) {
    Store::RecordCopy& c = copies_[blocks_[i].slot];
    blocks_[i].record = c.held;
    c.copy = nullptr;
  }
  relaid_->~RecordPool();
  mem_free(relaid_);
  relaid_ = nullptr;
}

void SaveSnapshot::take_relaid(Store& store) {
  if (relaid_ != nullptr && copied_) {
    store.take_relaid_records(*relaid_, copies_, copy_slots_);
    // The blocks point at records the store may free from now on.
    count_ = 0;
  }
  free_copies();
}

void SaveSnapshot::end_places(Store& store) {
  if (!noting_) return;
  store.saves.end_places(count_, kHeaderBlockSize + bytes_);
  noting_ = false;
}

uint32_t write_snapshot_blocks(const SaveSnapshot& snapshot, File& file, uint16_t* fcs,
                               uint64_t* bytes, bool* failed) {
  if (snapshot.live()) {
    Store& store = *snapshot.live_store();
    store.lock.assert_held();
    Node* root = store.root();
    if (root == nullptr) return 0;
    return write_node_blocks(store, file, root, root->id, fcs, failed, bytes);
  }
  *bytes += snapshot.block_bytes();
  const SavedBlock* blocks = snapshot.blocks();
  const uint32_t count = snapshot.count();
  bool copying = snapshot.start_copies();
  for (uint32_t i = 0; i < count && i < kFetchAhead; ++i) fetch_record(blocks[i]);
  for (uint32_t i = 0; i < count; ++i) {
    if (i + kFetchAhead < count) fetch_record(blocks[i + kFetchAhead]);
    // The copy is then what the block is written from, still in the cache.
    if (copying) copying = snapshot.copy_block(i);
    const SavedBlock& b = blocks[i];
    if (!write_block(file, b)) {
      *failed = true;
      return i;
    }
    file.start_writeback();  // the file starts one when enough was written
  }
  if (copying) snapshot.copies_done();
  if (fcs != nullptr) {
    // The snapshot's value runs from kFcsInit; from *fcs it differs by
    // the start values' difference carried through every record byte.
    const uint64_t records = snapshot.block_bytes() - uint64_t{count} * kNodeLineSize;
    *fcs = fcs16_join(*fcs, snapshot.fcs(), records);
  }
  return count;
}

uint32_t write_node_blocks(Store& store, File& file, Node* top, NodeId parent_id, uint16_t* fcs,
                           bool* failed, uint64_t* bytes) {
  uint32_t count = 0;
  uint64_t written = 0;
  for (Node* n = top; n != nullptr;) {
    const bool saved = n->record != nullptr && n->record_size != 0;
    if (saved) {
      SavedBlock b;
      b.record = n->record;
      b.size = n->record_size;
      line_of(n, n == top ? parent_id : store.parent_of(n)->id, b.line);
      if (!write_block(file, b)) {
        *failed = true;
        break;
      }
      ++count;
      written += kNodeLineSize + b.size;
      if (fcs != nullptr) *fcs = fcs16_join(*fcs, n->fcs, b.size);
      file.start_writeback();
    }
    n = store.next_preorder(n, top, saved && is_category(n->kind));
  }
  if (bytes != nullptr) *bytes += written;
  return count;
}

bool save_history_file(int32_t major, int32_t minor, const char* path, const SaveSnapshot& snapshot,
                       SaveRun* run) {
  SaveRun local;
  SaveRun& r = run != nullptr ? *run : local;
  r.touched = false;
  r.failure = Failure();
  clear_failure();
  std::unique_ptr<File> file = file_system().open_committed(path);
  if (file == nullptr) {
    r.failure = noted_failure();
    return false;
  }
  r.touched = true;
  if (r.mode_from != nullptr) file_system().take_mode(r.mode_from, path);
  return write_and_close(major, minor, *file, snapshot, r);
}

bool save_history_file(int32_t major, int32_t minor, const char* path, Store& store, SaveRun* run) {
  LockGuard flushes(g_flush_lock);
  LockGuard guard(store.lock);
  SaveSnapshot snapshot;
  if (!snapshot.take_tree(store, false)) {
    if (run != nullptr) run->touched = false;
    return false;
  }
  snapshot.arrange(store);
  snapshot.end_places(store);
  if (save_history_file(major, minor, path, snapshot, run)) return true;
  store.saves.forget_places();  // they are those of a file that was not saved
  return false;
}

bool replace_history_file(int32_t major, int32_t minor, const char* path, const char* temp_path,
                          const SaveSnapshot& snapshot, SaveRun* run) {
  SaveRun local;
  SaveRun& r = run != nullptr ? *run : local;
  r.touched = false;
  r.failure = Failure();
  clear_failure();
  FileStamp target;
  if (!file_system().stamp(path, &target)) {
    r.failure = noted_failure();
    return false;
  }
  if (target.exists && !target.regular) {
    r.failure = Failure{Reason::kNotRegular, 0};
    return false;
  }
  std::unique_ptr<File> file = file_system().create_committed(temp_path);
  if (file == nullptr) {
    r.failure = noted_failure();
    return false;
  }
  if (r.mode_from != nullptr) file_system().take_mode(r.mode_from, temp_path);
  const bool written = write_and_close(major, minor, *file, snapshot, r);
  file.reset();
  if (!written || !file_system().replace(temp_path, path)) {
    if (written) r.failure = noted_failure();
    file_system().remove(temp_path);
    return false;
  }
  r.touched = true;
  return true;
}

bool plan_patch(Store& store, const SaveTotals& saved, PatchPlan* plan, bool pin) {
  uint32_t blocks = 0;
  uint64_t length = 0;
  if (!store.saves.places_known(&blocks, &length) || blocks != saved.node_count ||
      length != saved.length) {
    return false;
  }
  uint32_t count = 0;
  const SaveState::RecordChange* changes = store.saves.record_changes(&count);
  std::vector<PlacedPatch> placed;
  try {
    placed.reserve(count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  Node* root = store.root();
  for (uint32_t i = 0; i < count; ++i) {
    Node* n = store.at(changes[i].slot);
    uint32_t block = 0;
    uint64_t offset = 0;
    // A node the save did not write (below an item, say) changes no file.
    if (!store.places.find(n->self, &block, &offset)) continue;
    if (pin) store.saves.pin(n->self);
    const uint64_t lines = (uint64_t{block} + 1) * kNodeLineSize;
    PlacedPatch p{offset - kHeaderBlockSize - lines,
                  RecordPatch{offset, n->record, changes[i].saved, n->record_size, {}}};
    line_of(n, n == root ? root->id : store.parent_of(n)->id, p.patch.line);
    placed.push_back(p);
  }
  std::vector<RecordPatch> records;
  try {
    records.reserve(placed.size());
  } catch (const std::bad_alloc&) {
    return false;
  }
  const uint64_t stream = saved.length - kHeaderBlockSize - uint64_t{blocks} * kNodeLineSize;
  const uint16_t delta = sort_and_fcs_delta(placed, stream, &records);
  plan->records.swap(records);
  plan->saved = saved;
  plan->totals = saved;
  plan->totals.fcs = static_cast<uint16_t>(saved.fcs ^ delta);
  return true;
}

bool patch_history_file(int32_t major, int32_t minor, const char* path, const PatchPlan& plan,
                        bool* touched) {
  *touched = false;
  std::unique_ptr<File> file = file_system().open_for_update(path);
  if (file == nullptr || !begins_with_header(*file, major, minor, plan.saved) ||
      !holds_old_records(*file, plan)) {
    return false;
  }
  *touched = true;
  bool ok = file->seek(0) && write_placeholder(*file);
  for (const RecordPatch& p : plan.records) {
    ok = ok && file->seek(p.offset) && file->write(p.bytes, p.size);
  }
  ok = ok && file->flush_commit() && write_header(*file, major, minor, plan.totals);
  if (!ok) {
    // The platform's note of the failed step tells why; the commit and
    // close after it tell nothing new.
    const KeepFailure keep;
    file->flush_commit();
    file->close();
    return false;
  }
  ok = file->flush_commit();
  return file->close() && ok;
}

bool holds_saved_header(int32_t major, int32_t minor, const FileStamp& stamp, const uint8_t* head,
                        size_t got, const SaveTotals& totals) {
  return stamp.exists && stamp.regular &&
         is_saved_header(major, minor, stamp.size, head, got, totals);
}

}  // namespace th
