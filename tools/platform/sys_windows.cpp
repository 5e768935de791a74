// The operating system for taskhist on Windows; see sys.h. Every name the
// tool opens itself is a wide name; the library gets names in the ANSI
// code page (library_path).
#include "platform/sys.h"

#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

namespace taskhist {
namespace {

// Implements sys.h with Win32 and the C runtime, turning UTF-8 names into UTF-16 through wide
// before they reach the system. library_path alone goes to the ANSI code page, through to_ansi,
// which refuses text that does not survive the way there and back. Failure reasons come from errno
// after C runtime calls and from GetLastError after Win32 calls, so they must be read before
// another call replaces them. Console text is also converted by wide and written in chunks.
std::wstring wide(std::string_view utf8) {
  std::wstring out;
  if (utf8.empty()) return out;
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return out;
  out.resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
  return out;
}

// UTF-16 in the ANSI code page, without best-fit or default characters;
// false when a character has no exact code there.
bool to_ansi(const std::wstring& in, std::string* out) {
  out->clear();
  if (in.empty()) return true;
  BOOL used_default = FALSE;
  // This call measures, the next one converts. used_default becomes true when some character has
  // no code in the code page.
  int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, in.data(), static_cast<int>(in.size()),
                              nullptr, 0, nullptr, &used_default);
  if (n <= 0 || used_default) return false;
  out->resize(static_cast<size_t>(n));
  n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, in.data(), static_cast<int>(in.size()),
                          &(*out)[0], n, nullptr, &used_default);
  if (n != static_cast<int>(out->size()) || used_default) return false;
  // The text must come back unchanged (no character may stand for another).
  int back = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, out->data(), n, nullptr, 0);
  // If the way back fails, round stays empty and differs from in, which is not empty here, so the
  // result is false.
  std::wstring round(static_cast<size_t>(back > 0 ? back : 0), L'\0');
  if (back > 0) MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, out->data(), n, &round[0], back);
  return round == in;
}

// Several texts are worded as strerror words them, so a failed move reads like a failed open_file.
std::string error_text(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "No such file or directory";
    case ERROR_ACCESS_DENIED: return "Permission denied";
    case ERROR_SHARING_VIOLATION: return "the file is in use by another program";
    case ERROR_DISK_FULL: return "No space left on device";
    default: return "system error " + std::to_string(code);
  }
}

}  // namespace

