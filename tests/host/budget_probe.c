/*
 * th_budget_probe: shows that a history filled up to the library's memory
 * budget loads back whole in a process of its own. Run through
 * tests/host/budget_probe.cmake (the suite, 32-bit builds) and
 * scripts/budget_probe.sh, which run the two steps as two processes:
 *
 *   th_budget_probe fill <path> large|small
 *       Starts from no files, adds items (large: every text at its
 *       capacity, about 12 KB packed; small: no text at all) in categories
 *       of 65536 below the root until an add refuses, flushes, and prints
 *       what it added, the file's size and the memory still free.
 *   th_budget_probe load <path>
 *       Loads the history and prints init's result, the categories and
 *       items it holds, and the memory free before and after.
 *
 * "Free" is what malloc still gives in blocks of 1 MiB (taken and given
 * back at once): on a 32-bit process, what is left of its address space.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "taskhistory.h"

#define BLOCK (1u << 20)
#define MAX_BLOCKS 8192 /* 8 GiB: never reached in 32 bits */

/* MiB that malloc still gives in blocks of 1 MiB, up to 8 GiB. */
static unsigned free_mib(void) {
  static void* blocks[MAX_BLOCKS];
  unsigned n = 0;
  while (n < MAX_BLOCKS && (blocks[n] = malloc(BLOCK)) != NULL) ++n;
  for (unsigned i = 0; i < n; ++i) free(blocks[i]);
  return n;
}

static double seconds_since(clock_t start) { return (double)(clock() - start) / CLOCKS_PER_SEC; }

static void fill_text(uint32_t* len, uint8_t* text, uint32_t cap, uint32_t n) {
  *len = cap;
  for (uint32_t i = 0; i < cap; ++i) text[i] = (uint8_t)('a' + (n + i) % 26);
}

static void make_item(ItemInfo* it, int large, uint32_t n) {
  memset(it, 0, sizeof *it);
  it->value1 = n;
  if (!large) return;
  fill_text(&it->text1_len, it->text1, TH_TEXT_CAP, n);
  fill_text(&it->text2_len, it->text2, TH_TEXT_CAP, n);
  fill_text(&it->text3_len, it->text3, TH_TEXT3_CAP, n);
  fill_text(&it->code1_len, it->code1, TH_CODE_CAP, n);
  fill_text(&it->text4_len, it->text4, TH_TEXT_CAP, n);
  fill_text(&it->text5_len, it->text5, TH_SHORT_CAP, n);
  fill_text(&it->text6_len, it->text6, TH_SHORT_CAP, n);
  fill_text(&it->text7_len, it->text7, TH_SHORT_CAP, n);
  fill_text(&it->text8_len, it->text8, TH_SHORT_CAP, n);
  fill_text(&it->code2_len, it->code2, TH_CODE_CAP, n);
}

static long long file_size(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return -1;
  long long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  fclose(f);
  return size;
}

static int fill(const char* path, int large) {
  char name[1100];
  static const char* suffixes[] = {"", ".bak", ".kept", ".bak.kept"};
  for (unsigned i = 0; i < sizeof suffixes / sizeof suffixes[0]; ++i) {
    snprintf(name, sizeof name, "%s%s", path, suffixes[i]);
    remove(name);
  }
  const clock_t start = clock();
  if (init(path, (uint32_t)strlen(path)) != -4) {
    fprintf(stderr, "fill: init found a history\n");
    return 1;
  }
  const NodeId root = get_root_info(NULL);
  static ItemInfo item;
  CategoryInfo cat;
  NodeId parent = 0;
  uint32_t items = 0;
  uint32_t categories = 0;
  int32_t r = 0;
  for (;;) {
    if (items % 65536 == 0) {
      memset(&cat, 0, sizeof cat);
      cat.name_len = (uint32_t)snprintf((char*)cat.name, TH_NAME_CAP, "c%u", categories);
      r = add_category_to_category(root, &cat);
      if (r != 0) break;
      parent = cat.id;
      ++categories;
    }
    make_item(&item, large, items);
    r = add_item_to_category(parent, &item);
    if (r != 0) break;
    ++items;
  }
  const double fill_s = seconds_since(start);
  const unsigned left = free_mib();
  const clock_t flush_start = clock();
  const int32_t f = flush_to_disk();
  printf(
      "fill %s: %u items in %u categories added (%.1f s); the next add gave %d; "
      "%u MiB still free; flush gave %d (%.1f s); file %lld bytes\n",
      large ? "large" : "small", items, categories, fill_s, (int)r, left, (int)f,
      seconds_since(flush_start), file_size(path));
  uninit();
  return r == -2 && f == 0 ? 0 : 1;
}

static int load(const char* path) {
  const unsigned before = free_mib();
  const clock_t start = clock();
  const int32_t r = init(path, (uint32_t)strlen(path));
  const double load_s = seconds_since(start);
  const unsigned after = free_mib();
  CategoryInfo root;
  memset(&root, 0, sizeof root);
  uint32_t items = 0;
  uint32_t categories = 0;
  if (get_root_info(&root) == 0) {
    categories = root.sub_category_count;
    items = root.item_count;
    for (uint32_t k = 0; k < root.sub_category_count; ++k) {
      CategoryInfo c;
      memset(&c, 0, sizeof c);
      if (get_category_info(root.id, k, &c) == 0 && c.id != 0) items += c.item_count;
    }
  }
  printf(
      "load: init gave %d (%.1f s); %u items in %u categories; "
      "%u MiB free before, %u MiB after\n",
      (int)r, load_s, items, categories, before, after);
  uninit();
  return r == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "fill") == 0)
    return fill(argv[2], strcmp(argv[3], "large") == 0);
  if (argc == 3 && strcmp(argv[1], "load") == 0) return load(argv[2]);
  fprintf(stderr, "usage: th_budget_probe fill <path> large|small | load <path>\n");
  return 2;
}
