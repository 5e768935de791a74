// A reference model of the library's tree, written from the public header
// alone and sharing no code with the library: categories and items, every
// record as the byte string of its fixed form (only the fields the packed
// form carries, everything else zero), the full child order of every
// category, and the NodeId the library gave each node.
//
// The model also knows the record rules the library must follow: the
// fixed-form and packed-form checks of verify_data with their codes, and
// how a fixed record packs. The checked exports (model_calls.h) run each
// call against the library and against this model and compare.
//
// Ownership: a Tree owns its nodes by value; nothing here allocates
// through the library or takes its lock. Nothing recurses on the height.
#ifndef TASKHISTORY_TESTS_SUPPORT_MODEL_H
#define TASKHISTORY_TESTS_SUPPORT_MODEL_H

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "taskhistory.h"

namespace model {

using Bytes = std::vector<uint8_t>;

inline uint32_t rd32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// ---- Record layouts ------------------------------------------------------

// One packed field of a fixed record: a counted string (the length word at
// `off`, `cap` bytes of array after it) or a run of `words` 32-bit words.
struct Field {
  uint32_t off;
  uint32_t cap;         // capacity of a string; 0 for a word run
  uint32_t words;       // length of a word run
  int32_t fixed_code;   // verify_data code of a too-long string, fixed form
  int32_t packed_code;  // the same in the packed form
};

inline const std::vector<Field>& fields(bool category) {
  static const std::vector<Field> cat = {{4, 20, 0, -2, -19},
                                         {28, 256, 0, -3, -20},
                                         {288, 1024, 0, -4, -21},
                                         {1324, 256, 0, -5, -22},
                                         {1584, 0, 1, 0, 0}};
  static const std::vector<Field> item = {
      {4, 20, 0, -7, -24},        {28, 1024, 0, -8, -25},    {1056, 1024, 0, -9, -26},
      {2084, 8192, 0, -10, -27},  {10280, 0, 7, 0, 0},       {10308, 20, 0, -13, -30},
      {10332, 1024, 0, -14, -31}, {11360, 256, 0, -15, -32}, {11620, 256, 0, -16, -33},
      {11880, 0, 15, 0, 0},       {11940, 256, 0, -17, -34}, {12200, 256, 0, -18, -35},
      {12460, 0, 1, 0, 0},        {12464, 20, 0, -19, -36},  {12488, 0, 1, 0, 0},
      {12492, 0, 1, 0, 0}};
  return category ? cat : item;
}

inline uint32_t fixed_size(bool category) { return category ? 1588u : 12496u; }
inline int32_t fixed_size_code(bool category) { return category ? -1 : -6; }
inline int32_t packed_size_code(bool category) { return category ? -23 : -37; }
inline uint32_t packed_base(bool category) { return category ? 20u : 144u; }

// verify_data in mode 0 as the header describes it.
inline int32_t expected_fixed_code(bool category, const void* rec, uint32_t size) {
  if (rec == nullptr || size != fixed_size(category)) return fixed_size_code(category);
  const auto* p = static_cast<const uint8_t*>(rec);
  for (const Field& f : fields(category))
    if (f.cap != 0 && rd32(p + f.off) > f.cap) return f.fixed_code;
  return 0;
}

// The fixed record as the library hands it back: the packed fields copied,
// every other byte (id, counts, array bytes past a length) zero. `rec`
// must pass the fixed check.
inline Bytes normalize(bool category, const uint8_t* rec) {
  Bytes out(fixed_size(category), 0);
  for (const Field& f : fields(category)) {
    const uint32_t n = f.cap != 0 ? 4 + rd32(rec + f.off) : 4 * f.words;
    std::memcpy(out.data() + f.off, rec + f.off, n);
  }
  return out;
}

// The packed form of a normalized record.
inline Bytes pack(bool category, const Bytes& rec) {
  Bytes out;
  for (const Field& f : fields(category)) {
    const uint32_t n = f.cap != 0 ? 4 + rd32(rec.data() + f.off) : 4 * f.words;
    out.insert(out.end(), rec.begin() + f.off, rec.begin() + f.off + n);
  }
  return out;
}

// verify_data in the packed mode over `packed`, read as `category`: the
// lengths in order, each at the place the earlier ones give; a length word
// past the end, or lengths that do not add up to the size, give the size
// code.
inline int32_t expected_packed_code(bool category, const Bytes& packed) {
  uint64_t at = 0, sum = 0;
  for (const Field& f : fields(category)) {
    if (f.cap == 0) {
      at += 4 * f.words;
      continue;
    }
    if (at + 4 > packed.size()) return packed_size_code(category);
    const uint32_t len = rd32(packed.data() + at);
    if (len > f.cap) return f.packed_code;
    at += 4 + uint64_t(len);
    sum += len;
  }
  return packed_base(category) + sum == packed.size() ? 0 : packed_size_code(category);
}

// True when the 20 bytes are decimal digits.
inline bool is_uid(const uint8_t* uid, uint32_t len) {
  if (len != 20) return false;
  for (uint32_t i = 0; i < 20; ++i)
    if (uid[i] < '0' || uid[i] > '9') return false;
  return true;
}

// A normalized category record with the given texts (uid empty).
inline Bytes category_record(const std::string& name, const std::string& path,
                             const std::string& key, uint32_t flag) {
  Bytes r(fixed_size(true), 0);
  auto put = [&r](uint32_t off, const std::string& s) {
    wr32(r.data() + off, uint32_t(s.size()));
    std::memcpy(r.data() + off + 4, s.data(), s.size());
  };
  put(28, name);
  put(288, path);
  put(1324, key);
  wr32(r.data() + 1584, flag);
  return r;
}

// ---- The tree --------------------------------------------------------------

struct MNode {
  bool category = true;
  bool has_record = false;
  bool uid_known = true;  // false: the library chose a uid not seen yet
  Bytes rec;              // normalized fixed record (when has_record)
  int parent = -1;
  std::vector<int> kids;  // children of both kinds in list order
  NodeId id = 0;          // 0 until the library's id is known
  bool alive = true;
};

class Tree {
 public:
  std::vector<MNode> n;
  int root = -1;

