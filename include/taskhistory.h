/*
 * taskhistory.h - the public interface of the taskhistory library.
 *
 * The library keeps a download manager's task history as a tree of
 * categories and items, lets the host browse and edit it through the
 * functions below, and persists it to a checksummed history file plus a
 * ".bak" copy.
 *
 * Usable from C and C++. On 32-bit Windows every function uses the stdcall
 * convention (the callee removes its arguments) and is exported under its
 * plain, undecorated name; elsewhere the platform's own convention applies.
 *
 * Result codes (signed 32-bit):
 *    0  success
 *   -1  a node id that is 0, names no live node of the tree, or names a node
 *       of the wrong kind; a record that fails its fixed-form check; a move
 *       or reorder that would break the tree
 *   -2  memory could not be allocated, or (adds and updates) the history
 *       would grow past the memory budget
 *   -3  flush_to_disk: no file could be written completely
 *   -4  init: neither the history file nor its copy could be loaded; the
 *       store holds the default tree
 *   -5  create_default_content: there is no store
 *   verify_data has its own table, -1 to -37 (see there).
 *
 * Thread safety: every function except init and uninit may be called from
 * any thread; one re-entrant lock serialises all access to the tree, and
 * each function holds it for its whole run, except flush_to_disk, which
 * holds it only while it takes a snapshot of what it saves (see there).
 * init and uninit wait for a running flush, and must not run while any
 * other function of the library runs.
 *
 * Memory budget: a history the library writes must load back, so the
 * 32-bit build keeps every history within what a load of it needs in a
 * process of its own, about 1 GiB (a file of about 0.8 to 1.1 GB). An add,
 * or an update to a longer record, that would pass it returns -2 and
 * changes nothing; updates that keep or shorten a record, deletes and
 * moves are never refused for it. 64-bit builds have no budget. How it is
 * reckoned: doc/crash-safety.md, "the memory budget".
 *
 * Node ids: a NodeId names one live node. Ids are never 0, are checked on
 * every call (a stale or invented id gives the failure result, it is never
 * followed), and the id of a destroyed node is not handed out again for a
 * very long time (the counter behind them has 2^32 values). Ids do not
 * survive uninit/init: loading gives every node a new one.
 */
#ifndef TASKHISTORY_H
#define TASKHISTORY_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define TH_CALL __stdcall
#elif defined(_WIN32)
#define TH_CALL
#else
#define TH_CALL
#endif

#if defined(_WIN32)
/* Windows exports come from the module definition file, not from here. */
#define TH_API
#elif defined(__GNUC__)
#define TH_API __attribute__((visibility("default")))
#else
#define TH_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A 32-bit handle naming one live node; 0 names none. */
typedef uint32_t NodeId;

/* Capacities of the string fields of the fixed record forms. */
#define TH_UID_CAP 20
#define TH_NAME_CAP 256
#define TH_PATH_CAP 1024
#define TH_KEY_CAP 256
#define TH_TEXT_CAP 1024
#define TH_TEXT3_CAP 8192
#define TH_SHORT_CAP 256
#define TH_CODE_CAP 20

/*
 * A category record in its fixed form (1588 bytes). Every string is a
 * length followed by an array; the value is the first `len` bytes, any byte
 * value allowed, and a value may fill its array with no terminator.
 */
typedef struct CategoryInfo {
  uint32_t id;                 /* the category's NodeId */
  uint32_t uid_len;            /* at most 20 */
  uint8_t uid[TH_UID_CAP];     /* 20-digit id made by the library, see add_* */
  uint32_t name_len;           /* at most 256 */
  uint8_t name[TH_NAME_CAP];   /* display name, GBK (code page 936) */
  uint32_t path_len;           /* at most 1024 */
  uint8_t path[TH_PATH_CAP];   /* folder path */
  uint32_t item_count;         /* item children; filled on the way out */
  uint32_t sub_category_count; /* category children; filled on the way out */
  uint32_t key_len;            /* at most 256 */
  uint8_t key[TH_KEY_CAP];     /* key name, ASCII, e.g. "downloading" */
  uint32_t flag;               /* stored as it is */
} CategoryInfo;

