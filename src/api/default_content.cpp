// The two exports that reset the history: create_default_content builds
// the default tree below a renamed root, delete_content empties one node.
// The default tree is built from the store's own operations (the ones
// behind the exports), under one hold of the store's lock, so no other
// thread sees a half-built default tree; init builds it the same way.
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
    {false, "downloading", "\xd5\xfd\xd4\xda\xcf\xc2\xd4\xd8", 8, "", 0},        // downloading
    {false, "download", "\xd2\xd1\xcf\xc2\xd4\xd8", 6, "C:\\QBDownload\\", 1},   // downloaded
    {false, "recycle", "\xc0\xac\xbb\xf8\xcf\xe4", 6, "", 0},                    // rubbish bin
    {true, "software", "\xc8\xed\xbc\xfe", 4, "C:\\QBDownload\\Software\\", 0},  // software
    {true, "game", "\xd3\xce\xcf\xb7", 4, "C:\\QBDownload\\Game\\", 0},          // games
    {true, "music", "\xd2\xf4\xc0\xd6", 4, "C:\\QBDownload\\Music\\", 0},        // music
    {true, "movie", "\xb5\xe7\xd3\xb0", 4, "C:\\QBDownload\\Movie\\", 0},        // films
};
constexpr size_t kDownloadIndex = 1;

// Renames the root's record (which fill_root_info has just filled into
// root) to the application's name, key and flag, keeping its uid and path.
void rename_root(Store& store, CategoryInfo* root) {
  api::set_text(&root->name_len, root->name, "Quorbit");
  api::set_text(&root->key_len, root->key, "quorbit");
  root->flag = 1;
  api::update_record(store, kCategoryKind, root);
}

// Adds one default category under `parent`; returns its id, or 0 when it
// could not be added.
NodeId add_default(Store& store, NodeId parent, const DefaultCategory& d) {
  CategoryInfo info{};
  api::set_text(&info.key_len, info.key, d.key);
  api::set_bytes(&info.name_len, info.name, d.name, d.name_len);
  api::set_text(&info.path_len, info.path, d.path);
  info.flag = d.flag;
  return api::add_record(store, parent, kCategoryKind, &info, &info.uid_len, info.uid) == api::kOk
             ? info.id
             : 0;
}

}  // namespace

// When the root's record cannot be made nothing changes and the result is
// kNoMemory; a category that cannot be added is left out (with, for
// "download", the four categories below it) and the result is still kOk.
api::Result api::build_default_tree(Store& store) {
  store.lock.assert_held();
  CategoryInfo root{};
  const Result got = fill_root_info(store, &root);
  if (got != kOk) return got;
  clear_node(store, root.id);
  rename_root(store, &root);
  NodeId download = 0;
  for (size_t i = 0; i < sizeof kDefaults / sizeof kDefaults[0]; ++i) {
    const NodeId parent = kDefaults[i].under_download ? download : root.id;
    if (parent == 0) continue;
    const NodeId added = add_default(store, parent, kDefaults[i]);
    if (i == kDownloadIndex) download = added;
  }
  return kOk;
}

void api::clear_node(Store& store, NodeId node) {
  store.lock.assert_held();
  Node* n = store.lookup(node);
  if (n != nullptr) store.clear_children(n);
}

}  // namespace th

extern "C" TH_API int32_t TH_CALL create_default_content(void) {
  using namespace th::api;
  constexpr Fallback<Result> fallback{kNoStoreForDefaults, kNoMemory, kUnexpected};
  return run_status(fallback, [](th::Store& store) { return build_default_tree(store); });
}

extern "C" TH_API void TH_CALL delete_content(NodeId node) {
  th::api::run_locked(th::api::kStatusFallback, [node](th::Store& store) {
    th::api::clear_node(store, node);
    return th::api::kOk;
  });
}
