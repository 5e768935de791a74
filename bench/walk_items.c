/* th_walk_items: the C side of the Python module's walk benchmark
 * (scripts/bench_python.sh). Makes a history of N items in "downloading",
 * or walks every item of it with get_item_info and prints the median time
 * of the runs, the walk that bench/walk_items.py makes through the module:
 * each item's id, value1 and the length of text1.
 *
 *   th_walk_items make N FILE
 *   th_walk_items walk RUNS FILE
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "taskhistory.h"

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static ItemInfo item;

static NodeId downloading(void) { return get_category_info((NodeId)get_root_info(NULL), 0, NULL); }

static int make(long n, const char* path) {
  if (init(path, (uint32_t)strlen(path)) != -4) {
    fprintf(stderr, "th_walk_items: %s exists already\n", path);
    return 1;
  }
  NodeId parent = downloading();
  for (long i = 0; i < n; ++i) {
    memset(&item, 0, sizeof item);
    item.text1_len = (uint32_t)snprintf((char*)item.text1, sizeof item.text1,
                                        "https://example.org/files/%ld/setup.exe", i);
    item.value1 = (uint32_t)i;
    if (add_item_to_category(parent, &item) != 0) return 1;
  }
  int32_t saved = flush_to_disk();
  uninit();
  return saved == 0 ? 0 : 1;
}

static int walk(int runs, const char* path) {
  double ms[99];
  uint64_t sum = 0, count = 0;
  if (init(path, (uint32_t)strlen(path)) != 0) return 1;
  NodeId parent = downloading();
  for (int r = 0; r < runs; ++r) {
    double start = now_ms();
    sum = count = 0;
    for (uint32_t i = 0;; ++i) {
      item.id = 0;
      get_item_info(parent, i, &item);
      if (item.id == 0) break;
      sum += item.id + item.value1 + item.text1_len;
      ++count;
    }
    ms[r] = now_ms() - start;
  }
  uninit();
  qsort(ms, (size_t)runs, sizeof ms[0], by_value);
  printf("C walk: %llu items in %.1f ms (median of %d; check %llu)\n", (unsigned long long)count,
         ms[runs / 2], runs, (unsigned long long)sum);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "make") == 0) return make(atol(argv[2]), argv[3]);
  int runs = argc == 4 ? atoi(argv[2]) : 0;
  if (argc == 4 && strcmp(argv[1], "walk") == 0 && runs >= 1 && runs <= 99)
    return walk(runs, argv[3]);
  fprintf(stderr, "usage: th_walk_items make N FILE | walk RUNS FILE\n");
  return 2;
}
