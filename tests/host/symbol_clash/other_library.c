/*
 * Another library of a host that happens to export some of this library's
 * names (init, uninit, flush_to_disk) beside a name of its own, with a
 * version node of its own as shared libraries on Linux have. Its init
 * gives OTHER_INIT_RESULT, which this library's never does.
 */
#include <stdint.h>

#define OTHER_INIT_RESULT 4242
#define OTHER_API __attribute__((visibility("default")))

OTHER_API int32_t init(const char* path, uint32_t length) {
  (void)path;
  (void)length;
  return OTHER_INIT_RESULT;
}

OTHER_API void uninit(void) {}

OTHER_API int32_t flush_to_disk(void) { return OTHER_INIT_RESULT; }

OTHER_API const char* other_library_name(void) { return "other"; }
