// Writing to standard output and standard error. Output is binary (see
// use_binary_stdio) and UTF-8. A failed write to standard output is
// remembered and turned into exit code 2 by finish_output; a write to a
// pipe whose reader has gone ends the process quietly.
#ifndef TASKHIST_OUTPUT_H
#define TASKHIST_OUTPUT_H

#include <string>
#include <string_view>

namespace taskhist {

// Writes the bytes to standard output; on a Windows console as UTF-16
// (WriteConsoleW), so that every character shows as itself. When standard
// output is a terminal and a progress line stands on it, the line is
// cleared first (the progress draws it again later), so that output never
// runs into it.
void out(std::string_view text);

// Writes the bytes to standard error, at once (unbuffered); on a Windows
// console as UTF-16, as out does.
void err(std::string_view text);

// Writes one line (a newline is added) to standard error, as err does.
void note(const std::string& line);

// A warning line on standard error in the style of every diagnostic,
// "taskhist CMD: FILE: what": `what` (which begins with the file) after
// the name set_command_name gave ("taskhist" before one is set).
void warn(const std::string& what);
void set_command_name(const std::string& name);

// The progress line that stands on standard error: its width, 0 when
// none is shown (progress.h draws it and says so here).
size_t progress_line_width();
void set_progress_line_width(size_t width);

// Flushes standard output (or commits and closes the file of
// send_output_to); false when anything written to it was lost. A closed
// pipe ends the process quietly here or in out, with exit status 0.
bool finish_output();

// From now on out writes to the file `path` (created or emptied), not to
// standard output; false with *why when it cannot be opened for writing.
bool send_output_to(const std::string& path, std::string* why);

// "standard output", or the file of send_output_to, for messages.
std::string output_name();

// From now on out writes nothing (check --quiet).
void mute_output();

// "1 item", "2 items": the count and the word that fits it.
std::string plural(uint64_t n, const char* one, const char* many);

// Indentation for a node at `depth`: two spaces per level up to 64 levels;
// deeper nodes are indented as level 64 and carry their depth in the text
// instead (so that the output stays linear in the size of the tree).
std::string indent(size_t depth);
std::string depth_mark(size_t depth);  // "" or "(depth N) "

}  // namespace taskhist

#endif  // TASKHIST_OUTPUT_H
