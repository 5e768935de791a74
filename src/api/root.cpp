// get_root_info: the host's way into the tree. Returns the root's id, or
// fills a CategoryInfo with the root's record and its child counts,
// building the root's built-in record on first demand.
#include "api/api_internal.h"
#include "records/uid.h"

namespace th {
namespace {

// Gives the root its built-in record ("root", "c:\", "quorbit", a fresh
// uid) unless it holds one. kOk, or kNoMemory when the buffer cannot be allocated
// (the root then stays without a record).
api::Result ensure_root_record(Store& store, Node* root) TH_REQUIRES(store.lock) {
  if (Store::get_record(root, nullptr) != nullptr) return api::kOk;
  CategoryInfo built{};
  built.uid_len = make_record_uid(built.uid);
  api::set_text(&built.name_len, built.name, "root");
  api::set_text(&built.path_len, built.path, "c:\\");
  api::set_text(&built.key_len, built.key, "quorbit");
  uint32_t size = 0;
  uint8_t* buf = api::pack_into_buffer(store, kCategoryKind, &built, &size);
  if (buf == nullptr) return api::kNoMemory;
  store.set_record(root, buf, size, record_fcs(buf, size));
  return api::kOk;
}

// The root's id. Caller holds the store's lock.
NodeId root_id_of(Store& store) {
  store.lock.assert_held();
  return store.root_id;
}

}  // namespace

api::Result api::fill_root_info(Store& store, CategoryInfo* info) {
  store.lock.assert_held();
  Node* root = store.root();
  const Result built = ensure_root_record(store, root);
  if (built != kOk) return built;
  uint32_t size = 0;
  const uint8_t* record = Store::get_record(root, &size);
  unpack_record(kCategoryKind, record, size, info);
  store.child_counts(root, &info->item_count, &info->sub_category_count);
  info->id = root->id;
  return kOk;
}

}  // namespace th

extern "C" TH_API int32_t TH_CALL get_root_info(CategoryInfo* info) {
  using namespace th;
  if (info == nullptr) {
    return static_cast<int32_t>(
        api::run_locked(api::kIdFallback, [](Store& store) { return root_id_of(store); }));
  }
  return api::run_status(api::kStatusFallback,
                         [info](Store& store) { return api::fill_root_info(store, info); });
}
