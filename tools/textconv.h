// Text conversion and console text for taskhist: the only part of the tool
// that differs between operating systems. Exactly one implementation file
// is compiled: textconv_posix.cpp (iconv) or textconv_windows.cpp
// (MultiByteToWideChar / WideCharToMultiByte with code page 936 named
// explicitly, never the process code page).
//
// The two platforms do not agree on every byte range of code page 936
// (glibc's GBK rejects the user-defined areas that Windows maps), so callers
// never assume that a conversion succeeds: a failure is reported, nothing is
// replaced or dropped, and the caller decides how to show the bytes.
#ifndef TASKHIST_TEXTCONV_H
#define TASKHIST_TEXTCONV_H

#include <string>
#include <string_view>
#include <vector>

namespace taskhist {

// Converts GBK (code page 936) bytes to UTF-8. On success writes the whole
// text to *utf8 and returns true; when any byte sequence cannot be decoded
// returns false and leaves *utf8 unspecified. An empty input succeeds.
bool gbk_to_utf8(std::string_view gbk, std::string* utf8);

// Converts UTF-8 text to GBK (code page 936). Returns false when the input
// is not valid UTF-8 or holds a character that code page 936 lacks (no
// best-fit or default character is ever substituted).
bool utf8_to_gbk(std::string_view utf8, std::string* gbk);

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
