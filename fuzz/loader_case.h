// The loader fuzz case: the input bytes become the history file and its
// copy in an in-memory file system; init loads them (or builds the default
// tree), the whole tree is read back through the exports with verify_data
// on every node, flush_to_disk saves it, and a second init must load
// exactly the tree that was read before the save.
//
// Input layout: byte 0 holds flags (bit 0: the main file exists, bit 1: the
// copy exists, bit 2: the second init runs over the existing store instead
// of after uninit); bytes 1-2 (little-endian) split the rest into the main
// file and the copy. With `fix_checks`, each file gets the check value
// that its records call for written into its header (fix_checks.h), so
// that mutations get past the check.
//
// run_loader_case gives true when every expectation held; false with a
// description in *error. One case at a time (global store and file
// system hook).
#ifndef TASKHISTORY_FUZZ_LOADER_CASE_H
#define TASKHISTORY_FUZZ_LOADER_CASE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fix_checks.h"
#include "taskhistory.h"
#include "test_fs.h"
#include "tree/store.h"

namespace fuzzing {

using Bytes = std::vector<uint8_t>;

struct LoaderInput {
  bool main = false, copy = false, reinit_in_place = false;
  Bytes main_bytes, copy_bytes;
};

inline LoaderInput split_input(const uint8_t* data, size_t size) {
  LoaderInput in;
  if (size < 3) return in;
  in.main = data[0] & 1;
  in.copy = data[0] & 2;
  in.reinit_in_place = data[0] & 4;
  const size_t n = size - 3;
  const size_t split = std::min<size_t>(size_t(data[1]) | size_t(data[2]) << 8, n);
  in.main_bytes.assign(data + 3, data + 3 + split);
  in.copy_bytes.assign(data + 3 + split, data + size);
  return in;
}

// Appends a record as the exports hand it out, without its id (ids change
// on every load), and the packed-mode verify_data codes of its node.
inline void add_node(std::string* fp, char tag, size_t depth, const uint8_t* rec, size_t n,
                     NodeId id) {
  *fp += tag;
  *fp += std::to_string(depth) + ':';
  fp->append(reinterpret_cast<const char*>(rec) + 4, n - 4);
  for (int32_t kind : {0, 1}) *fp += std::to_string(::verify_data(1, kind, nullptr, id)) + ',';
}

// Whether the root is a category. The loader takes the first readable
// block as the root whatever its kind; a root of kind 1 is an item, and
// like every item it is saved without its children. No export tells the
// root's kind, so this one fact is read from the store.
inline bool root_is_category() {
  th::Store* s = th::the_store();
  th::LockGuard guard(s->lock);
  return s->root()->kind == 0;
}

// The whole tree as the exports show it: pre-order over the categories,
// each node's records and checks; the children of items are not walked
// (saving does not keep them). Iterative. False when an export gives a
// result outside its documented set.
inline bool fingerprint(std::string* fp, std::string* error) {
  CategoryInfo root{};
  if (::get_root_info(&root) != 0) return (*error = "get_root_info failed"), false;
  const NodeId root_id = ::get_root_info(nullptr);
  std::vector<std::pair<NodeId, size_t>> todo;
  if (root_is_category()) {
    todo.push_back({root_id, 0});
  } else {
    root.item_count = root.sub_category_count = 0;  // children that saving drops
  }
  add_node(fp, 'R', 0, reinterpret_cast<const uint8_t*>(&root), sizeof root, root_id);
  while (!todo.empty()) {
    const auto [id, depth] = todo.back();
    todo.pop_back();
    for (uint32_t i = 0;; ++i) {
      CategoryInfo c{};
      const NodeId r = ::get_category_info(id, i, &c);
      if (r != 0) return (*error = "a loaded category without record"), false;
      if (c.id == 0) break;
      add_node(fp, 'C', depth + 1, reinterpret_cast<const uint8_t*>(&c), sizeof c, c.id);
      todo.push_back({c.id, depth + 1});
    }
    for (uint32_t i = 0;; ++i) {
      static ItemInfo it;
      it.id = 0;
      const NodeId r = ::get_item_info(id, i, &it);
      if (r != 0) return (*error = "a loaded item without record"), false;
      if (it.id == 0) break;
      add_node(fp, 'I', depth + 1, reinterpret_cast<const uint8_t*>(&it), sizeof it, it.id);
    }
  }
  return true;
}

inline bool load_save_load(const LoaderInput& in, std::string* error) {
  const int32_t first = ::init("h", 1);
  if (first != 0 && first != -4) return (*error = "init gave " + std::to_string(first)), false;
  std::string before, after;
  if (!fingerprint(&before, error)) return false;
  const int32_t saved = ::flush_to_disk();
  if (saved != 0) return (*error = "flush_to_disk gave " + std::to_string(saved)), false;
  if (!in.reinit_in_place) ::uninit();
  const int32_t second = ::init("h", 2);
  if (second != 0) return (*error = "reload gave " + std::to_string(second)), false;
  if (!fingerprint(&after, error)) return false;
  if (before != after) return (*error = "the reloaded tree differs from the saved one"), false;
  return true;
}

inline bool run_loader_case(const uint8_t* data, size_t size, bool fix, std::string* error) {
  LoaderInput in = split_input(data, size);
  if (fix) {
    fix_check_value(&in.main_bytes);
    fix_check_value(&in.copy_bytes);
  }
  th_test::TestFs fs;
  if (in.main) fs.put("h", in.main_bytes);
  if (in.copy) fs.put("h.bak", in.copy_bytes);
  th_test::UseFs use(fs);
  ::uninit();
  const bool ok = load_save_load(in, error);
  ::uninit();
  return ok;
}

}  // namespace fuzzing

#endif  // TASKHISTORY_FUZZ_LOADER_CASE_H
