// Builds histories through the exports, for the crash, fault, kill and
// fuzz tests: a tree of a chosen size with categories and items at
// several depths, and deterministic changes of it (records with fixed
// uids, so that the same change gives the same tree every time).
// Needs a store (init has run); every call checks its result and gives
// false on the first failure.
#ifndef TASKHISTORY_TESTS_SUPPORT_HISTORY_BUILDER_H
#define TASKHISTORY_TESTS_SUPPORT_HISTORY_BUILDER_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "taskhistory.h"

namespace history_builder {

inline void put_text(uint32_t* len, uint8_t* buf, uint32_t cap, const std::string& s) {
  *len = uint32_t(s.size() < cap ? s.size() : cap);
  std::memcpy(buf, s.data(), *len);
}

// A fixed uid of 20 digits made from n.
inline void put_uid(uint32_t* len, uint8_t* buf, uint32_t n) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%020u", n);
  put_text(len, buf, 20, digits);
}

inline CategoryInfo category_record(const std::string& name, uint32_t uid) {
  CategoryInfo c{};
  put_text(&c.name_len, c.name, TH_NAME_CAP, name);
  put_text(&c.key_len, c.key, TH_KEY_CAP, "key-" + name);
  put_text(&c.path_len, c.path, TH_PATH_CAP, "C:\\history\\" + name + "\\");
  put_uid(&c.uid_len, c.uid, uid);
  c.flag = uid & 1;
  return c;
}

// An item whose texts name it; `filler` more bytes in text3.
inline ItemInfo item_record(const std::string& name, uint32_t uid, uint32_t filler) {
  ItemInfo it{};
  put_text(&it.text1_len, it.text1, TH_TEXT_CAP, "http://example.org/" + name);
  put_text(&it.text2_len, it.text2, TH_TEXT_CAP, "C:\\downloads\\" + name);
  put_text(&it.text3_len, it.text3, TH_TEXT3_CAP,
           std::string(filler % TH_TEXT3_CAP, char('a' + uid % 26)));
  put_text(&it.code2_len, it.code2, TH_CODE_CAP, "z" + std::to_string(uid % 1000));
  put_uid(&it.uid_len, it.uid, uid);
  for (int i = 0; i < 7; ++i) it.block1[i] = uid * 7 + uint32_t(i);
  it.value1 = uid;
  it.value3 = ~uid;
  return it;
}

struct Built {
  std::vector<NodeId> categories;  // the root first
  std::vector<NodeId> items;
};

// Adds a category (an item) with `rec` below `parent` and then gives it
// back its own uid (the add puts a fresh one in), so that the same calls
// always give the same records. The new id lands in rec.id.
inline bool add_fixed(NodeId parent, CategoryInfo* rec) {
  CategoryInfo keep = *rec;
  if (::add_category_to_category(parent, rec) != 0) return false;
  keep.id = rec->id;
  *rec = keep;
  return ::update_category_info(rec) == 0;
}
inline bool add_fixed(NodeId parent, ItemInfo* rec) {
  static ItemInfo keep;
  keep = *rec;
  if (::add_item_to_category(parent, rec) != 0) return false;
  keep.id = rec->id;
  *rec = keep;
  return ::update_item_info(rec) == 0;
}

// Empties the tree and gives the root a record with a fixed uid.
inline bool bare_root() {
  const NodeId root = ::get_root_info(nullptr);
  ::delete_content(root);
  CategoryInfo r = category_record("root of the test", 99999);
  r.id = root;
  return ::update_category_info(&r) == 0;
}

// Adds `nodes` nodes below the root: every eighth a category, the rest
// items, each below a category made earlier (so depths grow), with
// records named by `tag`. The root's children are kept as they are.
inline bool grow(uint32_t nodes, const std::string& tag, uint32_t filler, Built* out) {
  out->categories.assign(1, ::get_root_info(nullptr));
  for (uint32_t i = 0; i < nodes; ++i) {
    const NodeId parent = out->categories[(i * 2654435761u) % out->categories.size()];
    const std::string name = tag + std::to_string(i);
    if (i % 8 == 0) {
      CategoryInfo c = category_record(name, i);
      if (!add_fixed(parent, &c)) return false;
      out->categories.push_back(c.id);
    } else {
      static ItemInfo it;
      it = item_record(name, i, filler);
      if (!add_fixed(parent, &it)) return false;
      out->items.push_back(it.id);
    }
  }
  return true;
}

// A history of its own in the file system in use: init over "h" finds
// none (-4), the tree is emptied and grown by `nodes` nodes (grow), and
// one flush saves both files. False when a step gives another result.
inline bool saved_history(uint32_t nodes, const std::string& tag, uint32_t filler, Built* out) {
  ::uninit();
  return ::init("h", 1) == -4 && bare_root() && grow(nodes, tag, filler, out) &&
         ::flush_to_disk() == 0;
}

// Gives every `stride`-th item of b a new record with the uid and texts
// of `generation`: the same generation gives the same records.
inline bool rewrite_items(const Built& b, uint32_t stride, uint32_t generation, uint32_t filler) {
  for (size_t i = 0; i < b.items.size(); i += stride) {
    ItemInfo it = item_record("g" + std::to_string(generation) + "-" + std::to_string(i),
                              generation * 100000u + uint32_t(i), filler);
    it.id = b.items[i];
    if (::update_item_info(&it) != 0) return false;
  }
  return true;
}

// The ids of every category (the root first) and every item of the tree,
// as the exports list them, breadth first.
inline Built enumerate() {
  Built b;
  b.categories.push_back(::get_root_info(nullptr));
  for (size_t at = 0; at < b.categories.size(); ++at) {
    for (uint32_t i = 0;; ++i) {
      const NodeId c = ::get_category_info(b.categories[at], i, nullptr);
      if (c == 0) break;
      b.categories.push_back(c);
    }
    for (uint32_t i = 0;; ++i) {
      const NodeId it = ::get_item_info(b.categories[at], i, nullptr);
      if (it == 0) break;
      b.items.push_back(it);
    }
  }
  return b;
}

// Changes value1 of every `stride`-th item, in the order enumerate lists
// them, as a running download's counters change: every record keeps its
// size, and the same calls give the same records.
inline bool tick_items(uint32_t stride, uint32_t value) {
  const Built b = enumerate();
  static ItemInfo it;
  uint32_t n = 0;
  for (NodeId c : b.categories) {
    for (uint32_t k = 0;; ++k) {
      const NodeId id = ::get_item_info(c, k, nullptr);
      if (id == 0) break;
      if (n++ % stride != 0) continue;
      if (::get_item_info(c, k, &it) != 0 || it.id != id) return false;
      it.value1 = value + n;
      if (::update_item_info(&it) != 0) return false;
    }
  }
  return true;
}

}  // namespace history_builder

#endif  // TASKHISTORY_TESTS_SUPPORT_HISTORY_BUILDER_H
