// The tree in SQLite: schema, one-transaction insert, depth-first read,
// single-record update.
#include "sqlite_store.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tree/store.h"
#include "workload.h"

namespace bench {
namespace {

// OK, DONE and ROW all count as success. The message comes from the connection when db is given,
// else from the bare result code.
void check(sqlite3* db, int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  fail(std::string("sqlite ") + what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

// A prepared statement, finalised on every way out.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    check(db, sqlite3_prepare_v2(db, sql, -1, &st_, nullptr), sql);
  }
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return st_; }
  // Steps once; true while rows come.
  bool step() {
    const int rc = sqlite3_step(st_);
    check(db_, rc, "step");
    return rc == SQLITE_ROW;
  }
  // Needed before the statement is bound again. The parameters stay bound, and step has already
  // checked the result.
  void reset() { sqlite3_reset(st_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

}  // namespace

std::vector<Row> rows_of_tree() {
  th::Store& store = *th::the_store();
  std::vector<Row> rows;
  std::vector<int64_t> row_id_of_slot;    // by node slot
  std::vector<int32_t> children_of_slot;  // children numbered so far, by slot
  th::Node* root = store.root();
  for (th::Node* n = root; n != nullptr; n = store.next_preorder(n, root, n->kind == 0)) {
    // The slot tables grow to the highest slot seen so far, as slots need not come in visiting
    // order.
    if (n->self >= row_id_of_slot.size()) {
      row_id_of_slot.resize(n->self + 1, 0);
      children_of_slot.resize(n->self + 1, 0);
    }
    const int64_t id = static_cast<int64_t>(rows.size()) + 1;
    row_id_of_slot[n->self] = id;
    const th::Node* parent = store.parent_of(n);
    // The count before the increment is the order, so a parent's children get 0, 1, 2. Pre-order
    // visits the parent first, so its entries are already set here.
    const int32_t order = parent == nullptr ? 0 : children_of_slot[parent->self]++;
    rows.push_back({id, parent == nullptr ? 0 : row_id_of_slot[parent->self], n->kind, order,
                    n->record, n->record_size});
  }
  return rows;
}

const char* journal_name(Journal j) { return j == Journal::kWal ? "WAL" : "DELETE"; }

SqliteStore::SqliteStore(const std::string& path, Journal journal) {
  check(nullptr, sqlite3_open(path.c_str(), &db_), "open");
  exec(journal == Journal::kWal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
  // Unlike WAL mode, this setting is not stored in the database file, so each connection has to
  // make it.
  exec("PRAGMA synchronous=FULL");
}

// The statements are locals of the methods, so they are finalised before the connection closes.
SqliteStore::~SqliteStore() { sqlite3_close(db_); }

void SqliteStore::remove(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) remove_file(path + suffix);
}

void SqliteStore::exec(const char* sql) {
  check(db_, sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), sql);
}

void SqliteStore::insert_all(const std::vector<Row>& rows) {
  // One transaction around table, index and rows means one commit for the lot instead of one for
  // each row.
  exec("BEGIN");
  exec(
      "CREATE TABLE IF NOT EXISTS nodes(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, "
      "kind INTEGER NOT NULL, ord INTEGER NOT NULL, record BLOB)");
  exec("CREATE INDEX IF NOT EXISTS nodes_by_parent ON nodes(parent, ord)");
  Statement ins(db_, "INSERT INTO nodes(id, parent, kind, ord, record) VALUES(?, ?, ?, ?, ?)");
  for (const Row& r : rows) {
    sqlite3_bind_int64(ins.get(), 1, r.id);
    sqlite3_bind_int64(ins.get(), 2, r.parent);
    sqlite3_bind_int(ins.get(), 3, r.kind);
    sqlite3_bind_int(ins.get(), 4, r.order);
    // SQLITE_STATIC makes SQLite use the caller's bytes without a copy, so they must stay in place
    // until the step is done.
    sqlite3_bind_blob(ins.get(), 5, r.record, static_cast<int>(r.size), SQLITE_STATIC);
    ins.step();
    ins.reset();
  }
  exec("COMMIT");
}

uint64_t SqliteStore::read_tree() {
  struct Kept {
    int64_t id;
    int32_t kind;
    uint8_t* record;
    uint32_t size;
  };
  std::vector<Kept> kept;
  Statement children(db_, "SELECT id, kind, record FROM nodes WHERE parent = ? ORDER BY ord");
  // 0 is the parent value of the root's row, so the first query finds the root itself.
  std::vector<int64_t> stack{0};
  while (!stack.empty()) {
    const int64_t parent = stack.back();
    stack.pop_back();
    sqlite3_bind_int64(children.get(), 1, parent);
    const size_t first = kept.size();
    while (children.step()) {
      const int size = sqlite3_column_bytes(children.get(), 2);
      auto* copy = static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
      // The column's pointer is good only until the next step or reset, hence the copy.
      std::memcpy(copy, sqlite3_column_blob(children.get(), 2), size);
      kept.push_back({sqlite3_column_int64(children.get(), 0),
                      sqlite3_column_int(children.get(), 1), copy, static_cast<uint32_t>(size)});
    }
    children.reset();
    // Pushed last to first, so that the first child is popped next. With children A and B, B goes
    // in before A and A's subtree is read first. Only rows of kind 0 are queried for children.
    for (size_t i = kept.size(); i-- > first;) {
      if (kept[i].kind == 0) stack.push_back(kept[i].id);
    }
  }
  for (Kept& k : kept) std::free(k.record);
  return kept.size();
}

// Outside a BEGIN the UPDATE commits by itself when stepped. An id that is not in the table
// changes no row and raises no error.
void SqliteStore::update_record(int64_t id, const uint8_t* record, uint32_t size) {
  Statement up(db_, "UPDATE nodes SET record = ? WHERE id = ?");
  sqlite3_bind_blob(up.get(), 1, record, static_cast<int>(size), SQLITE_STATIC);
  sqlite3_bind_int64(up.get(), 2, id);
  up.step();
}

}  // namespace bench
