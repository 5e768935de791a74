/* A short session with the installed library, written in C against the
 * installed header: version, a start without a history file (which builds
 * the default tree), one item added and read back, and the end. Prints
 * what failed and exits non-zero on the first failure. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <taskhistory.h>

static int failures = 0;

static void expect(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "consumer: %s\n", what);
    ++failures;
  }
}

/* The history file path given on the command line names no file yet. */
static void run_session(const char* missing_history) {
  CategoryInfo root;
  CategoryInfo first;
  ItemInfo item;
  ItemInfo back;
  NodeId root_id;
  NodeId first_id;

  expect(init(missing_history, (uint32_t)strlen(missing_history)) == -4,
         "init without a history file gives -4");
  root_id = (NodeId)get_root_info(NULL);
  expect(root_id != 0, "the root has an id");
  memset(&root, 0, sizeof root);
  expect(get_root_info(&root) == 0 && root.id == root_id, "the root's record");
  expect(root.sub_category_count == 3, "the default tree has three categories");

  memset(&first, 0, sizeof first);
  first_id = get_category_info(root_id, 0, NULL);
  expect(first_id != 0 && get_category_info(root_id, 0, &first) == 0 && first.id == first_id,
         "the first category");

  memset(&item, 0, sizeof item);
  item.text1_len = 5;
  memcpy(item.text1, "a.zip", 5);
  expect(add_item_to_category(first_id, &item) == 0 && item.id != 0, "an item is added");
  memset(&back, 0, sizeof back);
  expect(get_item_info(first_id, 0, &back) == 0 && back.id == item.id && back.text1_len == 5 &&
             memcmp(back.text1, "a.zip", 5) == 0,
         "the item reads back");
  expect(get_parent_id(item.id) == first_id, "the item's parent");
  uninit();
}

int main(int argc, char** argv) {
  uint32_t major = 0, minor = 0, build = 0;
  get_version(&major, &minor, &build);
  expect(major == 2 && minor == 5 && build == 148, "get_version gives 2.5.148");
  run_session(argc > 1 ? argv[1] : "no-such-folder/history.dat");
  if (failures == 0) printf("consumer: all checks passed\n");
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
