// walk_tree: a pre-order walk over the exports with an explicit stack; the
// order of mixed children comes from the scan of the loaded file.
// walk_saved_tree: the same walk over the scan alone.
#include "reading/tree_walk.h"

#include <cstring>
#include <utility>

#include "reading/input_file.h"
#include "reading/library.h"
#include "text/progress.h"
#include "text/tool_error.h"

namespace taskhist {
namespace {

// The attached blocks of a scan as child lists: children(b) are the
// indices of the blocks attached to block b, in file order.
class ScanChildren {
 public:
  static constexpr int64_t kNoBlock = -1;  // no block became the root

  explicit ScanChildren(const FileScan& scan) : blocks_(scan.blocks) {
    start_.assign(blocks_.size() + 1, 0);
    for (const ScannedBlock& b : blocks_) {
      if (b.attached && b.parent_block != ScannedBlock::kNoParentBlock)
        ++start_[static_cast<size_t>(b.parent_block) + 1];
    }
    for (size_t i = 1; i < start_.size(); ++i) start_[i] += start_[i - 1];
    list_.assign(start_.back(), 0);
    std::vector<size_t> fill(start_.begin(), start_.end() - 1);
    for (size_t i = 0; i < blocks_.size(); ++i) {
      const ScannedBlock& b = blocks_[i];
      if (b.attached && b.parent_block != ScannedBlock::kNoParentBlock)
        list_[fill[static_cast<size_t>(b.parent_block)]++] = i;
    }
  }

  // The block that became the loaded root, or kNoBlock.
  int64_t root() const {
    for (size_t i = 0; i < blocks_.size(); ++i) {
      if (blocks_[i].attached && blocks_[i].parent_block == ScannedBlock::kNoParentBlock)
        return static_cast<int64_t>(i);
    }
    return kNoBlock;
  }
  size_t count(int64_t b) const { return start_[b + 1] - start_[b]; }
  size_t child(int64_t b, size_t i) const { return list_[start_[b] + i]; }
  bool is_category(size_t block) const { return th::is_category(blocks_[block].line.kind); }

  // True when block b's children are `cats` categories and `items` items.
  bool matches(int64_t b, uint32_t cats, uint32_t items) const {
    uint64_t c = 0;
    for (size_t i = 0; i < count(b); ++i) c += is_category(child(b, i)) ? 1 : 0;
    return c == cats && count(b) - c == items;
  }

 private:
  const std::vector<ScannedBlock>& blocks_;
  std::vector<size_t> start_;
  std::vector<size_t> list_;
};

struct Frame {
  NodeId id;
  int64_t block;  // its block in the scan, -1 when the order is not known
  uint32_t cats, items;
  uint32_t next_cat = 0, next_item = 0;
  size_t next_child = 0;
};

// What both walks keep: the child lists of the scan, the visitor, the
// record being visited, the stack of open categories and their keys.
template <typename FrameT>
class WalkState {
 protected:
  WalkState(const FileScan& scan, TreeVisitor& v) : order_(scan), visitor_(v) {}

  // Closes the category on top of the stack.
  void leave() {
    FrameT f = stack_.back();
    stack_.pop_back();
    visitor_.leave(VisitedNode{f.id, stack_.size(), nullptr, &keys_, f.cats, f.items});
    if (!keys_.empty() && !stack_.empty()) keys_.pop_back();
  }

  ScanChildren order_;
  TreeVisitor& visitor_;
  Record record_;
  std::vector<FrameT> stack_;
  std::vector<std::string> keys_;
  uint64_t visited_ = 0;
};

class Walker : public WalkState<Frame> {
 public:
  Walker(const History& h, TreeVisitor& v) : WalkState(h.source().scan, v) {}

  uint64_t run() {
    record_.kind = kCategory;
    if (get_root_info(&record_.category) != 0) return 0;
    enter_category(order_.root());
    while (!stack_.empty()) step();
    return visited_;
  }

 private:
  void enter_category(int64_t block) {
    const CategoryInfo& c = record_.category;
    if (block >= 0 && !order_.matches(block, c.sub_category_count, c.item_count)) {
      block = -1;
    }
    visit(c.sub_category_count, c.item_count);
    if (!stack_.empty())
      keys_.emplace_back(reinterpret_cast<const char*>(c.key),
                         c.key_len > TH_KEY_CAP ? TH_KEY_CAP : c.key_len);
    stack_.push_back(Frame{c.id, block, c.sub_category_count, c.item_count});
  }

  void visit(uint32_t cats, uint32_t items) {
    ++visited_;
    NodeId id = record_.kind == kCategory ? record_.category.id : record_.item.id;
    visitor_.enter(VisitedNode{id, stack_.size(), &record_, &keys_, cats, items});
  }

