// What taskhist needs of the operating system besides text conversion:
// file names, the tool's own reading and writing of files, the console
// and the clock. Exactly one implementation file is compiled:
// sys_posix.cpp or sys_windows.cpp.
//
// Every path the tool is given is UTF-8 (utf8_arguments). The tool opens
// files itself with that name (wide names on Windows). The library opens
// the paths it is given in the system's narrow encoding (the ANSI code page
// on Windows, the bytes as they are elsewhere): library_path makes that
// form.
#ifndef TASKHIST_SYS_H
#define TASKHIST_SYS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace taskhist {

enum class PathKind { kMissing, kFile, kDirectory, kOther };

// What `path` names; kMissing also when it cannot be looked at.
PathKind path_kind(const std::string& path);

// True when this user may open the existing file at `path` for writing.
bool may_write(const std::string& path);

// Opens `path` with a C stdio mode ("rb", "wb", ...). nullptr on failure,
// with *why (when given) set to the system's reason in a few words
// ("permission denied").
std::FILE* open_file(const std::string& path, const char* mode, std::string* why);

// Moves `source` to `target`, replacing a target that exists. False with
// *why set when it fails; then both are as they were.
bool replace_file(const std::string& source, const std::string& target, std::string* why);

// The system's reason for the last call that failed in this thread, in a
// few words ("permission denied"): errno, on Windows GetLastError.
std::string last_error_text();

// Removes a file; false when it could not be removed.
bool remove_file(const std::string& path);

// 64-bit seek and length of an open stdio stream.
bool seek_file(std::FILE* f, uint64_t offset);
bool file_length(std::FILE* f, uint64_t* length);

// Flushes a stream opened for writing and commits it to the disk.
bool commit_file(std::FILE* f);

// The form of `path` to hand to the library so that it opens the same
// file and, with ".bak" appended, the same copy. On Windows the path in the
// ANSI code page; where the folder's name cannot be written in it, the
// folder's short (8.3) name. False when no such form exists (the file's
// own name cannot be written in the ANSI code page); *why then says so.
// Elsewhere `path` itself.
bool library_path(const std::string& path, std::string* narrow, std::string* why);

// True when standard error is a terminal (a console on Windows).
bool stderr_is_terminal();

// True when standard output is a terminal (a console on Windows).
bool stdout_is_terminal();

enum class Stream { kOutput, kError };

// True when the stream is a Windows console, which takes text as UTF-16
// (write_console); false for a pipe or a file, and on every other system,
// where the stream takes UTF-8 bytes.
bool is_console(Stream stream);

// Writes the UTF-8 text to the console of `stream` as UTF-16
// (WriteConsoleW); false when not all of it was written. Only for a stream
// that is_console.
bool write_console(Stream stream, std::string_view utf8);

// True when the last failed write to standard output failed because the
// reader closed the pipe (EPIPE; on Windows ERROR_NO_DATA,
// ERROR_BROKEN_PIPE or, under Wine, ERROR_PIPE_NOT_CONNECTED).
bool output_pipe_closed();

// A monotonic clock, in seconds.
double seconds_now();

}  // namespace taskhist

#endif  // TASKHIST_SYS_H
