// Text conversion and console text for taskhist: the only part of the tool
// that differs between operating systems. Exactly one implementation file
// is compiled: textconv_posix.cpp (iconv) or textconv_windows.cpp
// (MultiByteToWideChar / WideCharToMultiByte with code page 936 named
// explicitly, never the process code page).
//
// Both implementations convert exactly the same way: the user-defined
// areas of code page 936 (such as A140 to A7A0 and F8A1 to FEFE), which
// Windows maps to the Private Use Area (U+E000 to U+F8FF) and glibc does not
// map at all, are undecodable on every system, and no private-use character
// is ever encoded. Everything else decodes to the same text on both (the
// tests compare every byte and every pair with one reference). Callers never
// assume that a conversion succeeds: a failure is reported, nothing is
// replaced or dropped, and the caller decides how to show the bytes.
#ifndef TASKHIST_TEXTCONV_H
#define TASKHIST_TEXTCONV_H

#include <string>
#include <string_view>
#include <vector>

namespace taskhist {

// Converts GBK (code page 936) bytes to UTF-8. On success writes the whole
// text to *utf8 and returns true; when any byte sequence cannot be decoded
// (or decodes to a private-use character) returns false and leaves *utf8
// unspecified. An empty input succeeds.
bool gbk_to_utf8(std::string_view gbk, std::string* utf8);

// Converts UTF-8 text to GBK (code page 936). Returns false when the input
// is not valid UTF-8 or holds a character that code page 936 lacks or a
// private-use character (no best-fit or default character is ever
// substituted).
bool utf8_to_gbk(std::string_view utf8, std::string* gbk);

// True when `utf8` holds a character of the Private Use Area (U+E000 to
// U+F8FF), whose UTF-8 forms begin with EE, or with EF and 80 to A3. Both
// implementations refuse such text in either direction.
inline bool holds_private_use(std::string_view utf8) {
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c == 0xEE) return true;
    if (c == 0xEF && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(utf8[i + 1]) <= 0xA3) {
      return true;
    }
  }
  return false;
}

// The command-line arguments as UTF-8 strings, program name first. On
// Windows they are taken from the wide command line, so that text outside
// the process code page survives; elsewhere they are argv as given.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Puts standard output and standard error into binary mode, so that the
// bytes written are the bytes that arrive (no CR before each LF on
// Windows). Does nothing where streams are binary anyway.
void use_binary_stdio();

}  // namespace taskhist

#endif  // TASKHIST_TEXTCONV_H
