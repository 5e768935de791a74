// Checked exports: each method calls one export of the library with the
// given arguments, works out from the model (model.h) what the header says
// the call must give and write, compares, and brings the model along.
// A method returns false on the first disagreement and keeps a message
// describing it in `error`; the model is then no longer trustworthy and
// the run should stop.
//
// The library's global store is used as it is: a Checked must be the only
// user of the library while it runs, and `store` must say truthfully
// whether a store exists when the first call is made (false: before init
// or after uninit). The history file named by `path` must not exist
// before the first init unless `have_saved` says so. Nothing here takes a
// lock or allocates through the library.
#ifndef TASKHISTORY_TESTS_SUPPORT_MODEL_CALLS_H
#define TASKHISTORY_TESTS_SUPPORT_MODEL_CALLS_H

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "during_flush.h"
#include "model.h"
#include "records/verify.h"
#include "test_fs.h"

namespace model {

class Checked {
 public:
  Tree t;
  bool store = false;
  bool have_saved = false;  // a flush succeeded: init must load this tree
  Tree saved;
  std::string path;
  std::string error;
  std::vector<NodeId> dead;  // some ids of destroyed nodes, for callers
  uint64_t calls = 0;
  uint64_t loads = 0;                // inits that loaded a saved tree
  uint64_t calls_during_writes = 0;  // do_flush_during: calls made while a flush wrote

  // ---- Lifecycle ------------------------------------------------------------

  bool do_init(bool count_zero) {
    const auto len = uint32_t(path.size() + (count_zero ? 1 : 0));
    const int32_t r = ::init(path.c_str(), len);
    if (!expect("init", r, have_saved ? 0 : -4)) return false;
    if (have_saved) {
      ++loads;
      t = saved.reloaded();
    } else {
      if (!store) t.reset();
      forget_ids_below_root();
      build_root_record();
      t.default_content();
    }
    store = true;
    return check_all();
  }
  bool do_uninit() {
    ::uninit();
    ++calls;
    forget_ids();
    store = false;
    return true;
  }
  bool do_flush() {
    const bool ok = store && !path.empty();  // an empty path names no file
    if (!expect("flush_to_disk", ::flush_to_disk(), ok ? 0 : -3)) return false;
    if (ok) {
      saved = t.reloaded();
      have_saved = true;
    }
    return true;
  }
  // A flush while another thread makes the calls of `during` (which must
  // not flush, init or uninit): they start once the flush writes, and the
  // flush waits for them there. The files hold the tree as it was before
  // them. A flush that writes nothing has them made after it.
  bool do_flush_during(const std::function<bool()>& during) {
    const bool ok = store && !path.empty();
    Tree before = t.reloaded();
    th_test::DuringFlush fs(th::file_system());
    bool during_ok = true;
    fs.arm([&] {
      const uint64_t calls_before = calls;
      std::thread other([&] { during_ok = during(); });
      other.join();
      calls_during_writes += calls - calls_before;
    });
    int32_t r = 0;
    {
      th_test::UseFs use(fs);
      r = ::flush_to_disk();
    }
    if (!fs.ran()) during_ok = during();
    if (!expect("flush_to_disk during calls", r, ok ? 0 : -3)) return false;
    if (ok) {
      saved = std::move(before);
      have_saved = true;
    }
    return during_ok;
  }

  // ---- The root --------------------------------------------------------------

  bool root_id() {
    uint32_t v[3] = {0, 0, 0};
    ::get_version(&v[0], &v[1], &v[2]);
    if (v[0] != 2 || v[1] != 5 || v[2] != 148) return fail("get_version");
    const NodeId r = ::get_root_info(nullptr);
    if (!store) return expect("get_root_info(null)", r, 0);
    if (t.n[t.root].id == 0 && !learn(t.root, r)) return false;
    return expect("get_root_info(null)", r, t.n[t.root].id);
  }
  bool root_info() {
    Bytes buf = canvas(true);
    const int32_t r = ::get_root_info(reinterpret_cast<CategoryInfo*>(buf.data()));
    if (!store) return expect("get_root_info", r, -1) && untouched("get_root_info", buf);
    build_root_record();
    if (!expect("get_root_info", r, 0)) return false;
    if (t.n[t.root].id == 0 && !learn(t.root, rd32(buf.data()))) return false;
    return same_record("get_root_info", t.root, buf);
  }