PathKind path_kind(const std::string& path) {
  DWORD a = GetFileAttributesW(wide(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return PathKind::kMissing;
  if (a & FILE_ATTRIBUTE_DIRECTORY) return PathKind::kDirectory;
  return (a & FILE_ATTRIBUTE_DEVICE) ? PathKind::kOther : PathKind::kFile;
}

bool may_write(const std::string& path) { return _waccess(wide(path).c_str(), 2) == 0; }

bool output_pipe_closed() {
  // Both sources are read because a failed write may have gone through the C runtime or straight
  // through Win32.
  DWORD e = GetLastError();
  return errno == EPIPE || e == ERROR_NO_DATA || e == ERROR_BROKEN_PIPE ||
         e == ERROR_PIPE_NOT_CONNECTED;
}

std::FILE* open_file(const std::string& path, const char* mode, std::string* why) {
  std::FILE* f = _wfopen(wide(path).c_str(), wide(mode).c_str());
  if (f == nullptr && why != nullptr) *why = std::strerror(errno);
  return f;
}

bool replace_file(const std::string& source, const std::string& target, std::string* why) {
  // Write-through makes the call return after the move has reached the disk. Copying is not
  // allowed by the flags, so a move to another volume fails.
  if (MoveFileExW(wide(source).c_str(), wide(target).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  *why = error_text(GetLastError());
  return false;
}

std::string last_error_text() { return error_text(GetLastError()); }

bool remove_file(const std::string& path) { return DeleteFileW(wide(path).c_str()) != 0; }

bool seek_file(std::FILE* f, uint64_t offset) {
  return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET) == 0;
}

bool file_length(std::FILE* f, uint64_t* length) {
  // _filelengthi64 gives -1 on error, hence the signed type and the test before the cast.
  __int64 n = _filelengthi64(_fileno(f));
  if (n < 0) return false;
  *length = static_cast<uint64_t>(n);
  return true;
}

// fflush first: _commit sees just what has left the stdio buffer.
bool commit_file(std::FILE* f) { return std::fflush(f) == 0 && _commit(_fileno(f)) == 0; }

// Tries the whole path first. Failing that, it splits off the folder and replaces that part alone
// by its short name; the file's name is kept, since the copy's name is built from it.
bool library_path(const std::string& path, std::string* narrow, std::string* why) {
  std::wstring w = wide(path);
  if (to_ansi(w, narrow)) return true;
  size_t cut = w.find_last_of(L"\\/");
  // "D:\a\b.x" gives the folder "D:\a" and the name "b.x". For a separator at position 0 the
  // folder is that separator, not an empty string.
  std::wstring folder = cut == std::wstring::npos ? L"." : w.substr(0, cut == 0 ? 1 : cut);
  std::wstring name = cut == std::wstring::npos ? w : w.substr(cut + 1);
  std::string name_ansi;
  if (!to_ansi(name, &name_ansi)) {
    *why = "its name cannot be written in the ANSI code page (" + std::to_string(GetACP()) +
           "), which the library opens files in; give it a name without such characters";
    return false;
  }
  DWORD n = GetShortPathNameW(folder.c_str(), nullptr, 0);
  std::wstring short_folder(n, L'\0');
  // The measuring call counts the terminator, the filling call does not: a 10-character name gives
  // 11, then 10. Any other pair means the name changed in between or the call failed.
  if (n == 0 || GetShortPathNameW(folder.c_str(), &short_folder[0], n) + 1 != n) {
    *why = "its folder's name cannot be written in the ANSI code page (" +
           std::to_string(GetACP()) + ") and the folder has no short name";
    return false;
  }
  // Drops the terminator, which would otherwise end up in the middle of the joined path.
  short_folder.resize(n - 1);
  std::string folder_ansi;
  if (!to_ansi(short_folder, &folder_ansi)) {
    *why = "its folder's short name cannot be written in the ANSI code page";
    return false;
  }
  // A root such as "D:\" ends in a separator already; "D:\DATA~1" needs one before the name.
  bool separated = folder_ansi.empty() || folder_ansi.back() == '\\' || folder_ansi.back() == '/';
  *narrow = folder_ansi + (separated ? "" : "\\") + name_ansi;
  return true;
}

bool stderr_is_terminal() {
  DWORD mode = 0;
  // GetConsoleMode succeeds on console handles and fails on pipes and files; the mode itself is
  // not used.
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool stdout_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

namespace {

HANDLE handle_of(Stream stream) {
  return GetStdHandle(stream == Stream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

}  // namespace

bool is_console(Stream stream) {
  DWORD mode = 0;
  HANDLE h = handle_of(stream);
  // GetStdHandle gives INVALID_HANDLE_VALUE on failure and null when the process has no such
  // stream.
  return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode) != 0;
}

bool write_console(Stream stream, std::string_view utf8) {
  HANDLE h = handle_of(stream);
  std::wstring w = wide(utf8);
  constexpr size_t kChunk = 8192;
  for (size_t at = 0; at < w.size();) {
    // 10000 units go out as 8192 and 1808. If unit 8192 is the first half of a pair, the chunk
    // shrinks to 8191 and the pair opens the next one.
    size_t n = w.size() - at < kChunk ? w.size() - at : kChunk;
    // A surrogate pair is written whole.
    if (n == kChunk && w[at + n - 1] >= 0xd800 && w[at + n - 1] <= 0xdbff) --n;
    DWORD written = 0;
    if (!WriteConsoleW(h, w.data() + at, static_cast<DWORD>(n), &written, nullptr) ||
        written == 0) {
      return false;
    }
    // Moves on by what was written, which may be less than n. A write of 0 counts as failure
    // above, or the loop would not end.
    at += written;
  }
  return true;
}

// Milliseconds since the system started, so setting the clock does not disturb it; the 64-bit
// count does not wrap after 49.7 days as the 32-bit one does.
double seconds_now() { return static_cast<double>(GetTickCount64()) / 1000.0; }

}  // namespace taskhist
