/*
 * One side of the exchange of history files between builds of the
 * library (the Linux library, the 32-bit and the 64-bit DLL): the same
 * program built against each, run by file_exchange.cmake. Usage:
 *   th_file_exchange write HISTORY   a new history of every field's bytes,
 *                                    flushed (both files)
 *   th_file_exchange dump HISTORY OUT  loads the history and writes every
 *                                    node, in pre-order, as its depth, kind
 *                                    and record bytes (node ids, which are
 *                                    the session's handles, as 0)
 *   th_file_exchange resave HISTORY  loads it, adds and deletes an item
 *                                    (so that the flush writes both files
 *                                    whole) and flushes
 * Exit status 0 when every step gave what it should, 1 otherwise.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "taskhistory.h"

static int fail(const char* what, long got) {
  fprintf(stderr, "file exchange: %s (gave %ld)\n", what, got);
  return 1;
}

/* Fills a string field with `len` bytes that run through every value. */
static void fill(uint32_t* len_field, uint8_t* bytes, uint32_t len, unsigned seed) {
  uint32_t k;
  *len_field = len;
  for (k = 0; k < len; ++k) bytes[k] = (uint8_t)(seed * 31u + k * 7u);
}

static CategoryInfo category;
static ItemInfo item;

static void fill_category(unsigned seed) {
  memset(&category, 0, sizeof category);
  fill(&category.name_len, category.name, 40 + seed, seed);
  fill(&category.path_len, category.path, 300 + seed, seed + 1);
  fill(&category.key_len, category.key, 8 + seed, seed + 2);
  category.flag = 0x80000001u + seed;
}

static void fill_item(unsigned seed) {
  uint32_t k;
  memset(&item, 0, sizeof item);
  fill(&item.text1_len, item.text1, TH_TEXT_CAP, seed);
  fill(&item.text2_len, item.text2, 17 + seed, seed + 1);
  fill(&item.text3_len, item.text3, seed % 2 ? TH_TEXT3_CAP : 5000, seed + 2);
  fill(&item.code1_len, item.code1, TH_CODE_CAP, seed + 3);
  fill(&item.text4_len, item.text4, 99, seed + 4);
  fill(&item.text5_len, item.text5, TH_SHORT_CAP, seed + 5);
  fill(&item.text6_len, item.text6, 1, seed + 6);
  fill(&item.text7_len, item.text7, 200, seed + 7);
  fill(&item.text8_len, item.text8, 0, seed + 8);
  fill(&item.code2_len, item.code2, 11, seed + 9);
  for (k = 0; k < 7; ++k) item.block1[k] = 0xA5000000u + seed * 16u + k;
  for (k = 0; k < 15; ++k) item.block2[k] = 0xFFFFFFF0u - seed - k;
  item.value1 = 0xDEADBEEFu ^ seed;
  item.value2 = 1000000u + seed;
  item.value3 = 0x7FFFFFFFu - seed;
}

static int write_history(const char* history) {
  char backup[1100];
  NodeId root, parent;
  unsigned c, i;
  int32_t rc;
  snprintf(backup, sizeof backup, "%s.bak", history);
  remove(history);
  remove(backup);
  rc = init(history, (uint32_t)strlen(history));
  if (rc != -4) return fail("init of a new history", rc);
  root = (NodeId)get_root_info(NULL);
  /* Three categories below the default ones, each below the one before,
   * and items of every field's size in each. */
  parent = root;
  for (c = 0; c < 3; ++c) {
    fill_category(c);
    rc = add_category_to_category(parent, &category);
    if (rc != 0) return fail("add_category_to_category", rc);
    parent = category.id;
    for (i = 0; i < 4; ++i) {
      fill_item(c * 4 + i);
      rc = add_item_to_category(parent, &item);
      if (rc != 0) return fail("add_item_to_category", rc);
    }
  }
  rc = flush_to_disk();
  uninit();
  return rc == 0 ? 0 : fail("flush_to_disk", rc);
}

static void put_bytes(FILE* out, const void* data, size_t size) {
  const uint8_t* b = (const uint8_t*)data;
  size_t k;
  for (k = 0; k < size; ++k) fprintf(out, "%02x", b[k]);
  fputc('\n', out);
}

/* Every node in pre-order, without recursion: a stack of (category,
 * next child index) pairs. */
static int dump_history(const char* history, const char* out_path) {
  enum { MAX_DEPTH = 64 };
  NodeId stack_id[MAX_DEPTH];
  uint32_t stack_next[MAX_DEPTH];
  int depth = 0;
  int32_t rc;
  FILE* out;
  rc = init(history, (uint32_t)strlen(history));
  if (rc != 0) return fail("init of the written history", rc);
  out = fopen(out_path, "wb");
  if (out == NULL) return fail("cannot write the dump", 0);
  memset(&category, 0, sizeof category);
  get_root_info(&category);
  stack_id[0] = category.id;
  category.id = 0;
  fprintf(out, "0 category ");
  put_bytes(out, &category, sizeof category);
  stack_next[0] = 0;
  while (depth >= 0) {
    NodeId parent = stack_id[depth];
    uint32_t index = stack_next[depth]++;
    NodeId child;
    memset(&category, 0, sizeof category);
    if (get_category_info(parent, index, &category) == 0 && category.id != 0) {
      child = category.id;
      category.id = 0;
      fprintf(out, "%d category ", depth + 1);
      put_bytes(out, &category, sizeof category);
      if (depth + 1 == MAX_DEPTH) return fail("the tree is deeper than the dump goes", depth);
      ++depth;
      stack_id[depth] = child;
      stack_next[depth] = 0;
      continue;
    }
    /* The categories are done: the items, then back up. */
    for (index = 0;; ++index) {
      memset(&item, 0, sizeof item);
      if (get_item_info(parent, index, &item) != 0 || item.id == 0) break;
      item.id = 0;
      fprintf(out, "%d item ", depth + 1);
      put_bytes(out, &item, sizeof item);
    }
    --depth;
  }
  uninit();
  return fclose(out) == 0 ? 0 : fail("cannot write the dump", 0);
}

static int resave_history(const char* history) {
  NodeId root;
  int32_t rc = init(history, (uint32_t)strlen(history));
  if (rc != 0) return fail("init of the written history", rc);
  root = (NodeId)get_root_info(NULL);
  memset(&category, 0, sizeof category);
  rc = add_category_to_category(root, &category);
  if (rc != 0) return fail("add_category_to_category", rc);
  rc = delete_category(category.id);
  if (rc != 0) return fail("delete_category", rc);
  rc = flush_to_disk();
  uninit();
  return rc == 0 ? 0 : fail("flush_to_disk", rc);
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "write") == 0) return write_history(argv[2]);
  if (argc == 4 && strcmp(argv[1], "dump") == 0) return dump_history(argv[2], argv[3]);
  if (argc == 3 && strcmp(argv[1], "resave") == 0) return resave_history(argv[2]);
  fprintf(stderr, "usage: %s write|resave HISTORY, or dump HISTORY OUT\n", argv[0]);
  return 2;
}
