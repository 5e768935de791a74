// Opening histories through the exports, and the tree walk; see history.h.
#include "history.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "taskhistory.h"
#include "tool_error.h"

namespace taskhist {
namespace {

// Binds one History object to the library's store and adds nodes to that store. The three ways to
// open differ in what surrounds init: open_existing scans first and throws when nothing loads,
// create_new refuses files that exist and empties the tree afterwards, and open_as_host passes on
// whatever init does. Each makes the History before calling init, so the destructor's uninit also
// runs when a later step throws.
bool path_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::u8path(path), ec);
}

// Why a scanned file does not load, in a few words.
std::string load_problem(const FileScan& s) {
  if (!s.exists) return "no such file";
  if (s.load_result == -1) {
    char buf[96];
    // Shows the low 16 bits of both values: a stored 0x12345678 prints as 5678.
    std::snprintf(buf, sizeof buf, "check value %04x does not match the records (%04x)",
                  static_cast<unsigned>(s.stored_check & 0xffff),
                  static_cast<unsigned>(s.expected_check()));
    return buf;
  }
  return s.problem.empty() ? "not a history file" : s.problem;
}

int32_t init_path(const std::string& path) {
  return init(path.c_str(), static_cast<uint32_t>(path.size()));
}

void check_path_length(const std::string& path) {
  // size() counts bytes, so a name in multi-byte characters reaches the limit with fewer letters.
  if (path.empty() || path.size() > 1023) {
    fail(kExitUsage, (path.empty() ? std::string("\"\"") : path) +
                         ": a history path must have 1 to 1023 bytes");
  }
}

}  // namespace

History::History(const std::string& path) : path_(path), loaded_path_(path) {}

History::~History() { uninit(); }

std::unique_ptr<History> History::open_existing(const std::string& path) {
  check_path_length(path);
  std::unique_ptr<History> h(new History(path));
  FileScan main, bak;
  if (!h->scan_loading(&main, &bak)) {
    const std::string copy = path + ".bak";
    // Order matters: neither file there, then a file that cannot be opened, are usage errors. What
    // is left is a data error, including a missing file whose copy exists but does not load.
    if (!main.exists && !bak.exists) fail(kExitUsage, path + ": no such file");
    if (main.exists && !main.opened) fail(kExitUsage, path + ": " + main.problem);
    fail(kExitData, path + ": does not load (" + load_problem(main) + "), nor does its copy " +
                        copy + " (" + load_problem(bak) + ")");
  }
  if (h->loaded_copy()) {
    h->warning_ = path + ": does not load (" + load_problem(main) + "); using its copy " +
                  h->loaded_path_;
  }
  // init gets the file's own path even when the copy is the one that loads; it turns to the copy
  // by itself.
  if (init_path(path) != 0) fail(kExitData, path + ": the library could not load it");
  return h;
}

bool History::scan_loading(FileScan* main, FileScan* copy) {
  *main = scan_file(path_, false);
  if (main->load_result == 0) {
    scan_ = std::move(*main);
    return true;
  }
  *copy = scan_file(path_ + ".bak", false);
  if (copy->load_result != 0) return false;
  loaded_path_ = path_ + ".bak";
  scan_ = std::move(*copy);
  return true;
}

std::unique_ptr<History> History::create_new(const std::string& path, bool overwrite) {
  check_path_length(path);
  // Both names are tested because flush writes both.
  for (const std::string& p : {path, path + ".bak"}) {
    if (!overwrite && path_exists(p)) {
      fail(kExitUsage, p + ": exists already (give --force to overwrite it)");
    }
  }
  std::unique_ptr<History> h(new History(path));
  // The result is not looked at: whichever tree init leaves, loaded or default, delete_content
  // clears it below the root.
  init_path(path);
  delete_content(h->root());
  return h;
}

std::unique_ptr<History> History::open_as_host(const std::string& path, int32_t* result) {
  check_path_length(path);
  std::unique_ptr<History> h(new History(path));
  FileScan main, bak;
  // The result may be false here: scan_ then stays empty and loaded_path_ stays the given path.
  h->scan_loading(&main, &bak);
  *result = init_path(path);
  return h;
}

NodeId History::root() const { return static_cast<NodeId>(get_root_info(nullptr)); }

void History::flush() {
  if (flush_to_disk() != 0) {
    fail(kExitUsage, path_ + ": could not be written (neither the file nor its copy)");
  }
}

NodeId add_node(NodeId parent, const Record& record, bool keep_uid) {
  // The add writes into the record it is given, the new id among other things, so it works on a
  // copy.
  Record r = record;
  bool cat = r.kind == kCategory;
  int32_t rc = cat ? add_category_to_category(parent, &r.category)
                   : add_item_to_category(parent, &r.item);
  if (rc != 0) return 0;
  NodeId id = cat ? r.category.id : r.item.id;
  if (!keep_uid) return id;
  // Starts again from the caller's record to get its own uid back; the new id is put in so that
  // the update reaches the node just added.
  r = record;
  if (cat) r.category.id = id;
  else r.item.id = id;
  rc = cat ? update_category_info(&r.category) : update_item_info(&r.item);
  return rc == 0 ? id : 0;
}

}  // namespace taskhist