  // ---- Browsing ----------------------------------------------------------------

  bool parent_id(NodeId q) {
    const int x = node_of(q);
    const NodeId want = (x == -1 || x == t.root) ? 0 : t.n[t.n[x].parent].id;
    return expect("get_parent_id(" + hex(q) + ")", ::get_parent_id(q), want);
  }
  bool child_info(bool category, NodeId parent, uint32_t index, bool with_record) {
    const int p = node_of(parent);
    const int c = p == -1 ? -1 : t.nth(p, category, index);
    const std::string what = std::string(category ? "get_category_info(" : "get_item_info(") +
                             hex(parent) + ", " + std::to_string(index) + ")";
    Bytes buf = canvas(category);
    const NodeId r = get_info(category, parent, index, with_record ? buf.data() : nullptr);
    if (!with_record) return expect(what, r, c == -1 ? 0 : t.n[c].id);
    if (!expect(what, r, 0)) return false;
    if (c == -1) return untouched(what, buf);
    if (t.n[c].id == 0 && !learn(c, rd32(buf.data()))) return false;
    return same_record(what, c, buf);
  }

  // ---- Editing ---------------------------------------------------------------------

  bool update(bool category, const Bytes& rec) {
    Bytes arg = rec;
    const int x = node_of(rd32(rec.data()));
    const bool ok = store && x != -1 && t.n[x].category == category &&
                    expected_fixed_code(category, rec.data(), uint32_t(rec.size())) == 0;
    const int32_t r =
        category ? ::update_category_info(as_cat(arg)) : ::update_item_info(as_item(arg));
    const std::string what = category ? "update_category_info" : "update_item_info";
    if (!expect(what + "(" + hex(rd32(rec.data())) + ")", r, ok ? 0 : -1)) return false;
    if (arg != rec) return fail(what + " wrote into the caller's record");
    if (ok) set_record(x, normalize(category, rec.data()));
    return true;
  }

  bool add(bool category, NodeId parent, const Bytes& rec) {
    Bytes arg = rec;
    const int p = node_of(parent);
    // An add stores a fresh 20-digit uid: the uid length the caller left
    // does not count.
    Bytes as_stored = rec;
    as_stored[4] = 20;
    as_stored[5] = as_stored[6] = as_stored[7] = 0;
    const bool ok = store && p != -1 && t.n[p].category &&
                    expected_fixed_code(category, as_stored.data(), uint32_t(rec.size())) == 0;
    const int32_t r = category ? ::add_category_to_category(parent, as_cat(arg))
                               : ::add_item_to_category(parent, as_item(arg));
    const std::string what =
        std::string(category ? "add_category_to_category(" : "add_item_to_category(") +
        hex(parent) + ")";
    if (!expect(what, r, ok ? 0 : -1)) return false;
    if (!ok) return arg == rec || fail(what + " wrote into a refused record");
    if (!is_uid(arg.data() + 8, rd32(arg.data() + 4)) || !fresh_uid(arg.data() + 8))
      return fail(what + " gave no fresh 20-digit uid");
    if (!std::equal(arg.begin() + 28, arg.end(), rec.begin() + 28))
      return fail(what + " wrote past the uid");
    const int c = t.make(category);
    t.append(p, c);
    set_record(c, normalize(category, arg.data()));
    return learn(c, rd32(arg.data()));
  }

  bool erase(NodeId q, bool as_item) {
    const int x = node_of(q);
    const bool ok = store && x != -1 && x != t.root;
    const int32_t r = as_item ? ::delete_item(q) : ::delete_category(q);
    if (!expect("delete(" + hex(q) + ")", r, ok ? 0 : -1)) return false;
    if (ok) {
      remember_dead(x, true);
      t.erase(x);
    }
    return true;
  }

  bool move(NodeId dest, NodeId q, bool as_item) {
    const int d = node_of(dest), x = node_of(q);
    const bool ok =
        store && d != -1 && x != -1 && x != t.root && t.n[d].category && !t.in_subtree(x, d);
    const int32_t r = as_item ? ::move_item(dest, q) : ::move_category(dest, q);
    if (!expect("move(" + hex(dest) + ", " + hex(q) + ")", r, ok ? 0 : -1)) return false;
    if (ok) {
      t.detach(x);
      t.append(d, x);
    }
    return true;
  }

