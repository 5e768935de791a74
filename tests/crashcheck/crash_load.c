/*
 * The crash check's loader: for every history path read from standard
 * input (one a line) a new process, forked from this one before it ever
 * called the library, runs init over it and prints "R H C I": init's
 * result, the fingerprint of the tree it loaded (tree_print.h) and its
 * numbers of categories and items; "crash S" when the child died of signal
 * S. init only reads, so the files stay as they were.
 */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tree_print.h"

int main(void) {
  char path[4096];
  while (fgets(path, sizeof path, stdin) != NULL) {
    size_t n = strcspn(path, "\n");
    path[n] = '\0';
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
      perror("th_crash_load: fork");
      return 2;
    }
    if (child == 0) {
      int32_t r = init(path, (uint32_t)n);
      TreePrint p = tree_print();
      printf("%d %016llx %u %u\n", (int)r, (unsigned long long)p.hash, p.categories, p.items);
      fflush(stdout);
      _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) {
      perror("th_crash_load: waitpid");
      return 2;
    }
    if (!WIFEXITED(status)) {
      printf("crash %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : -1);
    } else if (WEXITSTATUS(status) != 0) {
      printf("crash exit %d\n", WEXITSTATUS(status));
    }
    fflush(stdout);
  }
  return 0;
}
