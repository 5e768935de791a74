// taskhist: the command line over the taskhistory library. Parses the
// command line (CLI11), runs one command, and turns every failure into
// one line on standard error and an exit code (tool_error.h).
#include <CLI/CLI.hpp>

#include "commands.h"
#include "help_text.h"
#include "output.h"
#include "taskhistory.h"
#include "textconv.h"
#include "tool_error.h"

namespace taskhist {
namespace {

struct Args {
  std::string file, second, text;
  bool json = false, csv = false, force = false;
};

CLI::App* command(CLI::App& app, const HelpText& h) {
  CLI::App* c = app.add_subcommand(h.name, h.summary);
  c->footer(h.details);
  return c;
}

void add_file(CLI::App* c, std::string* file, const char* name, const char* what) {
  c->add_option(name, *file, what)->required()->type_name("");
}

// Declares every command; `chosen` is set to the name of the one that runs.
void declare(CLI::App& app, Args& a, std::string& chosen) {
  auto pick = [&chosen](CLI::App* c) { c->callback([&chosen, c] { chosen = c->get_name(); }); };
  CLI::App* c = command(app, help_demo());
  c->add_option("FILE", a.file, "the history file to use (default: a new one in a temporary folder)")
      ->type_name("");
  pick(c);
  c = command(app, help_show());
  add_file(c, &a.file, "FILE", "the history file");
  c->add_flag("--json", a.json, "print the tree as JSON instead of an outline");
  pick(c);
  c = command(app, help_check());
  add_file(c, &a.file, "FILE", "the history file (its copy FILE.bak is checked too)");
  c->add_flag("--json", a.json, "print the report as JSON");
  pick(c);
  c = command(app, help_stat());
  add_file(c, &a.file, "FILE", "the history file");
  pick(c);
  c = command(app, help_export());
  add_file(c, &a.file, "FILE", "the history file");
  c->add_flag("--csv", a.csv, "one CSV row per item, for a spreadsheet (not importable)");
  pick(c);
  c = command(app, help_import());
  add_file(c, &a.second, "JSON", "a file written by taskhist export");
  add_file(c, &a.file, "FILE", "the history file to write (with FILE.bak)");
  c->add_flag("--force", a.force, "overwrite FILE and FILE.bak if they exist");
  pick(c);
  c = command(app, help_find());
  add_file(c, &a.file, "FILE", "the history file");
  add_file(c, &a.text, "TEXT", "the text to look for (UTF-8; also looked for in GBK)");
  pick(c);
  c = command(app, help_recover());
  add_file(c, &a.file, "DAMAGED", "the damaged history file (only read)");
  add_file(c, &a.second, "OUT", "the history file to write (with OUT.bak)");
  c->add_flag("--force", a.force, "overwrite OUT and OUT.bak if they exist");
  pick(c);
  c = command(app, help_upgrade());
  add_file(c, &a.file, "FILE", "the history file (FILE and FILE.bak are rewritten)");
  pick(c);
}

int dispatch(const std::string& chosen, const Args& a) {
  if (chosen == "demo") return run_demo(a.file);
  if (chosen == "show") return run_show(a.file, a.json);
  if (chosen == "check") return run_check(a.file, a.json);
  if (chosen == "stat") return run_stat(a.file);
  if (chosen == "export") return a.csv ? run_export_csv(a.file) : run_export_json(a.file);
  if (chosen == "import") return run_import(a.second, a.file, a.force);
  if (chosen == "find") return run_find(a.file, a.text);
  if (chosen == "recover") return run_recover(a.file, a.second, a.force);
  return run_upgrade(a.file);
}

std::string version_line() {
  uint32_t major = 0, minor = 0, build = 0;
  get_version(&major, &minor, &build);
  return "taskhist (taskhistory library build " + std::to_string(build) + ", history format " +
         version_text(static_cast<int32_t>(major), static_cast<int32_t>(minor)) + ")\n";
}

int run(const std::vector<std::string>& args) {
  CLI::App app(help_tool().summary, "taskhist");
  app.footer(help_tool().details);
  app.require_subcommand(0, 1);
  bool version = false;
  app.add_flag("--version", version, "print the versions of the tool and the history format");
  Args a;
  std::string chosen;
  declare(app, a, chosen);
  std::vector<const char*> argv;
  for (const std::string& s : args) argv.push_back(s.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    out(app.help());
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    std::vector<CLI::App*> subs = app.get_subcommands();
    std::string name = subs.empty() ? "taskhist" : "taskhist " + subs.front()->get_name();
    note(name + ": " + std::string(e.what()) + " (see " + name + " --help)");
    return kExitUsage;
  }
  if (version) return out(version_line()), kExitOk;
  if (chosen.empty()) {
    note("taskhist: a command is needed (see taskhist --help)");
    return kExitUsage;
  }
  try {
    return dispatch(chosen, a);
  } catch (const ToolError& e) {
    note("taskhist " + chosen + ": " + e.what());
    return e.code();
  } catch (const std::bad_alloc&) {
    note("taskhist " + chosen + ": out of memory");
    return kExitUsage;
  } catch (const std::exception& e) {
    note("taskhist " + chosen + ": " + e.what());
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
