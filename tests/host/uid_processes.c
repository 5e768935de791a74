/*
 * th_uid_processes: record ids of processes that run at the same moment.
 * Four processes wait at a barrier that opens for all of them at once,
 * then each starts a session (init) and adds 1,000 items; no two items of
 * all of them may have the same uid. Two rounds:
 *
 *   shared  all four load one history saved before (init gives 0);
 *   new     each starts on a history of its own that does not exist yet
 *           (init gives -4).
 *
 * The processes are forked on POSIX and started by CreateProcess on
 * Windows (the barrier: a pipe closed at once for all; a semaphore and an
 * event). Everything happens in the current folder:
 *
 *   th_uid_processes                      the test
 *   th_uid_processes child <mode> <k>     one process of it (Windows)
 *
 * Exit status 0 when no uid is shared and each id is 20 digits; the
 * output gives the ids shared by each pair of processes.
 *
 * A process draws the first four of an id's five counting digits at init,
 * so two of four processes meet one round in about 1,700 (6 pairs, one
 * chance in 10,000 each); ids of processes that drew different ones never
 * meet, however many they make.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "taskhistory.h"

#define PROCESSES 4
#define ITEMS 1000
#define UID_LEN 20

static const char kShared[] = "uid_shared.hist";

static void history_name(char mode, int k, char* out, size_t n) {
  if (mode == 'n')
    snprintf(out, n, "uid_new_%d.hist", k);
  else
    snprintf(out, n, "%s", kShared);
}

static void ids_name(int k, char* out, size_t n) { snprintf(out, n, "uid_ids.%d", k); }

/* One process of a round, after the barrier. mode 'm' saves the shared
 * history; 's' and 'n' start a session (on the shared history, on a new
 * one) and write the uids of ITEMS new items to uid_ids.<k>, one after
 * the other, UID_LEN bytes each. Returns the process's exit status. */
static int child(char mode, int k) {
  char history[64];
  history_name(mode, k, history, sizeof history);
  const int32_t expected = mode == 's' ? 0 : -4;
  const int32_t got = init(history, (uint32_t)strlen(history));
  if (got != expected) {
    fprintf(stderr, "process %d: init(%s) gave %d, not %d\n", k, history, (int)got, (int)expected);
    return 2;
  }
  if (mode == 'm') {
    const int32_t flushed = flush_to_disk();
    uninit();
    if (flushed != 0) fprintf(stderr, "the shared history: flush gave %d\n", (int)flushed);
    return flushed == 0 ? 0 : 2;
  }
  const NodeId root = (NodeId)get_root_info(NULL);
  const NodeId category = get_category_info(root, 0, NULL);
  static uint8_t uids[ITEMS][UID_LEN];
  static ItemInfo item;
  for (int i = 0; i < ITEMS; ++i) {
    memset(&item, 0, sizeof item);
    item.value1 = (uint32_t)i;
    if (add_item_to_category(category, &item) != 0 || item.uid_len != UID_LEN) {
      fprintf(stderr, "process %d: add %d failed\n", k, i);
      return 2;
    }
    memcpy(uids[i], item.uid, UID_LEN);
  }
  uninit();
  char name[32];
  ids_name(k, name, sizeof name);
  FILE* f = fopen(name, "wb");
  const int ok = f != NULL && fwrite(uids, sizeof uids, 1, f) == 1;
  if (f != NULL && fclose(f) != 0) return 2;
  return ok ? 0 : 2;
}

/* Runs `n` processes of `mode`, all released at one moment once all are
 * waiting; true when every one exited with 0. */
#ifdef _WIN32
static int run_processes(char mode, int n) {
  char exe[MAX_PATH];
  if (GetModuleFileNameA(NULL, exe, sizeof exe) == 0) return 0;
  char ready_name[64];
  char go_name[64];
  snprintf(ready_name, sizeof ready_name, "th_uid_ready_%lu", (unsigned long)GetCurrentProcessId());
  snprintf(go_name, sizeof go_name, "th_uid_go_%lu", (unsigned long)GetCurrentProcessId());
  HANDLE ready = CreateSemaphoreA(NULL, 0, n, ready_name);
  HANDLE go = CreateEventA(NULL, TRUE, FALSE, go_name);
  if (ready == NULL || go == NULL) return 0;
  HANDLE processes[PROCESSES];
  int started = 0;
  for (int k = 0; k < n; ++k) {
    char command[MAX_PATH + 64];
    snprintf(command, sizeof command, "\"%s\" child %c %d %s %s", exe, mode, k, ready_name,
             go_name);
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    if (!CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) break;
    CloseHandle(pi.hThread);
    processes[started++] = pi.hProcess;
  }
  int all_waiting = started == n;
  for (int k = 0; k < started && all_waiting; ++k)
    all_waiting = WaitForSingleObject(ready, INFINITE) == WAIT_OBJECT_0;
  SetEvent(go);
  int ok = all_waiting;
  for (int k = 0; k < started; ++k) {
    DWORD status = 1;
    WaitForSingleObject(processes[k], INFINITE);
    if (!GetExitCodeProcess(processes[k], &status) || status != 0) ok = 0;
    CloseHandle(processes[k]);
  }
  CloseHandle(ready);
  CloseHandle(go);
  return ok;
}