  // `order` must hold at least as many entries as the parent has children
  // of the selected kind (the library reads that many); null when empty.
  bool reorder(int32_t kind, NodeId parent, const std::vector<NodeId>& order, uint32_t unused) {
    const int p = node_of(parent);
    std::vector<int> want;
    const bool ok = store && p != -1 && fits(p, kind == 0, order, &want);
    const int32_t r =
        ::adjust_sub_order(kind, parent, order.empty() ? nullptr : order.data(), unused);
    if (!expect("adjust_sub_order(" + std::to_string(kind) + ", " + hex(parent) + ")", r,
                ok ? 0 : -1))
      return false;
    if (ok) place(p, kind == 0, want);
    return true;
  }

  bool default_content() {
    const int32_t r = ::create_default_content();
    if (!expect("create_default_content", r, store ? 0 : -5)) return false;
    if (!store) return true;
    build_root_record();
    remember_dead(t.root, false);
    t.default_content();
    return check_all();
  }

  bool delete_content(NodeId q) {
    ::delete_content(q);
    ++calls;
    const int x = node_of(q);
    if (x == -1) return true;
    remember_dead(x, false);
    t.clear_below(x);
    return true;
  }

  // ---- Validation ------------------------------------------------------------------

  bool verify_fixed(int32_t kind, const Bytes& rec, uint32_t size, bool null_record) {
    const void* p = null_record ? nullptr : rec.data();
    const int32_t want = expected_fixed_code(kind == 0, p, size);
    return expect("verify_data(0, " + std::to_string(kind) + ", size " + std::to_string(size) + ")",
                  ::verify_data(0, kind, p, size), want);
  }
  bool verify_node(int32_t mode, int32_t kind, NodeId q) {
    const int x = node_of(q);
    int32_t want = packed_size_code(kind == 0);
    if (!store)
      want = -1;
    else if (x != -1 && t.n[x].has_record)
      want = expected_packed_code(kind == 0, pack(t.n[x].category, t.n[x].rec));
    const std::string what =
        "verify_data(" + std::to_string(mode) + ", " + std::to_string(kind) + ", " + hex(q) + ")";
    return expect(what, ::verify_data(mode, kind, nullptr, q), want);
  }

  // ---- The whole tree ----------------------------------------------------------------

  // Reads every record of the tree back, category and item children in
  // order, with the index past the last child of each kind; learns the ids
  // the model does not know yet. Iterative, depth first.
  bool check_all() {
    if (!store) return true;
    if (!root_id() || !root_info()) return false;
    std::vector<int> todo{t.root};
    while (!todo.empty()) {
      const int x = todo.back();
      todo.pop_back();
      for (bool category : {true, false}) {
        const std::vector<int> kids = t.kids_of(x, category);
        for (uint32_t i = 0; i <= kids.size(); ++i)
          if (!child_info(category, t.n[x].id, i, true)) return false;
        if (!child_info(category, t.n[x].id, uint32_t(kids.size()), false)) return false;
        if (category) todo.insert(todo.end(), kids.begin(), kids.end());
      }
    }
    return true;
  }

  // ---- Picking arguments ---------------------------------------------------------------

  // The live nodes, or only the live categories.
  std::vector<int> live_nodes(bool categories_only) const {
    std::vector<int> out;
    for (size_t i = 0; i < t.n.size(); ++i)
      if (t.n[i].alive && (!categories_only || t.n[i].category)) out.push_back(int(i));
    return out;
  }
  // A fixed record of `category` named by `id`, for update and add.
  Bytes blank(bool category, NodeId id) const {
    Bytes b(fixed_size(category), 0);
    wr32(b.data(), id);
    return b;
  }

 private:
  bool fail(const std::string& what) {
    if (error.empty()) error = what + " (call " + std::to_string(calls) + ")";
    return false;
  }
  bool expect(const std::string& what, int64_t got, int64_t want) {
    ++calls;
    if (got == want) return true;
    return fail(what + " gave " + std::to_string(got) + ", expected " + std::to_string(want));
  }
  static std::string hex(uint32_t v) {
    static const char* d = "0123456789abcdef";
    std::string s = "0x";
    for (int i = 28; i >= 0; i -= 4) s += d[(v >> i) & 15];
    return s;
  }