/* An item record (one download task) in its fixed form (12496 bytes). The
 * library gives no field but id and uid a meaning. */
typedef struct ItemInfo {
  uint32_t id;
  uint32_t uid_len;
  uint8_t uid[TH_UID_CAP];
  uint32_t text1_len;
  uint8_t text1[TH_TEXT_CAP];
  uint32_t text2_len;
  uint8_t text2[TH_TEXT_CAP];
  uint32_t text3_len;
  uint8_t text3[TH_TEXT3_CAP];
  uint32_t block1[7];
  uint32_t code1_len;
  uint8_t code1[TH_CODE_CAP];
  uint32_t text4_len;
  uint8_t text4[TH_TEXT_CAP];
  uint32_t text5_len;
  uint8_t text5[TH_SHORT_CAP];
  uint32_t text6_len;
  uint8_t text6[TH_SHORT_CAP];
  uint32_t block2[15];
  uint32_t text7_len;
  uint8_t text7[TH_SHORT_CAP];
  uint32_t text8_len;
  uint8_t text8[TH_SHORT_CAP];
  uint32_t value1;
  uint32_t code2_len;
  uint8_t code2[TH_CODE_CAP];
  uint32_t value2;
  uint32_t value3;
} ItemInfo;

#ifdef __cplusplus
#define TH_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define TH_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
TH_STATIC_ASSERT(sizeof(CategoryInfo) == 1588, "CategoryInfo is 1588 bytes");
TH_STATIC_ASSERT(offsetof(CategoryInfo, uid) == 8, "uid at 8");
TH_STATIC_ASSERT(offsetof(CategoryInfo, name) == 32, "name at 32");
TH_STATIC_ASSERT(offsetof(CategoryInfo, path) == 292, "path at 292");
TH_STATIC_ASSERT(offsetof(CategoryInfo, item_count) == 1316, "item_count at 1316");
TH_STATIC_ASSERT(offsetof(CategoryInfo, key) == 1328, "key at 1328");
TH_STATIC_ASSERT(offsetof(CategoryInfo, flag) == 1584, "flag at 1584");
TH_STATIC_ASSERT(sizeof(ItemInfo) == 12496, "ItemInfo is 12496 bytes");
TH_STATIC_ASSERT(offsetof(ItemInfo, text1) == 32, "text1 at 32");
TH_STATIC_ASSERT(offsetof(ItemInfo, text2) == 1060, "text2 at 1060");
TH_STATIC_ASSERT(offsetof(ItemInfo, text3) == 2088, "text3 at 2088");
TH_STATIC_ASSERT(offsetof(ItemInfo, block1) == 10280, "block1 at 10280");
TH_STATIC_ASSERT(offsetof(ItemInfo, code1) == 10312, "code1 at 10312");
TH_STATIC_ASSERT(offsetof(ItemInfo, text4) == 10336, "text4 at 10336");
TH_STATIC_ASSERT(offsetof(ItemInfo, text5) == 11364, "text5 at 11364");
TH_STATIC_ASSERT(offsetof(ItemInfo, text6) == 11624, "text6 at 11624");
TH_STATIC_ASSERT(offsetof(ItemInfo, block2) == 11880, "block2 at 11880");
TH_STATIC_ASSERT(offsetof(ItemInfo, text7) == 11944, "text7 at 11944");
TH_STATIC_ASSERT(offsetof(ItemInfo, text8) == 12204, "text8 at 12204");
TH_STATIC_ASSERT(offsetof(ItemInfo, value1) == 12460, "value1 at 12460");
TH_STATIC_ASSERT(offsetof(ItemInfo, code2) == 12468, "code2 at 12468");
TH_STATIC_ASSERT(offsetof(ItemInfo, value3) == 12492, "value3 at 12492");

/* ---- Lifecycle ---------------------------------------------------------- */

