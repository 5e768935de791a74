// Standard output and error for taskhist; see output.h.
#include "output.h"

#include <cstdio>
#include <string>

#include "sys.h"

namespace taskhist {
namespace {

constexpr size_t kMaxIndent = 64;
bool g_write_failed = false;
// Shared by out and Progress: above 0 while a progress line stands on the terminal.
size_t g_progress_width = 0;

}  // namespace

size_t progress_line_width() { return g_progress_width; }
void set_progress_line_width(size_t width) { g_progress_width = width; }

void out(std::string_view text) {
  if (text.empty()) return;
  static const bool terminal = stdout_is_terminal();
  if (terminal && g_progress_width > 0) {
    // Buffered output goes to the terminal first, so that the clearing sent through stderr cannot
    // overtake it.
    std::fflush(stdout);
    err("\r" + std::string(g_progress_width, ' ') + "\r");
    // Zero keeps the next call from clearing again, and tells Progress::update that there is no
    // old line to pad over.
    g_progress_width = 0;
  }
  static const bool console = is_console(Stream::kOutput);
  if (console) {
    std::fflush(stdout);  // anything written through stdio comes first
    if (!write_console(Stream::kOutput, text)) g_write_failed = true;
    return;
  }
  // stdio may only buffer the bytes here, so a full disk can show as late as the flush in
  // finish_output.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) g_write_failed = true;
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

bool finish_output() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) g_write_failed = true;
  return !g_write_failed;
}

std::string plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string indent(size_t depth) {
  // Depth 3 gives 6 spaces; depth 70 gives 128, the same as depth 64.
  return std::string(2 * (depth < kMaxIndent ? depth : kMaxIndent), ' ');
}

std::string depth_mark(size_t depth) {
  // Starts where indent stops growing: 64 gives "", 65 gives "(depth 65) ".
  return depth <= kMaxIndent ? std::string() : "(depth " + std::to_string(depth) + ") ";
}

}  // namespace taskhist
