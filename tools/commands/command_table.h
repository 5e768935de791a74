// The table of taskhist's commands (command_table.cpp): one row per
// command with its name, its help, its options and what runs it. The
// parser, "taskhist help", the command list of the tool's help and the
// suggestion for a mistyped name all come from the table; the tool case
// command_table checks the manual page (its commands, and each one's
// synopsis: arguments and options) and the bash completion against it.
// A command's work is its run_* function (commands.h, cmd_*.cpp).
#ifndef TASKHIST_COMMAND_TABLE_H
#define TASKHIST_COMMAND_TABLE_H

#include <cstddef>
#include <string>

namespace CLI {
class App;
}

namespace taskhist {

// What the command line gave, for every command; each field says which
// commands read it.
struct Args {
  std::string file;                  // the history file (recover: the damaged one)
  std::string json_input;            // import: the document to read ("-": standard input)
  std::string output;                // recover: the history file to write; export, view: -o
  std::string other;                 // diff: the history compared with file
  std::string text;                  // find: the text looked for; help: the command
  std::string text_choice = "auto";  // show, find, export --csv: --text
  bool json = false;                 // show, check, stat, diff
  bool quiet = false;                // check
  bool csv = false, bom = false;     // export
  bool lines = false;                // export
  bool force = false;                // demo, import, recover
  bool from_copy = false;            // recover
  std::string from_kept;             // recover: the kept file to take back
};

// One line of the command list in the tool's help: the arguments after
// the command's name and what the command then does.
struct Usage {
  const char* arguments;
  const char* what;
};

struct Command {
  const char* name;
  const char* summary;                // one line, beside the name in CLI11's list
  Usage usage[3];                     // the command list's lines (the later ones may be empty)
  void (*declare)(CLI::App*, Args&);  // its arguments and options
  int (*run)(const Args&);            // its exit code; throws ToolError
  const char* details;                // below the usage and options of "taskhist help NAME"
};

// The rows of the table, in the order of the command list.
struct CommandTable {
  const Command* first;
  size_t count;
  const Command* begin() const { return first; }
  const Command* end() const { return first + count; }
};
CommandTable commands();

// The command named `name`, or nullptr.
const Command* find_command(const std::string& name);

// The tool's own help: its one-line summary, and the text below CLI11's
// usage with the command list in its place.
const char* tool_summary();
std::string tool_details();

// "taskhist help [COMMAND]": defined beside the parser (taskhist_main.cpp),
// which prints the help.
int run_help(const Args& a);

}  // namespace taskhist

#endif  // TASKHIST_COMMAND_TABLE_H
