/*
 * Holds a file as a virus scanner or a backup client does for a moment:
 * open for reading, sharing reading only, so that no other process may
 * write, replace or remove it meanwhile (or sharing nothing, or sharing
 * everything, as SHARE says: "r", "none" or "rwd"; "r" when left out).
 * Usage:
 *   th_file_holder FILE HELD RELEASE [SHARE]
 * Opens FILE, then makes the file HELD (the sign that the hold is on),
 * waits until the file RELEASE exists, closes FILE and exits 0. Exits 2 on
 * wrong arguments, 3 when FILE cannot be opened, 4 when HELD cannot be made.
 */
#include <windows.h>

int main(int argc, char** argv) {
  HANDLE file;
  HANDLE held;
  DWORD share = FILE_SHARE_READ;
  if (argc != 4 && argc != 5) return 2;
  if (argc == 5 && lstrcmpA(argv[4], "none") == 0) share = 0;
  if (argc == 5 && lstrcmpA(argv[4], "rwd") == 0) {
    share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  }
  file = CreateFileA(argv[1], GENERIC_READ, share, NULL, OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return 3;
  held = CreateFileA(argv[2], GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
  if (held == INVALID_HANDLE_VALUE) return 4;
  CloseHandle(held);
  /* The test makes RELEASE when it is ready for the hold to end. */
  while (GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES) Sleep(5);
  CloseHandle(file);
  return 0;
}
