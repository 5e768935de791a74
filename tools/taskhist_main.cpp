// taskhist: the command line over the taskhistory library. Parses the
// command line (CLI11), runs one command from the table of commands, and
// turns every failure into one line on standard error and an exit code
// (tool_error.h).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <new>

#include "commands.h"
#include "help_text.h"
#include "input_file.h"
#include "output.h"
#include "taskhistory.h"
#include "text_form.h"
#include "textconv.h"
#include "tool_error.h"

#ifndef TASKHIST_VERSION
#error "TASKHIST_VERSION must name the project's version"
#endif

namespace taskhist {
namespace {

// What the command line gave, for every command; each field says which
// commands read it.
struct Args {
  std::string file;        // the history file (recover: the damaged one)
  std::string json_input;  // import: the document to read ("-": standard input)
  std::string output;      // recover: the history file to write
  std::string text;        // find: the text looked for
  std::string text_choice = "auto";  // show, find, export --csv: --text
  bool json = false;       // show, check, stat
  bool csv = false, bom = false;     // export
  bool force = false;      // import, recover
  bool from_copy = false;  // recover
};

void add_file(CLI::App* c, std::string* file, const char* name, const char* what) {
  c->add_option(name, *file, what)->required()->type_name("");
}

void add_text_choice(CLI::App* c, Args& a) {
  c->add_option("--text", a.text_choice,
                "how item and category texts are decoded: auto (per field, what decodes "
                "cleanly), gbk, utf8 or hex")
      ->check(CLI::IsMember({"auto", "gbk", "utf8", "hex"}).description(""))
      ->type_name("auto|gbk|utf8|hex");
}

void declare_demo(CLI::App* c, Args& a) {
  c->add_option("FILE", a.file, "the history file to use (default: a new one in a temporary folder)")
      ->type_name("");
}
void declare_show(CLI::App* c, Args& a) {
  add_file(c, &a.file, "FILE", "the history file");
  c->add_flag("--json", a.json, "print the tree as JSON instead of an outline");
  add_text_choice(c, a);
}
void declare_check(CLI::App* c, Args& a) {
  add_file(c, &a.file, "FILE", "the history file (its copy FILE.bak is checked too)");
  c->add_flag("--json", a.json, "print the report as JSON");
}
void declare_stat(CLI::App* c, Args& a) {
  add_file(c, &a.file, "FILE", "the history file");
  c->add_flag("--json", a.json, "print the figures as JSON");
}
void declare_export(CLI::App* c, Args& a) {
  add_file(c, &a.file, "FILE", "the history file");
  c->add_flag("--csv", a.csv, "one CSV row per item, for a spreadsheet (not importable)");
  c->add_flag("--bom", a.bom, "with --csv: begin with a UTF-8 byte order mark, for spreadsheets");
  add_text_choice(c, a);
}
void declare_import(CLI::App* c, Args& a) {
  add_file(c, &a.json_input, "JSON", "a file written by taskhist export (- for standard input)");
  add_file(c, &a.file, "FILE", "the history file to write (with FILE.bak)");
  c->add_flag("--force", a.force, "overwrite FILE and FILE.bak if they exist");
}
void declare_find(CLI::App* c, Args& a) {
  add_file(c, &a.file, "FILE", "the history file");
  add_file(c, &a.text, "TEXT", "the text to look for (UTF-8; also looked for in GBK)");
  add_text_choice(c, a);
}
void declare_recover(CLI::App* c, Args& a) {
  add_file(c, &a.file, "DAMAGED", "the damaged history file (only read, unless --from-copy)");
  c->add_option("OUT", a.output, "the history file to write (with OUT.bak)")->type_name("");
  c->add_flag("--force", a.force, "overwrite OUT and OUT.bak if they exist");
  c->add_flag("--from-copy", a.from_copy,
              "restore DAMAGED from its sound copy DAMAGED.bak (the damaged file is kept "
              "as DAMAGED.damaged); no OUT");
}
void declare_upgrade(CLI::App* c, Args& a) {
  add_file(c, &a.file, "FILE", "the history file (FILE and FILE.bak are rewritten)");
}
void declare_help(CLI::App* c, Args& a) {
  c->add_option("COMMAND", a.text, "the command to describe")->type_name("");
}

int run_recover_args(const Args& a) {
  require_file_name(a.file, "recover");
  require_file_name(a.output, "recover");
  if (a.from_copy) {
    if (!a.output.empty()) fail(kExitUsage, "--from-copy takes no OUT (it restores DAMAGED itself)");
    return run_restore_from_copy(a.file);
  }
  if (a.output.empty()) fail(kExitUsage, "OUT is required (or give --from-copy)");
  return run_recover(a.file, a.output, a.force);
}

// One command: its help (name, summary, details), its options and what
// runs it. Every command is here and nowhere else; one that is not named
// runs nothing.
struct Command {
  const HelpText& (*help)();
  void (*declare)(CLI::App*, Args&);
  int (*run)(const Args&);
};

int run_help_args(const Args& a);

const Command kCommands[] = {
    {help_demo, declare_demo,
     [](const Args& a) {
       require_file_name(a.file, "demo");
       return run_demo(a.file);
     }},
    {help_show, declare_show, [](const Args& a) { return run_show(a.file, a.json); }},
    {help_check, declare_check,
     [](const Args& a) {
       require_file_name(a.file, "check");
       return run_check(a.file, a.json);
     }},
    {help_stat, declare_stat, [](const Args& a) { return run_stat(a.file, a.json); }},
    {help_export, declare_export,
     [](const Args& a) { return a.csv ? run_export_csv(a.file, a.bom) : run_export_json(a.file); }},
    {help_import, declare_import,
     [](const Args& a) {
       require_file_name(a.file, "import");
       return run_import(a.json_input, a.file, a.force);
     }},
    {help_find, declare_find, [](const Args& a) { return run_find(a.file, a.text); }},
    {help_recover, declare_recover, run_recover_args},
    {help_upgrade, declare_upgrade,
     [](const Args& a) {
       require_file_name(a.file, "upgrade");
       return run_upgrade(a.file);
     }},
    {help_help, declare_help, run_help_args},
};

const Command* find_command(const std::string& name) {
  for (const Command& c : kCommands) {
    if (name == c.help().name) return &c;
  }
  return nullptr;
}

// The edit distance between two short names (letters inserted, removed,
// changed or two neighbours swapped).
size_t distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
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
  for (const Command& c : kCommands) {
    size_t d = distance(name, c.help().name);
    if (d < best_distance) best_distance = d, best = c.help().name;
  }
  if (best != nullptr) line += std::string(" (did you mean '") + best + "'?)";
  return line;
}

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
  CLI::App app{help_tool().summary, "taskhist"};
  Args args;
  const Command* chosen = nullptr;
  bool version = false;

