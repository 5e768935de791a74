// Exit codes and the one error type of taskhist. A command that meets a
// problem throws ToolError; main prints its message as one line on
// standard error and exits with its code. Nothing of the library throws:
// the exports report by result codes, which the commands turn into
// ToolErrors.
#ifndef TASKHIST_TOOL_ERROR_H
#define TASKHIST_TOOL_ERROR_H

#include <stdexcept>
#include <string>

namespace taskhist {

enum ExitCode : int {
  kExitOk = 0,       // success; for check: both files sound
  kExitData = 1,     // a problem found in the data
  kExitUsage = 2,    // a usage error, or a file that cannot be read or written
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

}  // namespace taskhist

#endif  // TASKHIST_TOOL_ERROR_H