/* A child: tells the parent it waits, waits for the barrier, runs. */
static int child_main(char mode, int k, const char* ready_name, const char* go_name) {
  HANDLE ready = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, ready_name);
  HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, go_name);
  if (ready == NULL || go == NULL) return 3;
  ReleaseSemaphore(ready, 1, NULL);
  if (WaitForSingleObject(go, INFINITE) != WAIT_OBJECT_0) return 3;
  return child(mode, k);
}
#else
static int run_processes(char mode, int n) {
  int ready[2];
  int go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) return 0;
  pid_t pids[PROCESSES];
  int started = 0;
  for (int k = 0; k < n; ++k) {
    const pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
      close(ready[0]);
      close(go[1]);
      char c = 'r';
      if (write(ready[1], &c, 1) != 1) _exit(3);
      /* The parent closes its end of `go` once all are waiting: every
       * child's read then ends at once. */
      if (read(go[0], &c, 1) != 0) _exit(3);
      _exit(child(mode, k));
    }
    pids[started++] = pid;
  }
  close(ready[1]);
  close(go[0]);
  int waiting = 0;
  char c;
  while (waiting < started && read(ready[0], &c, 1) == 1) ++waiting;
  close(go[1]);
  close(ready[0]);
  int ok = started == n && waiting == n;
  for (int k = 0; k < started; ++k) {
    int status = 0;
    if (waitpid(pids[k], &status, 0) != pids[k] || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      ok = 0;
  }
  return ok;
}
#endif

static int compare_ids(const void* a, const void* b) { return memcmp(a, b, UID_LEN); }

/* Reads the ids of every process: true when each wrote ITEMS ids of 20
 * digits. ids[k * ITEMS + i] is id i of process k. */
static int read_ids(uint8_t (*ids)[UID_LEN]) {
  for (int k = 0; k < PROCESSES; ++k) {
    char name[32];
    ids_name(k, name, sizeof name);
    FILE* f = fopen(name, "rb");
    const int ok = f != NULL && fread(ids[k * ITEMS], UID_LEN, ITEMS, f) == ITEMS;
    if (f != NULL) fclose(f);
    if (!ok) {
      fprintf(stderr, "%s: not %d ids\n", name, ITEMS);
      return 0;
    }
    for (int i = 0; i < ITEMS; ++i) {
      for (int d = 0; d < UID_LEN; ++d) {
        if (ids[k * ITEMS + i][d] < '0' || ids[k * ITEMS + i][d] > '9') {
          fprintf(stderr, "process %d: id %d is not 20 digits\n", k, i);
          return 0;
        }
      }
    }
  }
  return 1;
}

/* The ids that processes a and b both made. */
static int shared_by(uint8_t (*ids)[UID_LEN], int a, int b) {
  static uint8_t sorted[ITEMS][UID_LEN];
  memcpy(sorted, ids[b * ITEMS], sizeof sorted);
  qsort(sorted, ITEMS, UID_LEN, compare_ids);
  int shared = 0;
  for (int i = 0; i < ITEMS; ++i)
    if (bsearch(ids[a * ITEMS + i], sorted, ITEMS, UID_LEN, compare_ids) != NULL) ++shared;
  return shared;
}

static void remove_files(void) {
  char name[32];
  remove(kShared);
  for (int k = 0; k < PROCESSES; ++k) {
    history_name('n', k, name, sizeof name);
    remove(name);
    strcat(name, ".bak");
    remove(name);
    ids_name(k, name, sizeof name);
    remove(name);
  }
  snprintf(name, sizeof name, "%s.bak", kShared);
  remove(name);
  snprintf(name, sizeof name, "%s.lock", kShared);
  remove(name);
}

/* One round: `mode` 's' (the shared history) or 'n' (new histories).
 * True when no id is shared. */
static int round_of(char mode) {
  static uint8_t ids[PROCESSES * ITEMS][UID_LEN];
  const char* what = mode == 's' ? "one history saved before" : "new histories";
  remove_files();
  if (mode == 's' && !run_processes('m', 1)) {
    fprintf(stderr, "%s: saving it failed\n", what);
    return 0;
  }
  if (!run_processes(mode, PROCESSES)) {
    fprintf(stderr, "%s: a process failed\n", what);
    return 0;
  }
  if (!read_ids(ids)) return 0;
  int ok = 1;
  for (int a = 0; a < PROCESSES; ++a) {
    for (int b = a + 1; b < PROCESSES; ++b) {
      const int shared = shared_by(ids, a, b);
      printf("%s: processes %d and %d share %d of %d ids\n", what, a, b, shared, ITEMS);
      if (shared != 0) ok = 0;
    }
  }
  /* All of them at once: no id twice, within one process either. */
  qsort(ids, PROCESSES * ITEMS, UID_LEN, compare_ids);
  for (int i = 1; i < PROCESSES * ITEMS; ++i)
    if (memcmp(ids[i - 1], ids[i], UID_LEN) == 0) ok = 0;
  printf("%s: %s\n", what, ok ? "no id shared" : "ids shared");
  remove_files();
  return ok;
}

int main(int argc, char** argv) {
#ifdef _WIN32
  if (argc == 6 && strcmp(argv[1], "child") == 0)
    return child_main(argv[2][0], atoi(argv[3]), argv[4], argv[5]);
#endif
  if (argc != 1) {
    fprintf(stderr, "usage: th_uid_processes (in the folder to work in)\n");
    return 2;
  }
  (void)argv;
  const int shared = round_of('s');
  const int fresh = round_of('n');
  return shared && fresh ? 0 : 1;
}
