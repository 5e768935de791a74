// demo: the library's main job end to end, as a host does it: init, look at
// the tree, add downloads, flush_to_disk, uninit, init again, look again.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "commands/commands.h"
#include "commands/shown.h"
#include "platform/sys.h"
#include "reading/library.h"
#include "text/output.h"
#include "text/record_fields.h"
#include "text/tool_error.h"

namespace taskhist {
namespace {

namespace fs = std::filesystem;

// A new folder in the system's temporary folder; throws when none can be made.
std::string fresh_folder() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) fail(kExitUsage, "no temporary folder to make a history in");
  std::mt19937_64 rng(
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path dir = base / ("taskhist-demo-" + std::to_string(rng() % 1000000000u));
    if (fs::create_directory(dir, ec)) return dir.u8string();
  }
  fail(kExitUsage, base.u8string() + ": cannot make a folder for the demo");
}

struct Download {
  const char* category_key;  // below the root, or below "download"
  const char* url;
  const char* file;
  const char* folder;
  uint32_t size;
};

const Download kDownloads[] = {
    {"downloading", "http://example.com/files/big-archive.zip", "big-archive.zip",
     "C:\\QBDownload\\", 734003200},
    {"software", "https://example.org/tools/setup-2.5.exe", "setup-2.5.exe",
     "C:\\QBDownload\\Software\\", 15728640},
    {"music", "http://example.net/audio/track01.mp3", "track01.mp3", "C:\\QBDownload\\Music\\",
     4194304},
};

// The category with `key` among the children of `parent`, or 0.
NodeId child_with_key(NodeId parent, const char* key) {
  CategoryInfo c{};
  for (uint32_t i = 0; get_category_info(parent, i, nullptr) != 0; ++i) {
    c.id = 0;
    get_category_info(parent, i, &c);
    if (c.key_len == std::strlen(key) && std::memcmp(c.key, key, c.key_len) == 0) return c.id;
  }
  return 0;
}

// Where a sample download goes: the category with its key, directly under
// the root or under "download"; the root when the tree has neither.
NodeId category_for(NodeId root, const char* key) {
  NodeId id = child_with_key(root, key);
  NodeId done = child_with_key(root, "download");
  if (id == 0 && done != 0) id = child_with_key(done, key);
  return id != 0 ? id : root;
}

void add_downloads(NodeId root) {
  for (const Download& d : kDownloads) {
    ItemInfo item{};
    set_field_bytes(&item, *find_field(kItem, "text1"), d.url);
    set_field_bytes(&item, *find_field(kItem, "text2"), d.file);
    set_field_bytes(&item, *find_field(kItem, "text4"), d.folder);
    item.value1 = d.size;
    int32_t rc = add_item_to_category(category_for(root, d.category_key), &item);
    out("   add_item_to_category(" + std::string(d.category_key) + ", \"" + d.file +
        "\") = " + std::to_string(rc) + ", new uid " +
        std::string(reinterpret_cast<const char*>(item.uid), item.uid_len) + "\n");
    if (rc != 0) fail_library(rc, "a sample download");
  }
}

std::string size_of(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(fs::u8path(path), ec);
  return ec ? std::string("missing") : std::to_string(n) + " bytes";
}

// Refuses a FILE that exists but does not load: flushing the default tree
// over it would destroy what recover could still save. Without `force`
// refuses an existing history too, which the demo would change (three
// sample downloads) and rewrite.
void refuse_existing(const std::string& file, bool force) {
  FileScan s = scan_file(file, false);
  if (s.exists && s.load_result() != th::kLoaded) {
    fail(kExitData, file +
                        ": exists but does not load; the demo will not overwrite it "
                        "(try taskhist check or taskhist recover)");
  }
  if (force) return;
  for (const std::string& name : {file, file + ".bak"}) {
    if (path_kind(name) != PathKind::kMissing) {
      fail(kExitUsage, name +
                           ": exists already; the demo would add three sample downloads "
                           "and rewrite the history (give --force, or a new FILE)");
    }
  }
}

}  // namespace

int run_demo(const std::string& given, bool force) {
  std::string file =
      given.empty() ? (fs::u8path(fresh_folder()) / "history.dat").u8string() : given;
  refuse_existing(file, force);
  out("taskhist demo: a host's session with the taskhistory library\nhistory file: " + file +
      "\n\n");
  {
    int32_t rc = 0;
    auto h = History::open_as_host(file, &rc);
    out("1. init = " + std::to_string(rc) +
        (rc == -4 ? ": no history yet, so the library built its default tree\n"
                  : ": the history was loaded\n"));
    print_outline(*h);
    out("\n2. three sample downloads (text1 URL, text2 file name, text4 folder, value1 size):\n");
    add_downloads(h->root());
    h->flush();
    out("\n3. flush_to_disk = 0: " + file + " (" + size_of(file) + ") and its copy " + file +
        ".bak (" + size_of(file + ".bak") + ") written\n");
  }
  int32_t rc = 0;
  auto h = History::open_as_host(file, &rc);
  out("\n4. uninit, then init again = " + std::to_string(rc) +
      ": the tree read back from the file\n");
  print_outline(*h);
  out("\nLook further with: taskhist show " + file + "\n                   taskhist check " + file +
      "\n");
  return rc == 0 ? kExitOk : kExitData;
}

}  // namespace taskhist