/* Creates the store and fills it from the history file at `path` (`length`
 * bytes; a terminating zero may be counted or not), falling back to the
 * file "<path>.bak", and building the default tree when neither loads.
 * The path is a narrow string as the C library's fopen takes it: on Windows
 * in the process's ANSI code page (a name that the code page cannot hold
 * must be given in a form that it can, such as the folder's short 8.3
 * name), elsewhere its bytes as they are (UTF-8 on most systems). A length
 * of 0 or a path whose first byte is zero is the empty path: only ".bak"
 * in the current folder is loaded (and saved). A path of more than 1023
 * bytes or a length over 1024 names no file: nothing is read or ever
 * written, the default tree is built and -4 returned.
 * Results:
 *    0  a file loaded: the tree of one that loaded whole (of two, the one
 *       that holds the newer save, by the save counts in their headers),
 *       else the part of one that loaded in part;
 *   -4  neither loaded: the default tree.
 * Which file init takes, when a file loads whole or in part, and what it
 * remembers for the flushes that follow (which files to keep aside as
 * "<name>.kept"): doc/crash-safety.md, "init(path, length)". Files of the
 * older formats 0.5 and 1.5 are converted in memory.
 * Files are only read, regular files only (a FIFO, a device or a folder
 * at either path is refused at once, never waited on); nothing is written
 * to disk. Locks: while init reads the files it holds the history's lock
 * that a flush holds (see flush_to_disk), shared: while another process
 * saves the history (or waits to), init waits for the save to end, up to
 * the same 5 s, and then reads the files anyway; no save by another
 * process starts until init has read them. A history with no lock file
 * beside it (no save ran there yet, or it is no regular file that opens)
 * is read at once; init never makes the lock file, and lets the lock go
 * before it returns. Calling init on an existing store keeps the store and
 * replaces its tree; the old tree is destroyed only after the new one is
 * built, so that load needs memory for both (uninit first to load a
 * history near the memory budget). */
TH_API int32_t TH_CALL init(const char* path, uint32_t length);

/* Destroys the store and every node; unsaved changes are lost. Waits for a
 * flush of another thread that is writing, never for another process: a
 * flush that waits for another process's hold of the history's lock gives
 * up at once (-3). Nothing of the library stays open in the history's
 * folder afterwards (nor between flushes), so the host may move or remove
 * the folder, "<path>.lock" included. A second call does nothing. */
TH_API void TH_CALL uninit(void);

/* Saves the tree to the history file and to its ".bak" copy, one after the
 * other, so that a crash at any moment leaves one complete history on disk,
 * the newest or the one before. What each file gets (nothing, the changed
 * records, the whole file in place or through "<name>.saving"), which file
 * goes first and which are kept aside as "<name>.kept": doc/crash-safety.md,
 * "flush_to_disk()".
 * Returns 0 when at least one file now holds the tree completely (or
 * nothing needed writing): the next init loads this tree. Returns -3 when
 * neither does (a full disk, both files read-only, a folder or a device in
 * their place), when there is no store, when init was given a path that
 * names no file, or when another process held the history's lock for 5 s
 * or uninit began while the flush waited for it (nothing is written then).
 * After -3 the tree in memory is untouched and one file still holds the
 * last save that gave 0: call again once the cause is gone.
 * Locks: the flush holds the history's lock exclusive ("<path>.lock" beside
 * the main file, and the folder's flock or a named mutex) from its first
 * look at the files to its last commit, so that saves of several processes
 * take turns; it waits for another process's hold at most 5 s, and uninit
 * cuts that wait short. It holds the tree's lock only while it takes a
 * snapshot of what it saves (the changed records, or for a whole save
 * about 48 bytes a node in the 32-bit build, 64 in 64-bit, freed when the
 * flush ends), then writes both files without it: calls of other threads
 * meanwhile run at once, and their changes go to the next flush. Without
 * memory for the snapshot it writes both files from the tree while it
 * holds the tree's lock. Flushes take turns; init and uninit wait for a
 * running one. On Windows a file that another program holds for a moment
 * without sharing it is waited for, up to 1 s an operation. */
