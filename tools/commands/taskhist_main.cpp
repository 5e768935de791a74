// taskhist: the command line over the taskhistory library. Parses the
// command line (CLI11), runs one command of the table (command_table.h), and
// turns every failure into one line on standard error and an exit code
// (tool_error.h).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <new>

#include "commands/command_table.h"
#include "commands/commands.h"
#include "platform/textconv.h"
#include "reading/file_scan.h"
#include "reading/input_file.h"
#include "reading/library.h"
#include "text/output.h"
#include "text/text_form.h"
#include "text/tool_error.h"

#ifndef TASKHIST_VERSION
#error "TASKHIST_VERSION must name the project's version"
#endif

namespace taskhist {
namespace {

// The edit distance between two short names (letters inserted, removed,
// changed or two neighbours swapped).
size_t distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// "unknown command 'shwo' (did you mean 'show'?)".
std::string unknown_command(const std::string& name) {
  std::string line = "unknown command '" + name + "'";
  if (name.size() > 64) return line;
  const char* best = nullptr;
  size_t best_distance = 3;  // suggest only what is at most two edits away
  for (const Command& c : commands()) {
    size_t d = distance(name, c.name);
    if (d < best_distance) best_distance = d, best = c.name;
  }
  if (best != nullptr) line += std::string(" (did you mean '") + best + "'?)";
  return line;
}

// CLI11's message in the style of the tool's other lines ("--frob:
// unknown option", "extra: not expected"), with a small letter first
// unless it begins with an argument's name.
std::string parse_error_text(const CLI::ParseError& e) {
  std::string m = e.what();
  for (const char* lead : {"The following argument was not expected: ",
                           "The following arguments were not expected: "}) {
    const std::string l = lead;
    if (m.compare(0, l.size(), l) != 0) continue;
    std::string what = m.substr(l.size());
    return what + (what[0] == '-' ? ": unknown option" : ": not expected");
  }
  if (m.size() > 1 && std::isupper(static_cast<unsigned char>(m[0])) &&
      std::islower(static_cast<unsigned char>(m[1]))) {
    m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  }
  return m;
}

// "FILE: " for the history a command works on, for the lines that would
// otherwise name no file.
std::string subject(const Args& a) { return a.file.empty() ? "" : input_name(a.file) + ": "; }

std::string version_report() {
  uint32_t major = 0, minor = 0, build = 0;
  get_version(&major, &minor, &build);
  std::string release = TASKHIST_VERSION;
  release = release.substr(0, release.rfind('.'));  // without the build number
  return std::string("taskhist ") + TASKHIST_VERSION + "\ntaskhistory library " + release + "." +
         std::to_string(build) + "\nhistory format " +
         version_text(static_cast<int32_t>(major), static_cast<int32_t>(minor)) +
         " (reads 00.05 to 02.05, writes 02.05)\n";
}

// The application with every command declared; `chosen` is set to the
// command that the command line names.
struct Parser {
  CLI::App app{tool_summary(), "taskhist"};
  Args args;
  const Command* chosen = nullptr;
  bool version = false;

  Parser() {
    // Before the commands, which take it over: a name such as /tmp/x.json
    // is a file on every system, never a Windows-style option.
    app.allow_windows_style_options(false);
    app.footer(tool_details());
    app.require_subcommand(0, 1);
    app.add_flag("--version", version,
                 "print the versions of the tool, the library and the format");
    for (const Command& c : commands()) {
      CLI::App* sub = app.add_subcommand(c.name, c.summary);
      sub->footer(c.details);
      c.declare(sub, args);
      const Command* cp = &c;
      sub->callback([this, cp] { chosen = cp; });
    }
  }

  std::string help_of(const std::string& name) {
    // App::help would describe the command chosen, help itself.
    if (name.empty())
      return app.get_formatter()->make_help(&app, "taskhist", CLI::AppFormatMode::Normal);
    return app.get_subcommand(name)->help("taskhist");
  }
};

Parser* g_parser = nullptr;

// The command's run, without the last flush of its output; *name is the
// command's name for messages ("taskhist show") once it is known.
int run_command(const std::vector<std::string>& args, std::string* command) {
  Parser p;
  g_parser = &p;
  if (args.size() > 1 && !args[1].empty() && args[1][0] != '-' &&
      find_command(args[1]) == nullptr) {
    note("taskhist: " + unknown_command(args[1]) + "; see taskhist help");
    return kExitUsage;
  }
  std::vector<const char*> argv;
  for (const std::string& s : args) argv.push_back(s.c_str());
  try {
    p.app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    std::vector<CLI::App*> subs = p.app.get_subcommands();
    out(subs.empty() ? p.app.help() : subs.front()->help("taskhist"));
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    std::vector<CLI::App*> subs = p.app.get_subcommands();
    std::string name = subs.empty() ? "taskhist" : "taskhist " + subs.front()->get_name();
    note(name + ": " + parse_error_text(e) + " (see " + name + " --help)");
    return kExitUsage;
  }
  if (p.version) return out(version_report()), kExitOk;
  if (p.chosen == nullptr) {
    note("taskhist: a command is needed (see taskhist help)");
    return kExitUsage;
  }
  const std::string name = std::string("taskhist ") + p.chosen->name;
  *command = name;
  set_command_name(name);
  int code = kExitUsage;
  try {
    choose_text_reading(text_choice_named(p.args.text_choice));
    code = p.chosen->run(p.args);
  } catch (const ToolError& e) {
    note(name + ": " + e.what());
    code = e.code();
  } catch (const std::bad_alloc&) {
    note(name + ": " + subject(p.args) + "out of memory");
    code = kExitNoMemory;
  } catch (const std::exception&) {
    note(name + ": " + subject(p.args) +
         "stopped by an unexpected failure; nothing more was written");
    code = kExitUsage;
  }
  return code;
}

// Every way out of a run flushes the output once, and a write that
// failed is told once, whatever path the run took.
int run(const std::vector<std::string>& args) {
  std::string name = "taskhist";
  const int code = run_command(args, &name);
  if (!finish_output()) {
    note(name + ": " + output_name() + ": could not be written");
    return kExitUsage;
  }
  return code;
}

}  // namespace

int run_help(const Args& a) {
  if (!a.text.empty() && find_command(a.text) == nullptr) {
    fail(kExitUsage, unknown_command(a.text) + " (see taskhist help)");
  }
  out(g_parser->help_of(a.text));
  return kExitOk;
}

}  // namespace taskhist

int main(int argc, char** argv) {
  taskhist::use_binary_stdio();
  return taskhist::run(taskhist::utf8_arguments(argc, argv));
}
