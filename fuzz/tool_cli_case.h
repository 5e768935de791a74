// The fuzz case of taskhist's command line over a folder of sample
// histories: the built program itself runs (fork and exec, as a user's
// shell runs it) with a command line taken from the input, in a folder
// that holds the sample history and its copy, a history made of the
// input's bytes (with or without a copy), the same under a name with
// control characters, and an export document. Oracles of its own:
// - the exit status is 0 to 4 (a sanitizer's report exits 86);
// - neither stream holds a control character (but the line feed, and the
//   carriage return of CSV's line ends) nor anything but valid UTF-8;
// - what --json prints is JSON (find's: one object a line);
// - the reading commands change no file and make none (export -o OUT
//   makes OUT alone, which then holds a JSON document, and never leaves
//   OUT.partial behind).
// POSIX only, as the fuzz build is.
#ifndef TASKHISTORY_FUZZ_TOOL_CLI_CASE_H
#define TASKHISTORY_FUZZ_TOOL_CLI_CASE_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "text/record_json.h"
#include "text/text_form.h"
#include "tool_cases.h"
#include "tool_sandbox.h"
#include "tool_seeds.h"

namespace fuzzing {

// The command lines: "F" is the file chosen, "T" the text, "N" the number.
inline const std::vector<std::vector<std::string>>& cli_templates() {
  static const std::vector<std::vector<std::string>> t = {
      {"show", "F"},
      {"show", "--json", "F"},
      {"show", "--depth", "N", "F"},
      {"show", "--categories", "--limit", "N", "--json", "F"},
      {"show", "--text", "hex", "F"},
      {"stat", "F"},
      {"stat", "--json", "F"},
      {"find", "F", "T"},
      {"find", "-i", "--json", "F", "T"},
      {"find", "-q", "--field", "text2", "F", "T"},
      {"find", "--field", "T", "F", "T"},
      {"export", "F"},
      {"export", "--csv", "--bom", "F"},
      {"export", "-o", "-", "F"},
      {"export", "-o", "out.json", "F"},
      {"check", "F"},
      {"check", "--json", "F"},
      {"T", "F"},
      {"show", "T"},
      {"help", "T"},
  };
  return t;
}

// The control name: ESC, a C1 CSI and a line feed in a file name.
inline std::string control_name() { return "c\x1b[1m\xc2\x9b\n.dat"; }

inline std::vector<std::string> cli_files() {
  return {"s.dat", "f.dat", control_name(), "missing.dat", "doc.json", "-"};
}

// Every file of the sandbox (but its captured output) and its bytes.
inline std::map<std::string, std::string> folder_bytes() {
  ToolSandbox& box = ToolSandbox::get();
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(box.path(""), ec)) {
    const std::string name = e.path().filename().string();
    if (name == ".stdout") continue;
    files[name] = box.read(name);
  }
  return files;
}

// True when `text` holds only valid UTF-8 and no control character but
// the line feed (and a carriage return before one, with `crlf`).
inline bool readable_text(const std::string& text, bool crlf, std::string* why) {
  if (!taskhist::is_valid_utf8(text)) return (*why = "not valid UTF-8"), false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    const bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) < 0xa0;
    if (c == '\n' || (crlf && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) continue;
    if (c < 0x20 || c == 0x7f || c1) {
      *why = "a control character at byte " + std::to_string(i);
      return false;
    }
  }
  return true;
}

