// Exit codes and the one error type of taskhist. A command that meets a
// problem throws ToolError; main prints its message as one line on
// standard error and exits with its code. Nothing of the library throws:
// the exports report by result codes, which the commands turn into
// ToolErrors.
#ifndef TASKHIST_TOOL_ERROR_H
#define TASKHIST_TOOL_ERROR_H

#include <cstdint>
#include <stdexcept>
#include <string>

namespace taskhist {

enum ExitCode : int {
  kExitOk = 0,        // success; for check: both files sound
  kExitData = 1,      // a problem found in the data
  kExitUsage = 2,     // a usage error, or a file that cannot be read or written
  kExitRefused = 3,   // the library refused a record or a node
  kExitNoMemory = 4,  // memory ran out
};

class ToolError : public std::runtime_error {
 public:
  ToolError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Throws a ToolError; `message` names the file and what is wrong.
[[noreturn]] inline void fail(int code, const std::string& message) {
  throw ToolError(code, message);
}

// Throws the ToolError for an export's result rc (not 0) on `what`: out of
// memory (kExitNoMemory) for -2, else refused (kExitRefused).
[[noreturn]] inline void fail_library(int32_t rc, const std::string& what) {
  if (rc == -2) fail(kExitNoMemory, what + ": out of memory (the library could not allocate it)");
  fail(kExitRefused, what + ": the library refused it (result " + std::to_string(rc) + ")");
}

}  // namespace taskhist

#endif  // TASKHIST_TOOL_ERROR_H
