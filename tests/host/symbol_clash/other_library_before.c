/*
 * The other library as it was when the host was linked: only its own
 * name, none of this library's. A later version of it (other_library.c,
 * the same soname) adds them, and the host is not linked again.
 */
__attribute__((visibility("default"))) const char* other_library_name(void) { return "other"; }