// Runs the built taskhist in the sandbox with `args`, standard input from
// /dev/null; gives its exit status (86 for a sanitizer's report, -1 when a
// signal ended it) and what it wrote.
inline int run_taskhist(const std::vector<std::string>& args, std::string* out, std::string* err) {
  ToolSandbox& box = ToolSandbox::get();
  const std::string out_path = box.path(".stdout-cli"), err_path = box.path(".stderr-cli");
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    if (chdir(box.path("").c_str()) != 0) _exit(120);
    const int in = open("/dev/null", O_RDONLY);
    const int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || o < 0 || e < 0) _exit(121);
    dup2(in, 0), dup2(o, 1), dup2(e, 2);
    std::vector<char*> argv;
    static char program[] = TH_TASKHIST;
    argv.push_back(program);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    setenv("ASAN_OPTIONS", "exitcode=86:detect_leaks=1", 1);
    setenv("UBSAN_OPTIONS", "halt_on_error=1:exitcode=86", 1);
    unsetenv("TASKHIST_PROGRESS_TICK");
    execv(program, argv.data());
    _exit(122);
  }
  int status = 0;
  // The fuzzer's timer interrupts the wait now and then.
  pid_t waited = -1;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) std::abort();
  *out = box.read(".stdout-cli");
  *err = box.read(".stderr-cli");
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Input: command line (byte 0), file (byte 1: its low bits; bit 7 gives
// f.dat a copy), number (byte 2), the text up to the first zero byte
// (64 bytes at most), then the bytes of f.dat.
inline bool run_cli_case(const uint8_t* data, size_t size, std::string* error) {
  if (size < 3) return true;
  ToolSandbox& box = ToolSandbox::get();
  static const std::string sample = sample_file();  // clears the sandbox
  static const std::string document =
      R"({"format":"taskhist-export","version":1,"root":{"kind":"category",)"
      R"("children":[{"kind":"item","text1":"a\u007fb\u009b"}]}})";
  const auto& templates = cli_templates();
  const std::vector<std::string> files = cli_files();
  const std::vector<std::string>& shape = templates[data[0] % templates.size()];
  const std::string file = files[(data[1] & 0x7f) % files.size()];
  const std::string number = std::to_string(data[2] % 5);
  size_t at = 3;
  std::string text;
  while (at < size && data[at] != 0 && text.size() < 64) text += static_cast<char>(data[at++]);
  if (at < size && data[at] == 0) ++at;
  if (text.empty()) text = "zip";
  const std::string history(reinterpret_cast<const char*>(data + at), size - at);
  box.clear();
  box.write("s.dat", sample);
  box.write("s.dat.bak", sample);
  box.write("f.dat", history);
  box.write(control_name(), history);
  if ((data[1] & 0x80) != 0) {
    box.write("f.dat.bak", history);
    box.write(control_name() + ".bak", sample);
  }
  box.write("doc.json", document);
  std::vector<std::string> args;
  for (const std::string& a : shape)
    args.push_back(a == "F" ? file : a == "T" ? text : a == "N" ? number : a);
  const bool makes_output = shape == templates[14];
  const std::map<std::string, std::string> before = folder_bytes();
  std::string out, err, why;
  const int status = run_taskhist(args, &out, &err);
  std::string line;
  for (const std::string& a : args) line += " " + taskhist::display_input_text(a);
  if (status < 0 || status > 4) {
    return disagree(error,
                    "taskhist" + line + ": exit status " + std::to_string(status) + "\n" + err);
  }
  if (!readable_text(out, shape == templates[12], &why)) {
    return disagree(error, "taskhist" + line + ": standard output: " + why);
  }
  if (!readable_text(err, false, &why)) {
    return disagree(error, "taskhist" + line + ": standard error: " + why);
  }
  // What --json prints is JSON: one document, or for find one a line.
  const bool json = std::find(shape.begin(), shape.end(), "--json") != shape.end();
  if (json && shape[0] == "find") {
    size_t from = 0;
    for (size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', from)) {
      if (!taskhist::Json::accept(out.substr(from, end - from))) {
        return disagree(error, "taskhist" + line + ": a line of find --json is no JSON");
      }
      from = end + 1;
    }
  } else if (json && !out.empty() && !taskhist::Json::accept(out)) {
    return disagree(error, "taskhist" + line + ": --json printed no JSON document");
  }
  std::map<std::string, std::string> after = folder_bytes();
  if (makes_output) {
    auto made = after.find("out.json");
    // Written whole or not at all (never part of one, nor under
    // another name: that would be a file the folder did not hold).
    if ((status == 0 && made == after.end()) ||
        (made != after.end() && !taskhist::Json::accept(made->second))) {
      return disagree(error, "taskhist" + line + ": out.json is no whole JSON document");
    }
    if (made != after.end()) after.erase(made);
  }
  if (after != before)
    return disagree(error, "taskhist" + line + ": the files of the folder changed");
  return true;
}

inline std::vector<std::string> cli_seeds() {
  const std::string file = sample_file();
  std::string poked = file;
  poked[file.size() - 3] ^= 1;
  std::vector<std::string> seeds;
  for (size_t t = 0; t < cli_templates().size(); ++t) {
    for (bool whole : {true, false}) {
      std::string s;
      s += static_cast<char>(t);
      s += static_cast<char>(whole ? 0x81 : 0x02);
      s += static_cast<char>(t);
      s += std::string("setup") + '\0' + (whole ? file : poked);
      seeds.push_back(s);
    }
  }
  return seeds;
}

}  // namespace fuzzing

#endif  // TASKHISTORY_FUZZ_TOOL_CLI_CASE_H
