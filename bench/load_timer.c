/* th_load_timer: times init() of the shared library (the DLL on Windows)
 * on history files made beforehand, so that the load figures of the
 * benchmark table can be taken on every build, the 32-bit DLL under Wine
 * included. Prints one line per file: its size, the median of the runs in
 * milliseconds and init's result.
 *
 *   th_load_timer RUNS FILE...
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "taskhistory.h"

#ifdef _WIN32
#include <windows.h>
static double now_ms(void) {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return (double)c.QuadPart * 1000.0 / (double)f.QuadPart;
}
#else
#include <time.h>
static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}
#endif

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static long long size_of(const char* path) {
  FILE* f = fopen(path, "rb");
  long long n = -1;
  if (f == NULL) return -1;
  if (fseek(f, 0, SEEK_END) == 0) n = (long long)ftell(f);
  fclose(f);
  return n;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: th_load_timer RUNS FILE...\n");
    return 2;
  }
  const int runs = atoi(argv[1]);
  if (runs < 1 || runs > 99) {
    fprintf(stderr, "th_load_timer: RUNS must be 1 to 99\n");
    return 2;
  }
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    double ms[99];
    int32_t result = 0;
    for (int r = 0; r < runs; ++r) {
      uninit();
      const double t0 = now_ms();
      result = init(argv[i], (uint32_t)strlen(argv[i]) + 1);
      ms[r] = now_ms() - t0;
    }
    uninit();
    qsort(ms, (size_t)runs, sizeof ms[0], by_value);
    printf("%s %lld %.3f %d\n", argv[i], size_of(argv[i]), ms[runs / 2], (int)result);
    if (result != 0) status = 1;
  }
  return status;
}