  Parser() {
    // Before the commands, which take it over: a name such as /tmp/x.json
    // is a file on every system, never a Windows-style option.
    app.allow_windows_style_options(false);
    app.footer(help_tool().details);
    app.require_subcommand(0, 1);
    app.add_flag("--version", version, "print the versions of the tool, the library and the format");
    for (const Command& c : kCommands) {
      const HelpText& h = c.help();
      CLI::App* sub = app.add_subcommand(h.name, h.summary);
      sub->footer(h.details);
      c.declare(sub, args);
      const Command* cp = &c;
      sub->callback([this, cp] { chosen = cp; });
    }
  }

  std::string help_of(const std::string& name) {
    // App::help would describe the command chosen, help itself.
    if (name.empty()) return app.get_formatter()->make_help(&app, "taskhist", CLI::AppFormatMode::Normal);
    return app.get_subcommand(name)->help("taskhist");
  }
};

Parser* g_parser = nullptr;

int run_help_args(const Args& a) {
  if (!a.text.empty() && find_command(a.text) == nullptr) {
    fail(kExitUsage, unknown_command(a.text) + " (see taskhist help)");
  }
  out(g_parser->help_of(a.text));
  return kExitOk;
}

int run(const std::vector<std::string>& args) {
  Parser p;
  g_parser = &p;
  if (args.size() > 1 && !args[1].empty() && args[1][0] != '-' && find_command(args[1]) == nullptr) {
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
    note(name + ": " + std::string(e.what()) + " (see " + name + " --help)");
    return kExitUsage;
  }
  if (p.version) return out(version_report()), kExitOk;
  if (p.chosen == nullptr) {
    note("taskhist: a command is needed (see taskhist help)");
    return kExitUsage;
  }
  const std::string name = std::string("taskhist ") + p.chosen->help().name;
  try {
    choose_text_reading(text_choice_named(p.args.text_choice));
    return p.chosen->run(p.args);
  } catch (const ToolError& e) {
    note(name + ": " + e.what());
    return e.code();
  } catch (const std::bad_alloc&) {
    note(name + ": out of memory");
    return kExitNoMemory;
  } catch (const std::exception&) {
    note(name + ": stopped by an unexpected failure; nothing more was written");
    return kExitUsage;
  }
}

}  // namespace
}  // namespace taskhist

int main(int argc, char** argv) {
  taskhist::use_binary_stdio();
  int code = taskhist::run(taskhist::utf8_arguments(argc, argv));
  if (!taskhist::finish_output()) {
    taskhist::note("taskhist: standard output could not be written");
    return taskhist::kExitUsage;
  }
  return code;
}