  int node_of(NodeId id) const { return (store && id != 0) ? t.lookup(id) : -1; }
  // Takes on the library's id for x: it must be new, non-zero and unused.
  bool learn(int x, NodeId id) {
    if (id == 0 || t.lookup(id) != -1) return fail("the library gave a used id " + hex(id));
    t.set_id(x, id);
    return true;
  }
  void forget_ids() {
    Tree keep = t.reloaded();
    t = keep;
  }
  void forget_ids_below_root() {
    if (t.n.empty()) return;
    remember_dead(t.root, false);
    t.clear_below(t.root);
  }
  // Keeps the ids of x's subtree (x itself when with_self) as values that
  // name no node any more.
  void remember_dead(int x, bool with_self) {
    std::vector<int> todo{x};
    while (!todo.empty() && dead.size() < 4096) {
      const int y = todo.back();
      todo.pop_back();
      if (t.n[y].id != 0 && (y != x || with_self)) dead.push_back(t.n[y].id);
      todo.insert(todo.end(), t.n[y].kids.begin(), t.n[y].kids.end());
    }
  }
  // get_root_info builds "root", "c:\", "quorbit" with a fresh uid when
  // the root has no record yet.
  void build_root_record() {
    MNode& r = t.n[t.root];
    if (r.has_record) return;
    r.has_record = true;
    r.uid_known = false;
    r.rec = category_record("root", "c:\\", "quorbit", 0);
  }
  void set_record(int x, Bytes rec) {
    t.n[x].rec = std::move(rec);
    t.n[x].has_record = true;
    t.n[x].uid_known = true;
  }

  static Bytes canvas(bool category) { return Bytes(fixed_size(category), 0xA5); }
  static CategoryInfo* as_cat(Bytes& b) { return reinterpret_cast<CategoryInfo*>(b.data()); }
  static ItemInfo* as_item(Bytes& b) { return reinterpret_cast<ItemInfo*>(b.data()); }
  static NodeId get_info(bool category, NodeId parent, uint32_t index, uint8_t* buf) {
    return category ? ::get_category_info(parent, index, reinterpret_cast<CategoryInfo*>(buf))
                    : ::get_item_info(parent, index, reinterpret_cast<ItemInfo*>(buf));
  }
  bool untouched(const std::string& what, const Bytes& buf) {
    if (buf == canvas(buf.size() == fixed_size(true))) return true;
    return fail(what + " wrote a record it should not have");
  }
  bool fresh_uid(const uint8_t* uid) {
    return uids_.insert(std::string(reinterpret_cast<const char*>(uid), 20)).second;
  }

  // Compares a record handed out with the model's; adopts a uid the
  // library chose on its own (root record, default content).
  bool same_record(const std::string& what, int x, const Bytes& got) {
    MNode& m = t.n[x];
    if (!m.uid_known) {
      if (!is_uid(got.data() + 8, rd32(got.data() + 4)) || !fresh_uid(got.data() + 8))
        return fail(what + ": no fresh 20-digit uid");
      std::copy(got.begin() + 4, got.begin() + 28, m.rec.begin() + 4);
      m.uid_known = true;
    }
    Bytes want = m.rec;
    wr32(want.data(), m.id);
    if (m.category) {
      wr32(want.data() + 1316, uint32_t(t.kids_of(x, false).size()));
      wr32(want.data() + 1320, uint32_t(t.kids_of(x, true).size()));
    }
    if (got == want) return true;
    size_t at = 0;
    while (got[at] == want[at]) ++at;
    return fail(what + ": record differs at byte " + std::to_string(at));
  }

  // Whether order's first k entries are exactly p's k children of the
  // kind, each once; *want gets them as model nodes.
  bool fits(int p, bool category, const std::vector<NodeId>& order, std::vector<int>* want) const {
    const std::vector<int> kids = t.kids_of(p, category);
    if (kids.empty()) return true;
    std::set<int> seen;
    for (size_t i = 0; i < kids.size(); ++i) {
      const int x = t.lookup(order[i]);
      if (x == -1 || t.n[x].parent != p || t.n[x].category != category || !seen.insert(x).second)
        return false;
      want->push_back(x);
    }
    return true;
  }
  void place(int p, bool category, const std::vector<int>& want) {
    size_t next = 0;
    for (int& k : t.n[p].kids)
      if (t.n[k].category == category) k = want[next++];
  }

  std::set<std::string> uids_;
};

}  // namespace model

#endif  // TASKHISTORY_TESTS_SUPPORT_MODEL_CALLS_H