TH_API int32_t TH_CALL flush_to_disk(void);

/* Writes the format version 2.5 and the build number 148. Any pointer may
 * be null. Works also before init. */
TH_API void TH_CALL get_version(uint32_t* major, uint32_t* minor, uint32_t* build);

/* ---- The root ----------------------------------------------------------- */

/* With a null argument: returns the root's NodeId (0 when there is no
 * store) and changes nothing. With a record: builds the root's record on
 * first demand (name "root", path "c:\", key "quorbit", a fresh uid), fills
 * `info` with it, the root's child counts and its id, and returns 0;
 * returns -2 when memory for the built-in record is lacking and -1 when
 * there is no store (the record is then not written). */
TH_API int32_t TH_CALL get_root_info(CategoryInfo* info);

/* ---- Browsing and editing ------------------------------------------------ */

/* Returns the NodeId of the node's parent; 0 for 0, the root, an id that
 * names no node of the tree, or a node below an item. */
TH_API NodeId TH_CALL get_parent_id(NodeId node);

/* Finds the category child number `index` (0-based, counting category
 * children only) of `parent`. Without `info`: returns its NodeId, or 0.
 * With `info`: fills it (record, both child counts of the child, id) and
 * returns 0; when there is no such child, or `parent` names no live node,
 * returns 0 and writes nothing (clear `id` before the call to tell the
 * cases apart). A child that holds no record yet gives its NodeId and
 * writes nothing. Enumerating 0, 1, 2, ... costs constant time per call. */
TH_API NodeId TH_CALL get_category_info(NodeId parent, uint32_t index, CategoryInfo* info);

/* As get_category_info, for item children and an ItemInfo (no counts). */
TH_API NodeId TH_CALL get_item_info(NodeId parent, uint32_t index, ItemInfo* info);

/* Replaces the record of the category named by `info->id` with `info`
 * (everything the record carries, uid included; counts are ignored).
 * Returns 0; -1 when `info` is null, the id names no live node, names an
 * item, or the record fails verify_data's fixed check; -2 when memory is
 * lacking, or when a longer record would take the history past the memory
 * budget (see the top of this file). On failure nothing changes. */
TH_API int32_t TH_CALL update_category_info(const CategoryInfo* info);

/* As update_category_info, for the item named by `info->id`. */
TH_API int32_t TH_CALL update_item_info(const ItemInfo* info);

/* Appends a new category with the record `info` as the last child of the
 * category `parent`. Writes a fresh 20-digit uid into info->uid (uid_len
 * 20) and, on success, the new NodeId into info->id. Returns 0; -1 when
 * `info` is null, `parent` names no live category of the tree (an item,
 * or a node below one, counts as none) or the record fails verify_data's
 * fixed check (nothing is written then, not even the uid);
 * -2 when memory is lacking, or when the new node would take the
 * history past the memory budget (see the top of this file); the uid has
 * been replaced by then, nothing is added.
 * The uid is the UTC time, yymmddhhmmss and the millisecond, then five
 * counting digits: four that the process drew at its last init (its lane,
 * drawn at every init whatever init gives, from the finest clock there is,
 * the process id and addresses in the process) and one that counts the
 * uids of a millisecond. Uids of one process never repeat and no add
 * waits for the clock: from the eleventh uid of a millisecond on, or when
 * the clock steps back, the time runs ahead of the clock, a tenth of a
 * millisecond a uid, and is always a real time; it takes the clock's time
 * again once the clock is ahead. Uids of two processes meet only when both
 * drew the same lane: one chance in 10,000 for two processes at once,
 * however many uids each makes. */
TH_API int32_t TH_CALL add_category_to_category(NodeId parent, CategoryInfo* info);

/* As add_category_to_category, for a new item. */
TH_API int32_t TH_CALL add_item_to_category(NodeId parent, ItemInfo* info);

/* Deletes the node with its whole subtree; both names do the same and
 * accept a category or an item. Returns 0; -1 for 0, the root, an id that
 * names no node of the tree, or a node below an item. */
