// The operating system for taskhist on POSIX systems; see sys.h.
#include "platform/sys.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

namespace taskhist {

PathKind path_kind(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathKind::kMissing;
  if (S_ISDIR(st.st_mode)) return PathKind::kDirectory;
  return S_ISREG(st.st_mode) ? PathKind::kFile : PathKind::kOther;
}

// A file opened for reading only must be a regular file: it is opened
// without waiting (a FIFO would wait for a writer) and refused otherwise.
bool may_write(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

std::FILE* open_file(const std::string& path, const char* mode, std::string* why) {
  if (std::strcmp(mode, "rb") != 0) {
    std::FILE* f = std::fopen(path.c_str(), mode);
    if (f == nullptr && why != nullptr) *why = std::strerror(errno);
    return f;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (why != nullptr) *why = std::strerror(errno);
    return nullptr;
  }
  struct stat st;
  const int flags = ::fcntl(fd, F_GETFL);
  std::FILE* f = nullptr;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 &&
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
    f = ::fdopen(fd, "rb");
  }
  if (f == nullptr) {
    if (why != nullptr) *why = "not a regular file";
    ::close(fd);
  }
  return f;
}

bool replace_file(const std::string& source, const std::string& target, std::string* why) {
  if (std::rename(source.c_str(), target.c_str()) == 0) return true;
  *why = std::strerror(errno);
  return false;
}

std::string last_error_text() { return std::strerror(errno); }

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool seek_file(std::FILE* f, uint64_t offset) {
  return ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool file_length(std::FILE* f, uint64_t* length) {
  struct stat st;
  if (::fstat(::fileno(f), &st) != 0) return false;
  *length = static_cast<uint64_t>(st.st_size);
  return true;
}

bool commit_file(std::FILE* f) { return std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0; }

bool library_path(const std::string& path, std::string* narrow, std::string*) {
  *narrow = path;
  return true;
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool is_console(Stream) { return false; }

bool write_console(Stream, std::string_view) { return false; }

bool output_pipe_closed() { return errno == EPIPE; }

double seconds_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

namespace {

// The file to remove, written only while no handler can run on it (the
// signals are blocked meanwhile); read by the handler alone.
char g_interrupted_path[4096];
volatile sig_atomic_t g_remove_on_signal = 0;

extern "C" void remove_and_end(int sig) {
  if (g_remove_on_signal != 0) ::unlink(g_interrupted_path);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

}  // namespace

void remove_if_interrupted(const std::string& path) {
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : kEndingSignals) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, &old);
  g_remove_on_signal = 0;
  if (!path.empty() && path.size() < sizeof g_interrupted_path) {
    std::memcpy(g_interrupted_path, path.c_str(), path.size() + 1);
    g_remove_on_signal = 1;
    static bool installed = false;
    if (!installed) {
      struct sigaction act {};
      act.sa_handler = remove_and_end;
      sigemptyset(&act.sa_mask);
      for (int sig : kEndingSignals) {
        struct sigaction before {};
        // A signal the caller ignores (nohup) stays ignored.
        if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(sig, &act, nullptr);
      }
      installed = true;
    }
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace taskhist