  // A fresh tree: a root category without a record.
  void reset() {
    n.clear();
    ids_.clear();
    root = make(true);
  }

  int make(bool category) {
    MNode m;
    m.category = category;
    n.push_back(m);
    return int(n.size()) - 1;
  }

  // The live node with this library id, or -1.
  int lookup(NodeId id) const {
    const auto it = ids_.find(id);
    return it == ids_.end() ? -1 : it->second;
  }
  void set_id(int x, NodeId id) {
    n[x].id = id;
    ids_[id] = x;
  }
  size_t live() const { return ids_.size(); }

  void append(int parent, int child) {
    n[child].parent = parent;
    n[parent].kids.push_back(child);
  }
  void detach(int child) {
    std::vector<int>& k = n[n[child].parent].kids;
    for (size_t i = 0; i < k.size(); ++i)
      if (k[i] == child) k.erase(k.begin() + long(i));
    n[child].parent = -1;
  }
  // Destroys every node below x (x stays), iteratively.
  void clear_below(int x) {
    std::vector<int> todo(n[x].kids);
    n[x].kids.clear();
    while (!todo.empty()) {
      const int y = todo.back();
      todo.pop_back();
      todo.insert(todo.end(), n[y].kids.begin(), n[y].kids.end());
      kill(y);
    }
  }
  void erase(int x) {
    detach(x);
    clear_below(x);
    kill(x);
  }

  // The index-th child of `kind` (category or item) of x, or -1.
  int nth(int x, bool category, uint32_t index) const {
    for (int k : n[x].kids)
      if (n[k].category == category && index-- == 0) return k;
    return -1;
  }
  std::vector<int> kids_of(int x, bool category) const {
    std::vector<int> out;
    for (int k : n[x].kids)
      if (n[k].category == category) out.push_back(k);
    return out;
  }
  bool in_subtree(int ancestor, int x) const {
    for (; x != -1; x = n[x].parent)
      if (x == ancestor) return true;
    return false;
  }

  // A copy holding only the live nodes, with every id forgotten: the tree
  // as a reload gives it back.
  Tree reloaded() const {
    Tree t;
    t.n.clear();
    t.root = copy_into(t, root, -1);
    std::vector<std::pair<int, int>> todo{{root, t.root}};
    while (!todo.empty()) {
      const auto [from, to] = todo.back();
      todo.pop_back();
      for (int k : n[from].kids) {
        const int c = copy_into(t, k, to);
        t.n[to].kids.push_back(c);
        todo.push_back({k, c});
      }
    }
    return t;
  }

  // The default content below the root, as create_default_content builds
  // it; the root's record (which must exist) is renamed.
  void default_content() {
    clear_below(root);
    Bytes& r = n[root].rec;
    const Bytes named = category_record("Quorbit", "", "quorbit", 1);
    std::memcpy(r.data() + 28, named.data() + 28, 4 + 256);
    std::memcpy(r.data() + 1324, named.data() + 1324, 4 + 256 + 4);
    static const char* const kTable[7][4] = {
        {"downloading", "\xD5\xFD\xD4\xDA\xCF\xC2\xD4\xD8", "", "0"},
        {"download", "\xD2\xD1\xCF\xC2\xD4\xD8", "C:\\QBDownload\\", "1"},
        {"recycle", "\xC0\xAC\xBB\xF8\xCF\xE4", "", "0"},
        {"software", "\xC8\xED\xBC\xFE", "C:\\QBDownload\\Software\\", "0"},
        {"game", "\xD3\xCE\xCF\xB7", "C:\\QBDownload\\Game\\", "0"},
        {"music", "\xD2\xF4\xC0\xD6", "C:\\QBDownload\\Music\\", "0"},
        {"movie", "\xB5\xE7\xD3\xB0", "C:\\QBDownload\\Movie\\", "0"}};
    int download = -1;
    for (int i = 0; i < 7; ++i) {
      const int c = make(true);
      n[c].has_record = true;
      n[c].uid_known = false;
      n[c].rec =
          category_record(kTable[i][1], kTable[i][2], kTable[i][0], kTable[i][3][0] == '1' ? 1 : 0);
      append(i < 3 ? root : download, c);
      if (i == 1) download = c;
    }
  }

 private:
  void kill(int x) {
    n[x].alive = false;
    if (n[x].id != 0) ids_.erase(n[x].id);
    n[x].id = 0;
  }
  int copy_into(Tree& t, int from, int parent) const {
    MNode m = n[from];
    m.kids.clear();
    m.parent = parent;
    m.id = 0;
    t.n.push_back(m);
    return int(t.n.size()) - 1;
  }

  std::unordered_map<NodeId, int> ids_;
};

}  // namespace model

#endif  // TASKHISTORY_TESTS_SUPPORT_MODEL_H
