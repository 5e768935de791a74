/*
 * The host program's view of the library: one function pointer of the
 * declared type for each of the twenty exports, filled by looking the
 * plain names up in the loaded library (dlsym on Linux, GetProcAddress on
 * Windows). The loader is chosen by the build: host_load_posix.c or
 * host_load_windows.c.
 */
#ifndef TASKHISTORY_HOST_EXPORTS_H
#define TASKHISTORY_HOST_EXPORTS_H

#include <stdio.h>

#include "taskhistory.h"

typedef int32_t(TH_CALL* init_fn)(const char*, uint32_t);
typedef void(TH_CALL* uninit_fn)(void);
typedef int32_t(TH_CALL* flush_to_disk_fn)(void);
typedef void(TH_CALL* get_version_fn)(uint32_t*, uint32_t*, uint32_t*);
typedef int32_t(TH_CALL* get_root_info_fn)(CategoryInfo*);
typedef NodeId(TH_CALL* get_parent_id_fn)(NodeId);
typedef NodeId(TH_CALL* get_category_info_fn)(NodeId, uint32_t, CategoryInfo*);
typedef NodeId(TH_CALL* get_item_info_fn)(NodeId, uint32_t, ItemInfo*);
typedef int32_t(TH_CALL* update_category_info_fn)(const CategoryInfo*);
typedef int32_t(TH_CALL* update_item_info_fn)(const ItemInfo*);
typedef int32_t(TH_CALL* add_category_to_category_fn)(NodeId, CategoryInfo*);
typedef int32_t(TH_CALL* add_item_to_category_fn)(NodeId, ItemInfo*);
typedef int32_t(TH_CALL* delete_node_fn)(NodeId);
typedef int32_t(TH_CALL* move_node_fn)(NodeId, NodeId);
typedef int32_t(TH_CALL* adjust_sub_order_fn)(int32_t, NodeId, const NodeId*, uint32_t);
typedef int32_t(TH_CALL* create_default_content_fn)(void);
typedef void(TH_CALL* delete_content_fn)(NodeId);
typedef int32_t(TH_CALL* verify_data_fn)(int32_t, int32_t, const void*, uint32_t);

typedef struct HostExports {
  init_fn init;
  uninit_fn uninit;
  flush_to_disk_fn flush_to_disk;
  get_version_fn get_version;
  get_root_info_fn get_root_info;
  get_parent_id_fn get_parent_id;
  get_category_info_fn get_category_info;
  get_item_info_fn get_item_info;
  update_category_info_fn update_category_info;
  update_item_info_fn update_item_info;
  add_category_to_category_fn add_category_to_category;
  add_item_to_category_fn add_item_to_category;
  delete_node_fn delete_category;
  delete_node_fn delete_item;
  move_node_fn move_category;
  move_node_fn move_item;
  adjust_sub_order_fn adjust_sub_order;
  create_default_content_fn create_default_content;
  delete_content_fn delete_content;
  verify_data_fn verify_data;
} HostExports;

/* Failed checks so far; every check that fails prints where and what. */
extern int host_failures;
#define HOST_CHECK(cond)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++host_failures;                                                         \
    }                                                                          \
  } while (0)

/* Loads the library `file` and fills every pointer of *x by its plain
 * name. 0 on success; -1 (with a message) when the library does not load
 * or a name is missing. */
int host_load(const char* file, HostExports* x);

/* The platform's part of host_load: opens the library (0, or -1 with a
 * message), and gives the address of an export by its plain name, or NULL. */
int host_open(const char* file);
void* host_find(const char* name);

/* The checks only this platform can make: on Windows the version
 * resource and, for every export, that the callee removes its arguments
 * from the stack; on Linux that internal names are not exported.
 * `history` names a history file the session has left behind. */
void host_platform_checks(const HostExports* x, const char* history);

/* Unloads the library. */
void host_unload(void);

#endif /* TASKHISTORY_HOST_EXPORTS_H */
