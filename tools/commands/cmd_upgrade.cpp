// upgrade: init converts the records of an older format in memory;
// flush_to_disk then writes the file and its copy in the current format.
#include "commands/commands.h"
#include "reading/history.h"
#include "text/output.h"
#include "text/tool_error.h"

namespace taskhist {
namespace {

uint64_t items_in(const FileScan& s) {
  uint64_t n = 0;
  for (const ScannedBlock& b : s.blocks) n += b.attached && !is_category(b.line.kind) ? 1 : 0;
  return n;
}

// Both files must load in the current format after the flush (read under
// the history's lock, as the read commands read them).
void verify_written(const std::string& path) {
  const std::shared_ptr<th::ProcessLock> hold = hold_history_for_reading(path);
  for (const std::string& p : {path, path + ".bak"}) {
    FileScan s = scan_file(p, false);
    if (s.load_result() != th::kLoaded || !s.current_version()) {
      fail(kExitUsage, p + ": was not written in format 02.05");
    }
  }
}

}  // namespace

int run_upgrade(const std::string& file) {
  // What the files hold is read under the history's lock, shared, let go
  // before open_existing's load; the rewrite is the library's flush, which
  // holds the lock exclusive for its whole save.
  std::shared_ptr<th::ProcessLock> hold = hold_history_for_reading(file);
  FileScan main = scan_file(file, false);
  if (!main.exists) fail(kExitUsage, file + ": no such file");
  if (!main.opened) fail(kExitUsage, file + ": " + main.problem);
  if (main.load_result() != th::kLoaded) {
    fail(kExitData, file +
                        ": does not load, so upgrade leaves it alone (see taskhist check "
                        "and taskhist recover)");
  }
  FileScan copy = scan_file(file + ".bak", false);
  hold.reset();
  out(file + ": format " + version_text(main.major(), main.minor()) + ", " +
      plural(main.blocks.size(), "node", "nodes") + "\n");
  if (main.current_version() && copy.load_result() == th::kLoaded && copy.current_version()) {
    out(file + " and " + file + ".bak are in format 02.05 already; nothing written\n");
    return kExitOk;
  }
  {
    auto h = History::open_existing(file);
    h->flush();
  }
  verify_written(file);
  if (copy.load_result() != th::kLoaded) {
    out(file + ".bak: " + (copy.exists ? "did not load" : "was missing") + "; rewritten from " +
        file + "\n");
  }
  uint64_t converted = main.current_version() ? 0 : items_in(main);
  out("wrote " + file + " and " + file + ".bak in format 02.05 (" +
      plural(converted, "item record", "item records") + " converted)\n");
  return kExitOk;
}

}  // namespace taskhist
