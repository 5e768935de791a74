// A folder of its own and a captured standard output for the fuzz cases
// that run taskhist's commands in this process (fuzz/tool_cases.h). The
// folder is made in /dev/shm when there is one (the library commits every
// save to the disk), else in the system's temporary folder; while a
// Capture lives, standard output goes to a file of it, so that what a
// command prints can be compared. POSIX only, as the fuzz build is.
#ifndef TASKHISTORY_FUZZ_TOOL_SANDBOX_H
#define TASKHISTORY_FUZZ_TOOL_SANDBOX_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fuzzing {

class ToolSandbox {
 public:
  static ToolSandbox& get() {
    static ToolSandbox sandbox;
    return sandbox;
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << bytes;
  }

  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  bool exists(const std::string& name) const {
    std::error_code ec;
    return std::filesystem::exists(path(name), ec);
  }

  // Removes every file of the folder but the captured output.
  void clear() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
      if (e.path().filename() != kOutput) std::filesystem::remove_all(e.path(), ec);
    }
  }

  // Standard output into the sandbox's file for as long as it lives.
  class Capture {
   public:
    Capture() : saved_(dup(STDOUT_FILENO)) {
      std::fflush(stdout);
      if (saved_ < 0 || dup2(get().output_fd_, STDOUT_FILENO) < 0) std::abort();
    }
    ~Capture() {
      std::fflush(stdout);
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

   private:
    int saved_;
  };

  // What was written to standard output since the last call (under a
  // Capture).
  std::string take_output() const {
    std::fflush(stdout);
    std::string text = read(kOutput);
    if (ftruncate(output_fd_, 0) != 0 || lseek(output_fd_, 0, SEEK_SET) != 0) std::abort();
    return text;
  }

 private:
  static constexpr const char* kOutput = ".stdout";

  ToolSandbox() {
    std::error_code ec;
    std::string base = std::filesystem::is_directory("/dev/shm", ec)
                           ? std::string("/dev/shm")
                           : std::filesystem::temp_directory_path().string();
    std::string dir = base + "/th-fuzz-tool-XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr) std::abort();
    dir_ = dir;
    output_fd_ = open(path(kOutput).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (output_fd_ < 0) std::abort();
  }
  ~ToolSandbox() {
    close(output_fd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int output_fd_ = -1;
  std::string dir_;
};

}  // namespace fuzzing

#endif  // TASKHISTORY_FUZZ_TOOL_SANDBOX_H
