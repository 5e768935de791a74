// The two exports that reset the history: create_default_content builds
// the default tree below a renamed root, delete_content empties one node.
// Both hold the store's lock for their whole run, so no other thread sees a
// half-built default tree.
#include <cstring>

#include "api/api_internal.h"

namespace th {
namespace {

// One default category. Display names are GBK (code page 936) bytes,
// spelled as escapes so that no editor or compiler re-encodes them.
struct DefaultCategory {
  bool under_download;  // parent: "download" (true) or the root (false)
  const char* key;
  const char* name;
  uint32_t name_len;
  const char* path;
  uint32_t flag;
};

constexpr DefaultCategory kDefaults[] = {
    {false, "downloading", "\xd5\xfd\xd4\xda\xcf\xc2\xd4\xd8", 8, "", 0},  // downloading
    {false, "download", "\xd2\xd1\xcf\xc2\xd4\xd8", 6, "C:\\QBDownload\\", 1},  // downloaded
    {false, "recycle", "\xc0\xac\xbb\xf8\xcf\xe4", 6, "", 0},                  // rubbish bin
    {true, "software", "\xc8\xed\xbc\xfe", 4, "C:\\QBDownload\\Software\\", 0},  // software
    {true, "game", "\xd3\xce\xcf\xb7", 4, "C:\\QBDownload\\Game\\", 0},          // games
    {true, "music", "\xd2\xf4\xc0\xd6", 4, "C:\\QBDownload\\Music\\", 0},        // music
    {true, "movie", "\xb5\xe7\xd3\xb0", 4, "C:\\QBDownload\\Movie\\", 0},        // films
};
constexpr size_t kDownloadIndex = 1;

void set_bytes(uint32_t* len, uint8_t* field, const char* bytes, uint32_t n) {
  *len = n;
  std::memcpy(field, bytes, n);
}

void set_text(uint32_t* len, uint8_t* field, const char* text) {
  set_bytes(len, field, text, static_cast<uint32_t>(std::strlen(text)));
}

// Renames the root's record (which get_root_info has just filled into
// root) to the application's name, key and flag, keeping its uid and path.
void rename_root(CategoryInfo* root) {
  set_text(&root->name_len, root->name, "Quorbit");
  set_text(&root->key_len, root->key, "quorbit");
  root->flag = 1;
  update_category_info(root);
}

// Adds one default category under `parent`; gives its id, or 0 when it
// could not be added.
NodeId add_default(NodeId parent, const DefaultCategory& d) {
  CategoryInfo info{};
  set_text(&info.key_len, info.key, d.key);
  set_bytes(&info.name_len, info.name, d.name, d.name_len);
  set_text(&info.path_len, info.path, d.path);
  info.flag = d.flag;
  return add_category_to_category(parent, &info) == 0 ? info.id : 0;
}

// Builds the default tree. Caller holds the store's lock. When the root's record
// cannot be made (no memory) nothing changes and the result is -2; a
// category that cannot be added is left out (with, for "download", the
// four categories below it) and the result is still 0.
int32_t build_default_tree() {
  CategoryInfo root{};
  const int32_t got = get_root_info(&root);
  if (got != 0) return got;
  delete_content(root.id);
  rename_root(&root);
  NodeId download = 0;
  for (size_t i = 0; i < sizeof kDefaults / sizeof kDefaults[0]; ++i) {
    const NodeId parent = kDefaults[i].under_download ? download : root.id;
    if (parent == 0) continue;
    const NodeId added = add_default(parent, kDefaults[i]);
    if (i == kDownloadIndex) download = added;
  }
  return 0;
}

}  // namespace
}  // namespace th

extern "C" TH_API int32_t TH_CALL create_default_content(void) {
  constexpr th::api::Fallback<int32_t> fallback{-5, -2, -1};
  return th::api::run_locked(fallback, [](th::Store&) { return th::build_default_tree(); });
}

extern "C" TH_API void TH_CALL delete_content(NodeId node) {
  th::api::run_locked(th::api::kStatusFallback, [node](th::Store& store) {
    th::Node* n = store.lookup(node);
    if (n != nullptr) store.clear_children(n);
    return 0;
  });
}
