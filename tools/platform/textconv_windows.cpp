// Text conversion with the Win32 code page functions. Code page 936 is
// always passed explicitly: the process code page (CP_ACP) of the machine
// the tool runs on plays no part.
#include "platform/textconv.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

#include <shellapi.h>  // after windows.h, which it needs

namespace taskhist {
namespace {

constexpr UINT kGbkCodePage = 936;

// Code page text to UTF-16; false when a sequence is invalid in it.
bool to_wide(UINT code_page, std::string_view in, std::wstring* out) {
  out->clear();
  if (in.empty()) return true;
  int n = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, in.data(),
                              static_cast<int>(in.size()), nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  return MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, in.data(),
                             static_cast<int>(in.size()), &(*out)[0], n) == n;
}

// UTF-16 to UTF-8; false on an unpaired surrogate.
bool wide_to_utf8(const std::wstring& in, std::string* out) {
  out->clear();
  if (in.empty()) return true;
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()),
                              nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()),
                             &(*out)[0], n, nullptr, nullptr) == n;
}

// UTF-16 to code page 936 with no best-fit mapping and no default
// character: false when any character has no exact code.
bool wide_to_gbk(const std::wstring& in, std::string* out) {
  out->clear();
  if (in.empty()) return true;
  BOOL used_default = FALSE;
  int n = WideCharToMultiByte(kGbkCodePage, WC_NO_BEST_FIT_CHARS, in.data(),
                              static_cast<int>(in.size()), nullptr, 0, nullptr, &used_default);
  if (n <= 0 || used_default) return false;
  out->resize(static_cast<size_t>(n));
  n = WideCharToMultiByte(kGbkCodePage, WC_NO_BEST_FIT_CHARS, in.data(),
                          static_cast<int>(in.size()), &(*out)[0], n, nullptr, &used_default);
  return n == static_cast<int>(out->size()) && !used_default;
}

}  // namespace

// Code page 936 maps its user-defined areas to private-use characters,
// which the checks turn away, as glibc does not map them at all.
bool gbk_to_utf8(std::string_view gbk, std::string* utf8) {
  std::wstring wide;
  return to_wide(kGbkCodePage, gbk, &wide) && wide_to_utf8(wide, utf8) && !holds_private_use(*utf8);
}

bool utf8_to_gbk(std::string_view utf8, std::string* gbk) {
  std::wstring wide;
  return !holds_private_use(utf8) && to_wide(CP_UTF8, utf8, &wide) && wide_to_gbk(wide, gbk);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; wide != nullptr && i < n; ++i) {
    std::string arg;
    if (!wide_to_utf8(wide[i], &arg)) break;
    out.push_back(arg);
  }
  if (wide != nullptr) LocalFree(wide);
  if (static_cast<int>(out.size()) != n || n != argc) {
    return std::vector<std::string>(argv, argv + argc);
  }
  return out;
}

void use_binary_stdio() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
}

}  // namespace taskhist
