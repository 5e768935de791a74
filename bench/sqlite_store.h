// The same tree kept in SQLite, as a developer would otherwise store it:
// one file, one table of nodes (id, parent, kind, order among the
// siblings, the packed record as a blob) with an index on (parent, order),
// durable settings (synchronous=FULL, in WAL or rollback-journal mode).
#ifndef TASKHISTORY_BENCH_SQLITE_STORE_H
#define TASKHISTORY_BENCH_SQLITE_STORE_H

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

namespace bench {

// One node as a row. parent is 0 for the root.
struct Row {
  int64_t id;
  int64_t parent;
  int32_t kind;
  int32_t order;
  const uint8_t* record;
  uint32_t size;
};

// The rows of the library's current tree in pre-order (ids numbered 1, 2,
// ... in that order), pointing at the nodes' own record bytes. Valid while
// the tree is unchanged.
std::vector<Row> rows_of_tree();

enum class Journal { kWal, kDelete };
const char* journal_name(Journal j);

// An open SQLite database with the durable settings. Aborts the benchmark
// on any SQLite error.
class SqliteStore {
 public:
  SqliteStore(const std::string& path, Journal journal);
  ~SqliteStore();
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // Removes the database and its journal files.
  static void remove(const std::string& path);
  // Creates the table and index and inserts every row in one transaction.
  void insert_all(const std::vector<Row>& rows);
  // Reads the whole tree back depth first, each category's children in
  // their order, copying every record into its own heap block (released
  // before returning). Returns the number of rows read.
  uint64_t read_tree();
  // Replaces one node's record, committed on its own.
  void update_record(int64_t id, const uint8_t* record, uint32_t size);

 private:
  void exec(const char* sql);
  sqlite3* db_ = nullptr;
};

}  // namespace bench

#endif  // TASKHISTORY_BENCH_SQLITE_STORE_H
