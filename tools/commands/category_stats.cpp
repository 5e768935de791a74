// stat's counts per category; see category_stats.h.
#include "commands/category_stats.h"

#include "commands/shown.h"
#include "reading/library.h"
#include "text/output.h"

namespace taskhist {
namespace {

// Adds up items and saved bytes per category in one walk. enter appends an entry for a category
// and puts its index on open_, or counts an item in the innermost open category; leave adds the
// finished totals to the parent. Totals are complete only once the walk has ended, so print and
// json come after it.
uint64_t saved_bytes(const Record& r) {
  return th::kNodeLineSize + th::packed_size_of(r.kind, r.data());
}

}  // namespace

void CategoryStats::enter(const VisitedNode& n) {
  const Record& r = *n.record;
  if (r.kind != kCategory) {
    if (open_.empty()) return;  // an item at the root: no category holds it
    Entry& e = entries_[open_.back()];
    e.items += 1;
    e.items_in_all += 1;
    e.bytes += saved_bytes(r);
    return;
  }
  entries_.push_back(Entry{n.depth, shown_field(r, "key"), shown_field(r, "name")});
  entries_.back().bytes = saved_bytes(r);
  // An index stays valid when entries_ grows; a pointer would not.
  open_.push_back(entries_.size() - 1);
}

// Pops without looking at the node, so it must be called once per category and never for an item.
void CategoryStats::leave(const VisitedNode& /*n*/) {
  const size_t done = open_.back();
  open_.pop_back();
  if (open_.empty()) return;
  Entry& parent = entries_[open_.back()];
  // With 2 items of its own and 3 in a sub-category, the parent ends with items 2 and items_in_all
  // 5.
  parent.items_in_all += entries_[done].items_in_all;
  parent.bytes += entries_[done].bytes;
}

void CategoryStats::print() const {
  out("per category: [key] name: its items, items in all of it, bytes of all of it as saved\n");
  for (const Entry& e : entries_) {
    out(indent(e.depth + 1) + depth_mark(e.depth) + "[" + e.key + "] " + e.name + ": " +
        std::to_string(e.items) + ", " + std::to_string(e.items_in_all) + ", " +
        std::to_string(e.bytes) + "\n");
  }
}

Json CategoryStats::json() const {
  Json list = Json::array();
  for (const Entry& e : entries_) {
    list.push_back(Json{{"depth", e.depth},
                        {"key", e.key},
                        {"name", e.name},
                        {"items", e.items},
                        {"items_in_all", e.items_in_all},
                        {"bytes", e.bytes}});
  }
  return list;
}

}  // namespace taskhist
