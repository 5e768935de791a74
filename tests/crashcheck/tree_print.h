/*
 * The fingerprint of the tree a session holds, as the crash check's host
 * and loader both compute it through the exports: a 64-bit FNV-1a hash over
 * every category and item in pre-order (items before sub-categories), each
 * record in its fixed form with the session's node id left out, and each
 * category's two child counts, which fix the shape. The root's own record
 * is left out: asking for it builds one on first demand, and a loader must
 * not change the tree it looks at. No recursion: an explicit stack of
 * (category, next child) pairs.
 */
#ifndef TASKHISTORY_TESTS_CRASHCHECK_TREE_PRINT_H
#define TASKHISTORY_TESTS_CRASHCHECK_TREE_PRINT_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "taskhistory.h"

typedef struct TreePrint {
  uint64_t hash;
  uint32_t categories;
  uint32_t items;
} TreePrint;

static void tree_print_bytes(TreePrint* p, const void* data, size_t n) {
  const unsigned char* b = (const unsigned char*)data;
  for (size_t i = 0; i < n; ++i) {
    p->hash ^= b[i];
    p->hash *= 0x100000001b3ull;
  }
}

/* The fingerprint of the tree of the current session; hash 0 when there
 * is no store or memory for the walk runs out. */
static TreePrint tree_print(void) {
  static CategoryInfo cat;
  static ItemInfo item;
  TreePrint p = {0xcbf29ce484222325ull, 0, 0};
  NodeId root = (NodeId)get_root_info(NULL);
  if (root == 0) {
    p.hash = 0;
    return p;
  }
  size_t cap = 64, depth = 0;
  NodeId* stack = (NodeId*)malloc(cap * sizeof(NodeId));
  uint32_t* next = (uint32_t*)malloc(cap * sizeof(uint32_t));
  if (stack == NULL || next == NULL) {
    free(stack);
    free(next);
    p.hash = 0;
    return p;
  }
  stack[0] = root;
  next[0] = 0;
  depth = 1;
  /* The root's items first, then its categories, as for every category. */
  for (uint32_t i = 0;; ++i) {
    memset(&item, 0, sizeof item);
    if (get_item_info(root, i, NULL) == 0) break;
    get_item_info(root, i, &item);
    item.id = 0;
    tree_print_bytes(&p, "I", 1);
    tree_print_bytes(&p, &item, sizeof item);
    ++p.items;
  }
  while (depth > 0) {
    NodeId parent = stack[depth - 1];
    uint32_t index = next[depth - 1]++;
    NodeId child = get_category_info(parent, index, NULL);
    if (child == 0) {
      tree_print_bytes(&p, "U", 1); /* the end of a category's children */
      --depth;
      continue;
    }
    memset(&cat, 0, sizeof cat);
    get_category_info(parent, index, &cat);
    cat.id = 0;
    tree_print_bytes(&p, "C", 1);
    tree_print_bytes(&p, &cat, sizeof cat);
    ++p.categories;
    for (uint32_t i = 0;; ++i) {
      if (get_item_info(child, i, NULL) == 0) break;
      memset(&item, 0, sizeof item);
      get_item_info(child, i, &item);
      item.id = 0;
      tree_print_bytes(&p, "I", 1);
      tree_print_bytes(&p, &item, sizeof item);
      ++p.items;
    }
    if (depth == cap) {
      cap *= 2;
      NodeId* s = (NodeId*)realloc(stack, cap * sizeof(NodeId));
      if (s != NULL) stack = s;
      uint32_t* n = (uint32_t*)realloc(next, cap * sizeof(uint32_t));
      if (n != NULL) next = n;
      if (s == NULL || n == NULL) {
        free(stack);
        free(next);
        p.hash = 0;
        return p;
      }
    }
    stack[depth] = child;
    next[depth] = 0;
    ++depth;
  }
  free(stack);
  free(next);
  return p;
}

#endif /* TASKHISTORY_TESTS_CRASHCHECK_TREE_PRINT_H */
