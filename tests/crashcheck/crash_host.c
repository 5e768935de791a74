/*
 * The crash check's host: runs one scripted session of the library over a
 * history and writes what happened to an events file, one line per write(2)
 * so that each line lands in the system call trace right where it
 * happened:
 *
 *   init R H      init returned R and the session holds the tree H
 *   begin N H     flush number N starts; the tree it saves is H
 *   end N R       flush number N returned R
 *
 * (H: the tree's fingerprint, tree_print.h.) Usage:
 *   th_crash_host HISTORY EVENTS STEP...
 * Steps: init, restart (uninit, then init), flush, add:N (N items in the
 * first category), big:N (N items of about 8 KB each), patch (every item
 * of the first category gets a changed counter, the record's size kept;
 * patch:N: N items spread over it),
 * del:N (deletes the first category's last N items), uninit. Exit status 0
 * when every step could be taken (a flush's result is an event, not a
 * failure).
 *
 *   th_crash_host --hold READY
 * calls nothing of the library: makes the file READY, then waits until its
 * standard input ends. Under Wine it keeps a session of the Wine server
 * (and the Wine system processes that the first program starts) up
 * between the traced sessions, so that a trace holds the host's own calls
 * and not the start of Wine's processes (crashcheck.sh --dll).
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
/* The C runtime's descriptors (msvcrt): each write is one WriteFile. */
#include <io.h>
#include <process.h>
#define O_CLOEXEC _O_NOINHERIT
#define EVENTS_MODE (_O_BINARY | _O_WRONLY | _O_CREAT | _O_APPEND)
typedef int write_result;
#else
#include <unistd.h>
#define EVENTS_MODE (O_WRONLY | O_CREAT | O_APPEND)
typedef ssize_t write_result;
#endif

#include "tree_print.h"

static int events = -1;
static const char* history = NULL;
static unsigned flushes = 0;
static unsigned added = 0;

static void event(const char* line) {
  size_t n = strlen(line);
  if (write(events, line, (unsigned)n) != (write_result)n) {
    perror("th_crash_host: events");
    exit(2);
  }
}

static void start(void) {
  char line[96];
  int32_t r = init(history, (uint32_t)strlen(history));
  TreePrint p = tree_print();
  snprintf(line, sizeof line, "init %d %016llx\n", (int)r, (unsigned long long)p.hash);
  event(line);
}

static NodeId first_category(void) {
  return get_category_info((NodeId)get_root_info(NULL), 0, NULL);
}

static int add_items(unsigned count, size_t text3_bytes) {
  static ItemInfo item;
  NodeId parent = first_category();
  if (parent == 0) return 0;
  for (unsigned i = 0; i < count; ++i) {
    memset(&item, 0, sizeof item);
    ++added;
    item.text1_len =
        (uint32_t)snprintf((char*)item.text1, sizeof item.text1,
                           "https://example.org/task-%u-%u.bin", (unsigned)getpid(), added);
    item.text3_len = (uint32_t)text3_bytes;
    for (size_t k = 0; k < text3_bytes; ++k) item.text3[k] = (uint8_t)('a' + (k + added) % 26);
    item.block1[0] = added;
    if (add_item_to_category(parent, &item) != 0) return 0;
  }
  return 1;
}

/* Changes a counter of `count` items spread over the first category (0:
 * of every item). */
static int patch_items(unsigned count) {
  static ItemInfo item;
  NodeId parent = first_category();
  uint32_t n = 0;
  while (get_item_info(parent, n, NULL) != 0) ++n;
  uint32_t step = count == 0 || count >= n ? 1 : n / count;
  for (uint32_t i = 0; i < n; i += step) {
    get_item_info(parent, i, &item);
    item.block1[1] += 1; /* a counter: the packed size stays */
    if (update_item_info(&item) != 0) return 0;
  }
  return 1;
}

static int delete_items(unsigned count) {
  NodeId parent = first_category();
  uint32_t n = 0;
  while (get_item_info(parent, n, NULL) != 0) ++n;
  for (unsigned i = 0; i < count && n > 0; ++i) {
    if (delete_item(get_item_info(parent, --n, NULL)) != 0) return 0;
  }
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: th_crash_host HISTORY EVENTS STEP...\n");
    return 2;
  }
  if (strcmp(argv[1], "--hold") == 0) {
    FILE* ready = fopen(argv[2], "w");
    if (ready == NULL || fclose(ready) != 0) {
      perror("th_crash_host: --hold");
      return 2;
    }
    while (getchar() != EOF) {
    }
    return 0;
  }
  history = argv[1];
  events = open(argv[2], EVENTS_MODE | O_CLOEXEC, 0666);
  if (events < 0) {
    perror("th_crash_host: events");
    return 2;
  }
  for (int a = 3; a < argc; ++a) {
    const char* s = argv[a];
    int ok = 1;
    if (strcmp(s, "init") == 0) {
      start();
    } else if (strcmp(s, "restart") == 0) {
      uninit();
      start();
    } else if (strcmp(s, "uninit") == 0) {
      uninit();
    } else if (strcmp(s, "flush") == 0) {
      char line[96];
      unsigned n = ++flushes;
      TreePrint p = tree_print();
      snprintf(line, sizeof line, "begin %u %016llx\n", n, (unsigned long long)p.hash);
      event(line);
      int32_t r = flush_to_disk();
      snprintf(line, sizeof line, "end %u %d\n", n, (int)r);
      event(line);
    } else if (strncmp(s, "add:", 4) == 0) {
      ok = add_items((unsigned)atoi(s + 4), 40);
    } else if (strncmp(s, "big:", 4) == 0) {
      ok = add_items((unsigned)atoi(s + 4), 8000);
    } else if (strcmp(s, "patch") == 0) {
      ok = patch_items(0);
    } else if (strncmp(s, "patch:", 6) == 0) {
      ok = patch_items((unsigned)atoi(s + 6));
    } else if (strncmp(s, "del:", 4) == 0) {
      ok = delete_items((unsigned)atoi(s + 4));
    } else {
      fprintf(stderr, "th_crash_host: unknown step %s\n", s);
      return 2;
    }
    if (!ok) {
      fprintf(stderr, "th_crash_host: step %s failed\n", s);
      return 1;
    }
  }
  uninit();
  close(events);
  return 0;
}
