/*
 * Loading the library as a Windows host does (LoadLibrary, GetProcAddress
 * by the plain names), and the checks only Windows allows: the DLL's
 * version resource, and, in the 32-bit build, that every export removes
 * its own arguments from the stack (stdcall). A caller that trusts the
 * declared convention would not notice a wrong one until its stack was
 * off; so every export is called here through a small thunk that pushes
 * the arguments itself and compares the stack pointer after the call with
 * the one before. x86_64 has one calling convention, which the typed
 * calls of host_main.c already use.
 */
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "host_exports.h"

static HMODULE g_library;

int host_open(const char* file) {
  g_library = LoadLibraryA(file);
  if (g_library != NULL) return 0;
  fprintf(stderr, "cannot load %s: error %lu\n", file, (unsigned long)GetLastError());
  return -1;
}

void* host_find(const char* name) {
  FARPROC proc = GetProcAddress(g_library, name);
  void* p = NULL;
  memcpy(&p, &proc, sizeof p);
  return p;
}

void host_unload(void) {
  if (g_library != NULL) FreeLibrary(g_library);
  g_library = NULL;
}

/* ---- Version resource ------------------------------------------------- */

static void check_version_resource(void) {
  char path[MAX_PATH];
  DWORD ignored = 0, size;
  void* data;
  VS_FIXEDFILEINFO* info = NULL;
  UINT len = 0;
  HOST_CHECK(GetModuleFileNameA(g_library, path, sizeof path) > 0);
  size = GetFileVersionInfoSizeA(path, &ignored);
  HOST_CHECK(size > 0);
  if (size == 0) return;
  data = malloc(size);
  HOST_CHECK(data != NULL && GetFileVersionInfoA(path, 0, size, data));
  if (data != NULL && VerQueryValueA(data, "\\", (void**)&info, &len) && info != NULL) {
    HOST_CHECK(info->dwSignature == 0xFEEF04BDu);
    HOST_CHECK(info->dwFileVersionMS == ((5u << 16) | 2u));
    HOST_CHECK(info->dwFileVersionLS == ((0u << 16) | 148u));
    HOST_CHECK(info->dwProductVersionMS == ((5u << 16) | 2u));
    HOST_CHECK(info->dwProductVersionLS == ((0u << 16) | 148u));
  } else {
    HOST_CHECK(!"the version resource has a fixed part");
  }
  free(data);
}

/* ---- Calling convention ----------------------------------------------- */
#if defined(__i386__)

/*
 * int32_t host_call_counted(const void* fn, const uint32_t* args,
 *                           uint32_t n, int32_t* stack_delta)
 * Pushes args[n-1] .. args[0] (so that args[0] is the first argument),
 * calls fn with the stack aligned to 16 bytes at the call, stores in
 * *stack_delta how far the stack pointer after the call stands from where
 * it stood before the pushes (0 when the callee removed its arguments, as
 * stdcall requires; -4n when it left them, as cdecl does), restores the
 * stack and gives fn's eax.
 */
int32_t host_call_counted(const void* fn, const uint32_t* args, uint32_t n, int32_t* stack_delta);
__asm__(
    ".text\n"
    ".globl _host_call_counted\n"
    "_host_call_counted:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  pushl %ebx\n"
    "  movl %esp, %esi\n"       /* to restore afterwards */
    "  movl 16(%ebp), %ecx\n"   /* n */
    "  leal 0(,%ecx,4), %edi\n" /* bytes of arguments */
    "  subl %edi, %esp\n"
    "  andl $-16, %esp\n"
    "  addl %edi, %esp\n"
    "  movl %esp, %edi\n"     /* the stack pointer before the pushes */
    "  movl 12(%ebp), %edx\n" /* args */
    "1:\n"
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "  decl %ecx\n"
    "  pushl (%edx,%ecx,4)\n"
    "  jmp 1b\n"
    "2:\n"
    "  movl 8(%ebp), %edx\n"
    "  call *%edx\n"
    "  movl %esp, %ecx\n"
    "  subl %edi, %ecx\n"
    "  movl %esi, %esp\n"
    "  movl 20(%ebp), %edx\n"
    "  movl %ecx, (%edx)\n"
    "  popl %ebx\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebp\n"
    "  ret\n");

