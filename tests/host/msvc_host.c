/*
 * A host as a Visual Studio project builds it: compiled by clang for
 * i686-pc-windows-msvc (or x86_64-pc-windows-msvc) and linked by lld-link
 * (with /SAFESEH in 32 bits) against taskhistory.lib, the import library
 * that ships for MSVC. It needs no C
 * runtime (none of Microsoft's is at hand here): it is freestanding, its
 * records are static (no memset, no stack probe) and it reaches the
 * console through three kernel32 functions. It calls every one of the
 * twenty exports through the import library, runs a short session on the
 * history file named by MSVC_HOST_FILE in the working folder, prints one
 * line per failed check and a last line with the counts, and exits with
 * the number of failures.
 */
#include "taskhistory.h"

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);

#define MSVC_HOST_FILE "msvc_host.hist"

static unsigned checks, failures;

static unsigned text_length(const char* s) {
  unsigned n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

static void print(const char* s) {
  unsigned long written = 0;
  WriteFile(GetStdHandle((unsigned long)-11), s, text_length(s), &written, 0);
}

static void print_number(unsigned n) {
  char digits[12];
  int at = 11;
  digits[at] = '\0';
  do {
    digits[--at] = (char)('0' + n % 10);
    n /= 10;
  } while (n != 0);
  print(digits + at);
}

static void check(int ok, const char* what) {
  ++checks;
  if (ok) return;
  ++failures;
  print("check failed: ");
  print(what);
  print("\n");
}
#define CHECK(cond) check((cond) != 0, #cond)

static void set_text(uint32_t* len, uint8_t* bytes, const char* text) {
  *len = text_length(text);
  for (uint32_t i = 0; i < *len; ++i) bytes[i] = (uint8_t)text[i];
}

static int same_text(uint32_t len, const uint8_t* bytes, const char* text) {
  if (len != text_length(text)) return 0;
  for (uint32_t i = 0; i < len; ++i) {
    if (bytes[i] != (uint8_t)text[i]) return 0;
  }
  return 1;
}

static CategoryInfo root, category, read_category;
static ItemInfo item, read_item;

/* Adds a category "msvc" with one item below the root and saves. */
static void first_session(void) {
  uint32_t major = 0, minor = 0, build = 0;
  get_version(&major, &minor, &build);
  CHECK(major == 2 && minor == 5 && build == 148);
  CHECK(init(MSVC_HOST_FILE, text_length(MSVC_HOST_FILE)) == -4);
  CHECK(get_root_info(&root) == 0 && root.id != 0);
  set_text(&category.name_len, category.name, "msvc");
  set_text(&category.key_len, category.key, "msvc");
  CHECK(add_category_to_category(root.id, &category) == 0 && category.uid_len == 20);
  set_text(&item.text1_len, item.text1, "http://example.com/a.zip");
  item.value1 = 4096;
  CHECK(add_item_to_category(category.id, &item) == 0);
  CHECK(verify_data(0, 1, &item, sizeof item) == 0);
  CHECK(verify_data(0, 0, &category, 1000) == -1);
  CHECK(flush_to_disk() == 0);
  uninit();
}

/* Reads the history back and uses the rest of the exports on it. */
static void second_session(void) {
  CHECK(init(MSVC_HOST_FILE, text_length(MSVC_HOST_FILE)) == 0);
  CHECK(get_root_info(&root) == 0);
  /* The default tree's three categories come first. */
  CHECK(get_category_info(root.id, 3, &read_category) == 0);
  CHECK(same_text(read_category.key_len, read_category.key, "msvc"));
  CHECK(read_category.item_count == 1);
  CHECK(get_item_info(read_category.id, 0, &read_item) == 0);
  CHECK(same_text(read_item.text1_len, read_item.text1, "http://example.com/a.zip"));
  CHECK(read_item.value1 == 4096);
  CHECK(get_parent_id(read_item.id) == read_category.id);
  CHECK(verify_data(1, 1, 0, read_item.id) == 0);
  read_item.value1 = 8192;
  CHECK(update_item_info(&read_item) == 0);
  read_category.flag = 7;
  CHECK(update_category_info(&read_category) == 0);
  CHECK(adjust_sub_order(1, read_category.id, &read_item.id, 1) == 0);
  CHECK(move_item(root.id, read_item.id) == 0);
  CHECK(get_parent_id(read_item.id) == root.id);
  CHECK(move_category(root.id, read_category.id) == 0);
  CHECK(delete_item(read_item.id) == 0);
  CHECK(delete_category(read_category.id) == 0);
  CHECK(create_default_content() == 0);
  delete_content(root.id);
  CHECK(get_category_info(root.id, 0, 0) == 0);
  uninit();
}

int msvc_host_start(void) {
  first_session();
  second_session();
  print("msvc host: ");
  print_number(checks);
  print(" checks, ");
  print_number(failures);
  print(" failed\n");
  ExitProcess(failures);
}