TH_API int32_t TH_CALL delete_category(NodeId node);
TH_API int32_t TH_CALL delete_item(NodeId node);

/* Moves `node` with its subtree to the end of the children of the category
 * `destination`; both names do the same. Returns 0; -1 when either id is 0
 * or names no node of the tree, the node is the root or below an item, the
 * destination is an item or below one, or the destination is the node
 * itself or lies in its subtree. On failure nothing changes. */
TH_API int32_t TH_CALL move_category(NodeId destination, NodeId node);
TH_API int32_t TH_CALL move_item(NodeId destination, NodeId node);

/* Puts the category children (kind 0) or the item children (kind non-zero)
 * of `parent` into the order of `order`, whose first k entries must be
 * exactly those k children, each once; children of the other kind keep
 * their places. With k = 0 the array is not read. Returns 0; -1 when
 * `parent` names no live node or the array does not fit (nothing changes);
 * -2 when memory for the reordering is lacking (nothing changes).
 * `unused` is ignored. */
TH_API int32_t TH_CALL adjust_sub_order(int32_t kind, NodeId parent, const NodeId* order,
                                        uint32_t unused);

/* ---- Default tree --------------------------------------------------------- */

/* Deletes everything below the root and builds the default tree: the root
 * renamed "Quorbit" (key "quorbit", flag 1) with "downloading", "download"
 * and "recycle", and below "download": "software", "game", "music",
 * "movie". Returns 0, or -5 when there is no store. Returns -2, changing
 * nothing, when memory for the root's record is lacking; a category that
 * cannot be added for lack of memory is left out (with, for "download",
 * the four below it) and the result is still 0. */
TH_API int32_t TH_CALL create_default_content(void);

/* Destroys every child of the node (with their subtrees); the node and its
 * record stay. Does nothing for 0 or an id that names no live node. */
TH_API void TH_CALL delete_content(NodeId node);

/* ---- Validation ------------------------------------------------------------ */

/* Checks a record. mode 0: the fixed record at `record`, whose size the
 * caller gives in `size_or_id` (a wrong size is reported before anything
 * is read; a null record gives the size code of its kind). Other modes:
 * the packed record held by the node `size_or_id`; `record` is not read.
 * kind 0 is a category, anything else an item. Returns 0 or the first
 * failing test:
 *   fixed category:  -1 size is not 1588, -2 uid_len>20, -3 name_len>256,
 *                    -4 path_len>1024, -5 key_len>256
 *   fixed item:      -6 size is not 12496, -7 uid_len>20, -8 text1_len>1024,
 *                    -9 text2_len>1024, -10 text3_len>8192, -13 code1_len>20,
 *                    -14 text4_len>1024, -15 text5_len>256, -16 text6_len>256,
 *                    -17 text7_len>256, -18 text8_len>256, -19 code2_len>20
 *   packed category: -19 uid_len>20, -20 name_len>256, -21 path_len>1024,
 *                    -22 key_len>256, -23 the lengths do not add up to the
 *                    stored size (also when a length field lies past the
 *                    end of the stored record)
 *   packed item:     -24 uid_len>20, -25 text1_len>1024, -26 text2_len>1024,
 *                    -27 text3_len>8192, -30 code1_len>20, -31 text4_len>1024,
 *                    -32 text5_len>256, -33 text6_len>256, -34 text7_len>256,
 *                    -35 text8_len>256, -36 code2_len>20, -37 the lengths do
 *                    not add up to the stored size (or run past its end)
 *   packed mode, a node id that names no live node, or a node that holds
 *   no record: -23 for kind 0, -37 otherwise. No store: -1 (fixed mode works
 *   without a store). A live node of the other kind has its record checked
 *   as one of `kind`, and gives that kind's codes (see doc/api.md). */
TH_API int32_t TH_CALL verify_data(int32_t mode, int32_t kind, const void* record,
                                   uint32_t size_or_id);

#ifdef __cplusplus
}
#endif

#endif /* TASKHISTORY_H */