  // Takes the next child of the top frame, or closes the frame.
  void step() {
    Frame& f = stack_.back();
    bool more_cats = f.next_cat < f.cats, more_items = f.next_item < f.items;
    if (!more_cats && !more_items) return leave();
    int64_t child_block = -1;
    bool category = more_cats;
    if (f.block >= 0) {
      size_t b = order_.child(f.block, f.next_child++);
      category = order_.is_category(b);
      if (category) child_block = static_cast<int64_t>(b);
    }
    if (category) return take_category(f, child_block);
    take_item(f);
  }

  void take_category(Frame& f, int64_t block) {
    record_.kind = kCategory;
    std::memset(&record_.category, 0, sizeof record_.category);
    get_category_info(f.id, f.next_cat++, &record_.category);
    if (record_.category.id == 0) return;  // no record to show (never in a loaded tree)
    enter_category(block);
  }

  void take_item(Frame& f) {
    record_.kind = kItem;
    std::memset(&record_.item, 0, sizeof record_.item);
    get_item_info(f.id, f.next_item++, &record_.item);
    if (record_.item.id == 0) return;
    visit(0, 0);
  }
};

// The walk over a scan that kept its records.
struct SavedFrame {
  NodeId id;  // always 0: the scan has no NodeIds
  int64_t block;
  size_t next;
  uint32_t cats, items;
};

class SavedWalker : public WalkState<SavedFrame> {
 public:
  SavedWalker(const HistorySource& h, TreeVisitor& v)
      : WalkState(h.scan, v),
        scan_(h.scan),
        path_(h.scan.path),
        progress_("walking " + h.loaded_path, "nodes") {}

  uint64_t run() {
    int64_t root = order_.root();
    if (root == ScanChildren::kNoBlock) {
      built_in_root();
      return 1;
    }
    enter(root);
    while (!stack_.empty()) {
      SavedFrame& f = stack_.back();
      if (f.next == order_.count(f.block)) {
        leave();
        continue;
      }
      enter(static_cast<int64_t>(order_.child(f.block, f.next++)));
    }
    return visited_;
  }

 private:
  // The root that init makes for a file without a block: no children, and
  // the record that get_root_info builds for it.
  void built_in_root() {
    record_.kind = kCategory;
    record_.category = CategoryInfo{};
    for (auto [field, text] : {std::pair<const char*, const char*>{"name", "root"},
                               {"path", "c:\\"},
                               {"key", "quorbit"}}) {
      set_field_bytes(record_.data(), *find_field(kCategory, field), text);
    }
    ++visited_;
    VisitedNode n{0, 0, &record_, &keys_, 0, 0};
    visitor_.enter(n);
    visitor_.leave(VisitedNode{0, 0, nullptr, &keys_, 0, 0});
  }

  void enter(int64_t block) {
    const ScannedBlock& b = scan_.blocks[static_cast<size_t>(block)];
    bool root = stack_.empty();
    record_.kind = root || is_category(b.line.kind) ? kCategory : kItem;
    record_.category = CategoryInfo{};
    record_.item = ItemInfo{};
    const std::vector<uint8_t>& raw = b.has_record ? b.record : read_record(b);
    const std::vector<uint8_t>& packed =
        scan_.current_version() ? raw
                                : converted_record(scan_.major(), scan_.minor(), b.line.kind, raw);
    th::record_to_fixed(record_.kind, packed, record_.data());
    uint32_t cats = 0, items = 0;
    if (record_.kind == kCategory) {
      for (size_t i = 0; i < order_.count(block); ++i) {
        (order_.is_category(order_.child(block, i)) ? cats : items) += 1;
      }
    }
    ++visited_;
    progress_.update(visited_, static_cast<double>(visited_) / scan_.blocks.size());
    visitor_.enter(VisitedNode{0, stack_.size(), &record_, &keys_, cats, items, &b});
    if (record_.kind != kCategory) return;
    if (!root) keys_.emplace_back(field_bytes(record_.data(), *find_field(kCategory, "key")));
    stack_.push_back(SavedFrame{0, block, 0, cats, items});
  }

  // The block's record, read again from the file (the scan keeps none).
  const std::vector<uint8_t>& read_record(const ScannedBlock& b) {
    if (file_ == nullptr) {
      std::string why;
      file_ = InputFile::open(path_, &why);
      if (file_ == nullptr) fail(kExitUsage, path_ + ": " + why);
    }
    bytes_.resize(b.line.record_length);
    if (!file_->seek(b.record_offset()) ||
        file_->read(bytes_.data(), bytes_.size()) != bytes_.size()) {
      fail(kExitUsage, path_ + ": changed while it was read");
    }
    return bytes_;
  }

  const FileScan& scan_;
  std::string path_;
  std::unique_ptr<InputFile> file_;
  std::vector<uint8_t> bytes_;
  Progress progress_;
};

}  // namespace

uint64_t walk_tree(const History& history, TreeVisitor& visitor) {
  Walker w(history, visitor);
  return w.run();
}

uint64_t walk_saved_tree(const HistorySource& source, TreeVisitor& visitor) {
  SavedWalker w(source, visitor);
  return w.run();
}

}  // namespace taskhist
