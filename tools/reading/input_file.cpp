// Reading files for the tool; see input_file.h.
#include "reading/input_file.h"

#include <cstring>
#include <string>

#include "platform/sys.h"
#include "text/tool_error.h"

namespace taskhist {

// Sorting by path_kind first gives a folder or other non-regular file its own reason and refuses
// it before any open is tried. *why is written only when nullptr is returned.
std::FILE* open_for_reading(const std::string& path, std::string* why) {
  switch (path_kind(path)) {
    case PathKind::kMissing: return *why = "no such file", nullptr;
    case PathKind::kDirectory: return *why = "is a directory", nullptr;
    case PathKind::kOther: return *why = "is not a regular file", nullptr;
    default: break;
  }
  std::string reason;
  std::FILE* f = open_file(path, "rb", &reason);
  if (f == nullptr) *why = "cannot be opened for reading: " + reason;
  return f;
}

namespace {

void (*g_hook)(void*) = nullptr;
void* g_hook_context = nullptr;

void run_hook() {
  if (g_hook != nullptr) g_hook(g_hook_context);
}

const std::string& standard_input_bytes() {
  // The static is filled on the first call, and later calls return the same string.
  // read_whole_file reaches stdin through open_input, not through InputFile, so this does not call
  // itself.
  static const std::string bytes = read_whole_file("-");
  return bytes;
}

}  // namespace

void set_input_file_hook_for_testing(void (*hook)(void* context), void* context) {
  g_hook = hook;
  g_hook_context = context;
}

std::unique_ptr<InputFile> InputFile::open(const std::string& path, std::string* why) {
  // Every InputFile for "-" shares the one string but has its own at_, so a second open starts
  // again at byte 0.
  if (path == "-") return std::unique_ptr<InputFile>(new InputFile(&standard_input_bytes()));
  run_hook();
  std::FILE* f = open_for_reading(path, why);
  return f == nullptr ? nullptr : std::unique_ptr<InputFile>(new InputFile(f));
}

InputFile::~InputFile() { close(); }

size_t InputFile::read(void* buf, size_t n) {
  if (bytes_ != nullptr) {
    // The comparison keeps the unsigned subtraction from wrapping when a seek went past the end.
    // With 10 bytes, at_ 8 and n 4, left is 2, so 2 bytes are copied; the next read returns 0.
    size_t left = at_ < bytes_->size() ? static_cast<size_t>(bytes_->size() - at_) : 0;
    size_t got = n < left ? n : left;
    std::memcpy(buf, bytes_->data() + at_, got);
    at_ += got;
    return got;
  }
  return f_ == nullptr ? 0 : std::fread(buf, 1, n, f_);
}

bool InputFile::seek(uint64_t offset) {
  // Any offset is accepted here; read checks it against the length.
  if (bytes_ != nullptr) return at_ = offset, true;
  run_hook();
  return f_ != nullptr && seek_file(f_, offset);
}

bool InputFile::size(uint64_t* out) {
  if (bytes_ != nullptr) return *out = bytes_->size(), true;
  return f_ != nullptr && file_length(f_, out);
}

bool InputFile::close() {
  // The string is only let go, not freed, because other InputFiles may use it. With both pointers
  // null, read then returns 0, seek and size return false, and a second close, such as the
  // destructor's, returns true.
  bytes_ = nullptr;
  if (f_ == nullptr) return true;
  bool ok = std::fclose(f_) == 0;
  f_ = nullptr;
  return ok;
}

std::FILE* open_input(const std::string& path) {
  if (path == "-") return stdin;
  std::string why;
  std::FILE* f = open_for_reading(path, &why);
  if (f == nullptr) fail(kExitUsage, path + ": " + why);
  return f;
}

void InputStream::close() {
  if (f_ != nullptr && f_ != stdin) std::fclose(f_);
  f_ = nullptr;
}

std::string input_name(const std::string& path) {
  return path == "-" ? std::string("standard input") : path;
}

void require_file_name(const std::string& path, const std::string& command) {
  if (path != "-") return;
  fail(kExitUsage, "-: " + command +
                       " works on a history file and its copy FILE.bak by name; "
                       "show, stat, find and export read a history from standard input");
}

FileLooks what_file_looks_like(const std::string& path) {
  if (path == "-") return FileLooks::kOther;
  std::string why;
  std::FILE* f = open_for_reading(path, &why);
  if (f == nullptr) return FileLooks::kOther;
  char head[64] = {};
  size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  if (n >= 8 && th::has_header_tag(reinterpret_cast<const uint8_t*>(head))) {
    return FileLooks::kHistory;
  }
  // The first byte that is not white space decides: "\n {" gives kJson at i = 2, "[" ends the
  // loop. Only the 64 bytes in head are searched.
  for (size_t i = 0; i < n; ++i) {
    if (head[i] == '{') return FileLooks::kJson;
    if (head[i] != ' ' && head[i] != '\t' && head[i] != '\r' && head[i] != '\n') break;
  }
  return FileLooks::kOther;
}

std::string read_whole_file(const std::string& path) {
  InputStream input(path);
  std::FILE* f = input.get();
  std::string bytes;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  // fread returns 0 both at the end and on an error, so ferror tells them apart, and it must run
  // before close ends the stream.
  bool bad = std::ferror(f) != 0;
  input.close();
  if (bad) fail(kExitUsage, input_name(path) + ": read error");
  return bytes;
}

}  // namespace taskhist