static uint32_t arg_ptr(const void* p) { return (uint32_t)(uintptr_t)p; }

/* Calls the export `name` with n arguments through the thunk and checks
 * that it removed them; gives its result. */
static int32_t call(const char* name, uint32_t n, uint32_t a0, uint32_t a1, uint32_t a2,
                    uint32_t a3) {
  const uint32_t args[4] = {a0, a1, a2, a3};
  int32_t delta = 0x7fffffff;
  const void* fn = host_find(name);
  int32_t rc;
  if (fn == NULL) {
    fprintf(stderr, "export %s is missing\n", name);
    ++host_failures;
    return -99;
  }
  rc = host_call_counted(fn, args, n, &delta);
  if (delta != 0) {
    fprintf(stderr, "%s: the stack pointer moved by %ld bytes\n", name, (long)delta);
    ++host_failures;
  }
  return rc;
}

/* Every export once, with arguments that make it do its work. */
static void check_conventions(const char* history) {
  static CategoryInfo c;
  static ItemInfo i;
  uint32_t major = 0, minor = 0, build = 0;
  NodeId root, cat, item;
  call("get_version", 3, arg_ptr(&major), arg_ptr(&minor), arg_ptr(&build), 0);
  HOST_CHECK(major == 2 && minor == 5 && build == 148);
  HOST_CHECK(call("init", 2, arg_ptr(history), (uint32_t)strlen(history), 0, 0) == 0);
  root = (NodeId)call("get_root_info", 1, 0, 0, 0, 0);
  HOST_CHECK(root != 0);
  HOST_CHECK(call("get_root_info", 1, arg_ptr(&c), 0, 0, 0) == 0);
  HOST_CHECK(call("get_parent_id", 1, root, 0, 0, 0) == 0);
  HOST_CHECK(call("add_category_to_category", 2, root, arg_ptr(&c), 0, 0) == 0);
  cat = c.id;
  HOST_CHECK(call("add_item_to_category", 2, cat, arg_ptr(&i), 0, 0) == 0);
  item = i.id;
  HOST_CHECK(call("get_category_info", 3, root, 0, arg_ptr(&c), 0) == 0);
  HOST_CHECK(call("get_item_info", 3, cat, 0, arg_ptr(&i), 0) == 0 && i.id == item);
  HOST_CHECK(call("update_category_info", 1, arg_ptr(&c), 0, 0, 0) == 0);
  HOST_CHECK(call("update_item_info", 1, arg_ptr(&i), 0, 0, 0) == 0);
  HOST_CHECK(call("adjust_sub_order", 4, 1, cat, arg_ptr(&item), 1) == 0);
  HOST_CHECK(call("verify_data", 4, 1, 1, 0, item) == 0);
  HOST_CHECK(call("move_item", 2, root, item, 0, 0) == 0);
  HOST_CHECK(call("move_category", 2, cat, item, 0, 0) == 0);
  HOST_CHECK(call("delete_item", 1, item, 0, 0, 0) == 0);
  HOST_CHECK(call("delete_category", 1, cat, 0, 0, 0) == 0);
  call("delete_content", 1, root, 0, 0, 0);
  HOST_CHECK(call("create_default_content", 0, 0, 0, 0, 0) == 0);
  HOST_CHECK(call("flush_to_disk", 0, 0, 0, 0, 0) == 0);
  call("uninit", 0, 0, 0, 0, 0);
}

#endif

void host_platform_checks(const HostExports* x, const char* history) {
  (void)x;
  (void)history;
  check_version_resource();
#if defined(__i386__)
  check_conventions(history);
#endif
}
