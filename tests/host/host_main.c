/*
 * A host program: loads the library by file name, finds every export by
 * its plain name, and drives a session through pointers of the declared
 * types: the default tree, adds, browsing, updates, moves, reorders,
 * deletes, a save and a reload. Usage: taskhistory_host LIBRARY HISTORY.
 * Exit status 0 when every check passed.
 */
#include <stdio.h>
#include <string.h>

#include "host_exports.h"

/* Loads the library at run time, fills one table of function pointers and drives a fixed session
   through it. The steps run in a set order, because each checks the state the previous one left:
   the default tree's ids go into a Tree, edit adds tasks and a category, the next step moves and
   deletes them, and the reload looks for exactly what survived. The steps and their helpers share
   the table th, so it must be filled before any of them runs. The exit status depends on
   host_failures. */
int host_failures = 0;

/* One token gives both the export's name and the member that receives it, so the two cannot drift
   apart. It expects a HostExports pointer called x in scope. */
#define HOST_SLOT(f) \
  { #f, &x->f }

/* Returns 0 only when every slot was filled. On -1 the table may be partly filled, so the caller
   must not call through it. */
int host_load(const char* file, HostExports* x) {
  const struct {
    const char* name;
    void* where;
  } slots[] = {
      HOST_SLOT(init),
      HOST_SLOT(uninit),
      HOST_SLOT(flush_to_disk),
      HOST_SLOT(get_version),
      HOST_SLOT(get_root_info),
      HOST_SLOT(get_parent_id),
      HOST_SLOT(get_category_info),
      HOST_SLOT(get_item_info),
      HOST_SLOT(update_category_info),
      HOST_SLOT(update_item_info),
      HOST_SLOT(add_category_to_category),
      HOST_SLOT(add_item_to_category),
      HOST_SLOT(delete_category),
      HOST_SLOT(delete_item),
      HOST_SLOT(move_category),
      HOST_SLOT(move_item),
      HOST_SLOT(adjust_sub_order),
      HOST_SLOT(create_default_content),
      HOST_SLOT(delete_content),
      HOST_SLOT(verify_data),
  };
  size_t k;
  if (host_open(file) != 0) return -1;
  for (k = 0; k < sizeof slots / sizeof slots[0]; ++k) {
    void* p = host_find(slots[k].name);
    if (p == NULL) {
      fprintf(stderr, "export %s is missing\n", slots[k].name);
      return -1;
    }
    /* Copies the pointer's bytes, because ISO C defines no conversion from void* to a function
       pointer and each slot has its own type. */
    memcpy(slots[k].where, &p, sizeof p);
  }
  return 0;
}

/* Each pointer type above is the type that the header declares. */
#define HOST_DECLARED(f, type) \
  _Static_assert(_Generic(&f, type : 1, default : 0), #f " has its declared type")
/* _Generic picks by exact type, so a changed parameter or return type in the header stops the
   build rather than leaving a call through a mismatched pointer. */
HOST_DECLARED(init, init_fn);
HOST_DECLARED(uninit, uninit_fn);
HOST_DECLARED(flush_to_disk, flush_to_disk_fn);
HOST_DECLARED(get_version, get_version_fn);
HOST_DECLARED(get_root_info, get_root_info_fn);
HOST_DECLARED(get_parent_id, get_parent_id_fn);
HOST_DECLARED(get_category_info, get_category_info_fn);
HOST_DECLARED(get_item_info, get_item_info_fn);
HOST_DECLARED(update_category_info, update_category_info_fn);
HOST_DECLARED(update_item_info, update_item_info_fn);
HOST_DECLARED(add_category_to_category, add_category_to_category_fn);
HOST_DECLARED(add_item_to_category, add_item_to_category_fn);
HOST_DECLARED(delete_category, delete_node_fn);
HOST_DECLARED(delete_item, delete_node_fn);
HOST_DECLARED(move_category, move_node_fn);
HOST_DECLARED(move_item, move_node_fn);
HOST_DECLARED(adjust_sub_order, adjust_sub_order_fn);
HOST_DECLARED(create_default_content, create_default_content_fn);
HOST_DECLARED(delete_content, delete_content_fn);
HOST_DECLARED(verify_data, verify_data_fn);

static HostExports th;

/* ---- Small helpers -------------------------------------------------------- */

static int same(const uint8_t* bytes, uint32_t len, const char* text) {
  /* The lengths are compared first, so "download" (8) does not match "downloading" (11) and memcmp
     stays within both texts. */
  return len == strlen(text) && memcmp(bytes, text, len) == 0;
}

/* The category below `parent` whose key is `key`, or 0. */
static NodeId find_category(NodeId parent, const char* key) {
  static CategoryInfo c;
  uint32_t k;
  for (k = 0;; ++k) {
    /* Cleared before each call, so that a call which gives 0 but leaves the record alone ends the
       search instead of repeating the previous id. */
    c.id = 0;
    if (th.get_category_info(parent, k, &c) != 0 || c.id == 0) return 0;
    if (same(c.key, c.key_len, key)) return c.id;
  }
}

static NodeId add_task(NodeId parent, const char* text) {
  static ItemInfo i;
  /* The record is static and still holds the last task, so it is cleared before reuse. */
  memset(&i, 0, sizeof i);
  i.text1_len = (uint32_t)strlen(text);
  memcpy(i.text1, text, i.text1_len);
  HOST_CHECK(th.verify_data(0, 1, &i, sizeof i) == 0);
  HOST_CHECK(th.add_item_to_category(parent, &i) == 0);
  HOST_CHECK(i.uid_len == 20);
  /* The id is read back from the record that was passed to the add. */
  return i.id;
}

static int item_text_is(NodeId parent, uint32_t index, const char* text) {
  static ItemInfo i;
  i.id = 0;
  return th.get_item_info(parent, index, &i) == 0 && i.id != 0 && same(i.text1, i.text1_len, text);
}

/* Walks the parent's categories to find cat and gives one of its two counts. When cat is not there
   the result is 0xFFFFFFFF, which no expected count equals. */
static uint32_t counts(NodeId parent, NodeId cat, int categories) {
  static CategoryInfo c;
  uint32_t k;
  for (k = 0;; ++k) {
    c.id = 0;
    if (th.get_category_info(parent, k, &c) != 0 || c.id == 0) return 0xFFFFFFFFu;
    if (c.id == cat) return categories ? c.sub_category_count : c.item_count;
  }
}

/* ---- The session ------------------------------------------------------------ */

typedef struct Tree {
  NodeId root, downloading, download, recycle, software, movie;
} Tree;

static void start_with_default_tree(const char* history, Tree* t) {
  static CategoryInfo root;
  uint32_t major = 0, minor = 0, build = 0;
  th.get_version(&major, &minor, &build);
  HOST_CHECK(major == 2 && minor == 5 && build == 148);
  HOST_CHECK(th.get_root_info(NULL) == 0);
  /* Before init there is no session: the root id is 0 and creating content is refused with -5. */
  HOST_CHECK(th.create_default_content() == -5);
  /* main removed the history and its backup, so init gives -4 here and the tree checked below is
     the default one. */
  HOST_CHECK(th.init(history, (uint32_t)strlen(history)) == -4);
  HOST_CHECK(th.get_root_info(&root) == 0);
  HOST_CHECK(same(root.name, root.name_len, "Quorbit") && root.flag == 1);
  HOST_CHECK(root.sub_category_count == 3 && root.item_count == 0);
  t->root = root.id;
  t->downloading = find_category(t->root, "downloading");
  t->download = find_category(t->root, "download");
  t->recycle = find_category(t->root, "recycle");
  t->software = find_category(t->download, "software");
  t->movie = find_category(t->download, "movie");
  HOST_CHECK(t->downloading && t->download && t->recycle && t->software && t->movie);
  HOST_CHECK(th.get_parent_id(t->movie) == t->download);
}

static void edit(const Tree* t, NodeId tasks[3], NodeId* custom) {
  static CategoryInfo c;
  static ItemInfo i;
  tasks[0] = add_task(t->downloading, "task-1");
  tasks[1] = add_task(t->downloading, "task-2");
  tasks[2] = add_task(t->downloading, "task-3");
  HOST_CHECK(counts(t->root, t->downloading, 0) == 3);
  HOST_CHECK(item_text_is(t->downloading, 1, "task-2"));
  memset(&c, 0, sizeof c);
  c.key_len = 6;
  memcpy(c.key, "custom", 6);
  HOST_CHECK(th.add_category_to_category(t->root, &c) == 0);
  *custom = c.id;
  memset(&i, 0, sizeof i);
  /* The whole record is read before the text changes, so the update sends the other fields back as
     they were. */
  HOST_CHECK(th.get_item_info(t->downloading, 1, &i) == 0 && i.id == tasks[1]);
  i.text1_len = 14;
  memcpy(i.text1, "task-2-renamed", 14);
  HOST_CHECK(th.update_item_info(&i) == 0);
  HOST_CHECK(item_text_is(t->downloading, 1, "task-2-renamed"));
  /* The default categories hold indexes 0 to 2, so the added one is found at 3. */
  HOST_CHECK(th.get_category_info(t->root, 3, &c) == 0 && c.id == *custom);
  c.flag = 7;
  HOST_CHECK(th.update_category_info(&c) == 0);
}

static void move_reorder_delete(const Tree* t, const NodeId tasks[3], NodeId custom) {
  NodeId order[4];
  /* move_item takes the new parent first, then the node; move_category below has the same order. */
  HOST_CHECK(th.move_item(t->download, tasks[0]) == 0);
  HOST_CHECK(th.get_parent_id(tasks[0]) == t->download);
  HOST_CHECK(th.move_category(custom, t->recycle) == 0);
  HOST_CHECK(th.get_parent_id(t->recycle) == custom);
  HOST_CHECK(th.move_category(t->recycle, custom) == -1); /* into its own subtree */
  HOST_CHECK(th.move_category(tasks[1], t->movie) == -1); /* below an item */
  order[0] = tasks[2];
  order[1] = tasks[1];
  /* task-1 has moved away, so the list names the two items left. The first argument is 1 for items
     and 0 for categories. */
  HOST_CHECK(th.adjust_sub_order(1, t->downloading, order, 2) == 0);
  HOST_CHECK(item_text_is(t->downloading, 0, "task-3"));
  order[0] = t->movie;
  order[1] = find_category(t->download, "music");
  order[2] = find_category(t->download, "game");
  order[3] = t->software;
  HOST_CHECK(th.adjust_sub_order(0, t->download, order, 4) == 0);
  /* With a null record the call returns the id itself rather than a status. */
  HOST_CHECK(th.get_category_info(t->download, 0, NULL) == t->movie);
  order[1] = t->movie; /* a repeated entry in place of "music" */
  HOST_CHECK(th.adjust_sub_order(0, t->download, order, 4) == -1);
  /* Here the first argument is 1 and the last is a node id; add_task passes 0 with a record and
     its size. */
  HOST_CHECK(th.verify_data(1, 1, NULL, tasks[1]) == 0);
  HOST_CHECK(th.delete_item(tasks[2]) == 0);
  HOST_CHECK(th.delete_item(tasks[2]) == -1);
  HOST_CHECK(th.delete_category(custom) == 0);
  /* recycle was moved below custom, so deleting custom removed it too and it has no parent any
     more. */
  HOST_CHECK(th.get_parent_id(t->recycle) == 0);
}

static void save_and_reload(const char* history) {
  static CategoryInfo root;
  NodeId downloading, download;
  HOST_CHECK(th.flush_to_disk() == 0);
  th.uninit();
  HOST_CHECK(th.get_root_info(NULL) == 0);
  HOST_CHECK(th.init(history, (uint32_t)strlen(history)) == 0);
  /* Of the root's three default categories and custom, only downloading and download are left. */
  HOST_CHECK(th.get_root_info(&root) == 0 && root.sub_category_count == 2);
  downloading = find_category(root.id, "downloading");
  download = find_category(root.id, "download");
  /* task-2 is first now, since task-1 was moved and task-3 deleted. */
  HOST_CHECK(item_text_is(downloading, 0, "task-2-renamed"));
  HOST_CHECK(item_text_is(download, 0, "task-1"));
  HOST_CHECK(th.get_category_info(download, 0, NULL) == find_category(download, "movie"));
  th.delete_content(root.id);
  HOST_CHECK(th.get_root_info(&root) == 0 && root.sub_category_count == 0);
  HOST_CHECK(th.create_default_content() == 0);
  HOST_CHECK(th.get_root_info(&root) == 0 && root.sub_category_count == 3);
  th.uninit();
}

int main(int argc, char** argv) {
  Tree t;
  NodeId tasks[3], custom = 0;
  char backup[1100];
  /* A path of 1000 characters plus ".bak" and the terminator takes 1005 bytes, which fits backup. */
  if (argc != 3 || strlen(argv[2]) > 1000) {
    fprintf(stderr, "usage: %s LIBRARY HISTORY\n", argv[0]);
    return 2;
  }
  if (host_load(argv[1], &th) != 0) return 1;
  snprintf(backup, sizeof backup, "%s.bak", argv[2]);
  /* Both files must go, or init could find an earlier run's history and not give -4. The results
     are ignored because the files may not exist. */
  remove(argv[2]);
  remove(backup);
  start_with_default_tree(argv[2], &t);
  edit(&t, tasks, &custom);
  move_reorder_delete(&t, tasks, custom);
  save_and_reload(argv[2]);
  host_platform_checks(&th, argv[2]);
  /* Comes after the last use of th, whose pointers lead into the loaded library. */
  host_unload();
  printf("host session: %d failed checks\n", host_failures);
  return host_failures == 0 ? 0 : 1;
}
