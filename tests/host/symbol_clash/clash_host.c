/*
 * A host linked against this library and another one (other_library.c)
 * that exports some of the same names. It calls init on a history that
 * does not exist: this library's init builds the default tree and gives
 * -4, the other one's gives 4242. Exit status 0 when this library's init
 * answered.
 */
#include <stdio.h>
#include <string.h>

#include "taskhistory.h"

const char* other_library_name(void);

int main(void) {
  const char* path = "no-such-folder/history.dat";
  int32_t got = init(path, (uint32_t)strlen(path));
  NodeId root = (NodeId)get_root_info(NULL);
  printf("init gave %d, the root is %u (besides the %s library)\n", (int)got, (unsigned)root,
         other_library_name());
  uninit();
  return got == -4 && root != 0 ? 0 : 1;
}
