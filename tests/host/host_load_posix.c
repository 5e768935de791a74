/* Loading the library as a Linux host does: dlopen and dlsym. */
#include <dlfcn.h>

#include "host_exports.h"

/* Shared by the functions below: host_open sets it, host_find looks names up in it, and
   host_unload closes it and resets it, so a second unload does nothing. */
static void* g_library;

int host_open(const char* file) {
  /* RTLD_NOW resolves undefined symbols here, so a missing dependency fails the load and not a
     later call. */
  g_library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (g_library != NULL) return 0;
  fprintf(stderr, "cannot load %s: %s\n", file, dlerror());
  return -1;
}

void* host_find(const char* name) { return dlsym(g_library, name); }

void host_platform_checks(const HostExports* x, const char* history) {
  /* Internal functions of the library stay hidden. */
  const char* internal[] = {"_ZN2th10the_storeEv", "_ZN2th9mem_allocEm", "_ZN2th9mem_allocEj",
                            "_ZN2th12create_storeEPPNS_5StoreE"};
  size_t k;
  (void)x;
  (void)history;
  for (k = 0; k < sizeof internal / sizeof internal[0]; ++k) {
    /* The two mem_alloc names differ in how size_t is mangled, m or j, which covers 64-bit and
       32-bit builds. */
    if (host_find(internal[k]) != NULL) {
      fprintf(stderr, "internal symbol %s is exported\n", internal[k]);
      ++host_failures;
    }
  }
}

void host_unload(void) {
  if (g_library != NULL) dlclose(g_library);
  g_library = NULL;
}
