// Standard output and error for taskhist; see output.h.
#include "text/output.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/sys.h"

namespace taskhist {
namespace {

// Sends program output to one target, tried in this order: nowhere when muted, the chosen file, a
// console, then stdout. A lost write sets g_write_failed and the program goes on, so finish_output
// must come after the last out to report it. The progress width is shared state through which out
// learns that a line has to be erased first.
constexpr size_t kMaxIndent = 64;
bool g_write_failed = false;
size_t g_progress_width = 0;
bool g_muted = false;
std::FILE* g_file = nullptr;  // output goes to a file instead of standard output
std::string g_file_name;

// A reader that closed its end of the pipe wants no more: end at once and
// quietly, as a process that SIGPIPE ends does on POSIX systems.
void stop_if_pipe_closed() {
  if (g_file == nullptr && output_pipe_closed()) {
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers and need not flush streams, hence the flush of
    // stderr before it.
    std::_Exit(0);
  }
}

}  // namespace

void mute_output() { g_muted = true; }

bool send_output_to(const std::string& path, std::string* why) {
  // Pushes out what stdout still buffers before the target changes. If the open fails, g_file is
  // null and out keeps writing to stdout.
  std::fflush(stdout);
  g_file = open_file(path, "wb", why);
  if (g_file != nullptr) g_file_name = path;
  return g_file != nullptr;
}

std::string output_name() { return g_file != nullptr ? g_file_name : "standard output"; }

size_t progress_line_width() { return g_progress_width; }
void set_progress_line_width(size_t width) { g_progress_width = width; }

void out(std::string_view text) {
  if (text.empty() || g_muted) return;
  if (g_file != nullptr) {
    if (std::fwrite(text.data(), 1, text.size(), g_file) != text.size()) g_write_failed = true;
    return;
  }
  static const bool terminal = stdout_is_terminal();
  if (terminal && g_progress_width > 0) {
    std::fflush(stdout);
    // Blanks between two carriage returns erase the line and leave the cursor at its start. The
    // width is then set to 0 so that the next call does not erase again.
    err("\r" + std::string(g_progress_width, ' ') + "\r");
    g_progress_width = 0;
  }
  static const bool console = is_console(Stream::kOutput);
  if (console) {
    std::fflush(stdout);  // anything written through stdio comes first
    if (!write_console(Stream::kOutput, text)) g_write_failed = true;
    return;
  }
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    // Comes before the flag is set, since it does not return when the reader has gone.
    stop_if_pipe_closed();
    g_write_failed = true;
  }
}

void err(std::string_view text) {
  if (text.empty()) return;
  static const bool console = is_console(Stream::kError);
  if (console) {
    write_console(Stream::kError, text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void note(const std::string& line) { err(line + "\n"); }

namespace {
std::string g_command_name = "taskhist";
}  // namespace

void set_command_name(const std::string& name) { g_command_name = name; }

void warn(const std::string& what) { note(g_command_name + ": " + what); }

bool finish_output() {
  if (g_file != nullptr) {
    // The commit needs the file still open; the close follows even when the commit failed.
    if (!commit_file(g_file)) g_write_failed = true;
    if (std::fclose(g_file) != 0) g_write_failed = true;
    g_file = nullptr;
    return !g_write_failed;
  }
  // ferror also catches an error from an earlier write that this flush would not repeat.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    stop_if_pipe_closed();
    g_write_failed = true;
  }
  return !g_write_failed;
}

std::string plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string indent(size_t depth) {
  // Depth 3 gives 6 spaces; depth 64 and depth 100 both give 128.
  return std::string(2 * (depth < kMaxIndent ? depth : kMaxIndent), ' ');
}

std::string depth_mark(size_t depth) {
  return depth <= kMaxIndent ? std::string() : "(depth " + std::to_string(depth) + ") ";
}

}  // namespace taskhist
